// Moves numbers between limb arrays and the NTT engine's residue vectors.
// limbs_to_residues cuts an operand into chunk_bits-bit chunks (bit i * chunk_bits onward) and
// writes each chunk's residue modulo consecutive primes of the context as an exact double in
// [0, m). residues_to_limbs takes the convolution residues modulo the mod_count largest primes,
// rebuilds every coefficient exactly (Garner's mixed radix, four positions per vector, then
// Horner in integers) and adds coefficient i at bit i * chunk_bits into the destination,
// dropping what lies beyond it. The rebuilt coefficients are exact only while each is below the
// product of the moduli used. With more than one thread both run in blocks of the task pool;
// the results do not depend on the setting.
#include <cstring>

#include "base/pool.h"
#include "ntt/vec.h"

namespace vesk {

// Chunks are split into pieces of this many bits: a piece times a centred power of two (at
// most (m + 1) / 2 in magnitude), plus a remainder, stays within the bound of mul_mod_x4.
static const unsigned PIECE_BITS = 50;
static const int PIECES_MAX = (CHUNK_BITS_MAX + PIECE_BITS - 1) / PIECE_BITS;

// The low `bits` bits set, 1 <= bits <= 64.
static inline uint64_t low_mask(unsigned bits) {
    return bits >= 64 ? ~(uint64_t)0 : ((uint64_t)1 << bits) - 1;
}

// The 64 bits of limbs from bit pos up; bits at or beyond 64 * count read as zero.
static inline uint64_t bits_at(const limb_t *limbs, uint64_t count, uint64_t pos) {
    uint64_t idx = pos >> 6;
    unsigned sh = pos & 63;
    if (idx >= count) return 0;
    uint64_t w = limbs[idx] >> sh;
    if (sh != 0 && idx + 1 < count) w |= limbs[idx + 1] << (64 - sh);
    return w;
}

// The residue modulo p of the chunk at bit pos, for the few chunks that reach the array's end:
// by Horner's scheme over its pieces from the top, r <- r 2^50 + piece, where r < 2^51 keeps
// each Barrett argument below 2^114.
static uint64_t chunk_residue(const limb_t *limbs, uint64_t count, uint64_t pos,
                              unsigned chunk_bits, const ntt_prime_t &p) {
    uint64_t r = 0;
    for (int k = (int)((chunk_bits - 1) / PIECE_BITS); k >= 0; k--) {
        unsigned width = chunk_bits - PIECE_BITS * k;
        uint64_t piece =
            bits_at(limbs, count, pos + PIECE_BITS * k) & low_mask(width < PIECE_BITS ? width : PIECE_BITS);
        r = p.reduce(r >> (64 - PIECE_BITS), (r << PIECE_BITS) | piece);
    }
    return r;
}

// What limbs_to_residues needs per modulus for the vector path: m and 1/m, and the centred
// powers 2^(50 k) mod m for k = 1 .. PIECES_MAX - 1.
struct piece_moduli_t {
    vmod_t md[NTT_MODULUS_COUNT];
    __m256d pow[NTT_MODULUS_COUNT][PIECES_MAX];
};

static void prepare_piece_moduli(piece_moduli_t *pm, int first, int n) {
    for (int j = 0; j < n; j++) {
        const ntt_prime_t &p = ntt_ctx().prime[first + j];
        pm->md[j] = vmod(p);
        uint64_t base = p.reduce(0, (uint64_t)1 << PIECE_BITS), power = 1;
        for (int k = 1; k < PIECES_MAX; k++) {
            power = p.mul(power, base);
            pm->pow[j][k] = _mm256_set1_pd((double)centred(power, p.m));
        }
    }
}

// The eight bytes of the limb array from byte i on, unaligned; the caller makes sure that they
// lie inside the array.
static inline long long word_at_byte(const unsigned char *bytes, uint64_t i) {
    long long w;
    std::memcpy(&w, bytes + i, sizeof w);
    return w;
}

// (a b + c) mod m as a remainder in (-0.98 m, 0.98 m): mul_mod_x4 with c added to the product
// before the quotient is estimated, so that no fold follows. For |a b + c| <= m^2 + m the
// bound of mul_mod_x4 holds as it is, and p - q m = r - e - c, r + e and r stay integers below
// 2^53, so every step is exact.
static inline __m256d mul_add_mod_x4(__m256d a, __m256d b, __m256d c, vmod_t md) {
    __m256d p = _mm256_mul_pd(a, b);
    __m256d e = _mm256_fmsub_pd(a, b, p);
    __m256d q = _mm256_round_pd(_mm256_mul_pd(_mm256_fmadd_pd(a, b, c), md.m_inv),
                                _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    return _mm256_add_pd(_mm256_add_pd(_mm256_fnmadd_pd(q, md.m, p), e), c);
}

// Residues of four chunks for N moduli into dst[j * stride ..], all reduced from one read of
// their pieces. pos holds the chunks' bit offsets, lane l that of the chunk in lane l. Each
// piece is read as the word from its byte on and shifted into place in the vector; then
// x = sum of piece_k 2^(50 k) is reduced from the top piece down: t <- piece_k w_k + t with
// the centred w_k = 2^(50 k) mod m, starting from t = piece_0 < 2^50. |piece_k w_k + t| stays
// below 2^50 (m + 1) / 2 + m <= m^2 + m, so t stays in (-0.98 m, 0.98 m) and one lift gives
// [0, m). t is never -0.0, since a remainder and the pieces are not.
template <int P, int N>
__attribute__((always_inline)) static inline void
pack_four_chunks(double *dst, uint64_t stride, const unsigned char *bytes, const uint64_t pos[4],
                 __m256i pos_x4, const __m256i mask[P], const piece_moduli_t *pm) {
    __m256d piece[P];
#pragma GCC unroll 8
    for (int k = 0; k < P; k++) {
        const uint64_t off = PIECE_BITS * k;
        __m256i w = _mm256_set_epi64x(
            word_at_byte(bytes, (pos[3] + off) >> 3), word_at_byte(bytes, (pos[2] + off) >> 3),
            word_at_byte(bytes, (pos[1] + off) >> 3), word_at_byte(bytes, (pos[0] + off) >> 3));
        __m256i sh = _mm256_and_si256(_mm256_add_epi64(pos_x4, _mm256_set1_epi64x((long long)off)),
                                      _mm256_set1_epi64x(7));
        piece[k] = u52_to_double_x4(_mm256_and_si256(_mm256_srlv_epi64(w, sh), mask[k]));
    }
#pragma GCC unroll 8
    for (int j = 0; j < N; j++) {
        const vmod_t md = pm->md[j];
        __m256d t = piece[0];
#pragma GCC unroll 8
        for (int k = 1; k < P; k++) t = mul_add_mod_x4(piece[k], pm->pow[j][k], t, md);
        _mm256_storeu_pd(dst + (uint64_t)j * stride, P == 1 ? t : lift_negative_x4(t, md.m));
    }
}

// The chunks c0 .. c1 - 1 (c1 - c0 a multiple of 4), all inside the array, chunk c at
// buffer[c - c0].
template <int P, int N>
static void pack_vector_chunks(double *buffer, uint64_t stride, const limb_t *limbs, uint64_t c0,
                               uint64_t c1, unsigned chunk_bits, int first) {
    piece_moduli_t pm;
    prepare_piece_moduli(&pm, first, N);
    __m256i mask[P];
    for (int k = 0; k < P; k++) {
        unsigned width = chunk_bits - PIECE_BITS * k;
        mask[k] = _mm256_set1_epi64x((long long)low_mask(width < PIECE_BITS ? width : PIECE_BITS));
    }
    const unsigned char *bytes = (const unsigned char *)limbs;
    uint64_t pos[4];
    for (int l = 0; l < 4; l++) pos[l] = (c0 + l) * chunk_bits;
    __m256i pos_x4 = _mm256_set_epi64x((long long)pos[3], (long long)pos[2], (long long)pos[1],
                                       (long long)pos[0]);
    const __m256i step_x4 = _mm256_set1_epi64x(4 * (long long)chunk_bits);
    for (uint64_t g = c0; g < c1; g += 4) {
        pack_four_chunks<P, N>(buffer + (g - c0), stride, bytes, pos, pos_x4, mask, &pm);
        for (int l = 0; l < 4; l++) pos[l] += 4 * (uint64_t)chunk_bits;
        pos_x4 = _mm256_add_epi64(pos_x4, step_x4);
    }
}

// pack_vector_chunks for n moduli, n from N up.
template <int P, int N = 1>
static void pack_vector_chunks_n(double *buffer, uint64_t stride, const limb_t *limbs,
                                 uint64_t c0, uint64_t c1, unsigned chunk_bits, int first, int n) {
    if constexpr (N < NTT_MODULUS_COUNT)
        if (n > N)
            return pack_vector_chunks_n<P, N + 1>(buffer, stride, limbs, c0, c1, chunk_bits,
                                                  first, n);
    pack_vector_chunks<P, N>(buffer, stride, limbs, c0, c1, chunk_bits, first);
}

// The number of leading chunks whose every piece can be read as a whole word inside the array.
static uint64_t chunks_inside(uint64_t count, unsigned chunk_bits, int pieces) {
    uint64_t top_piece = (uint64_t)PIECE_BITS * (pieces - 1) + 64;
    if (64 * count < top_piece) return 0;
    return (64 * count - top_piece) / chunk_bits + 1;
}

// pack_vector_chunks_n for chunks of `pieces` pieces, from P up.
template <int P = 1>
static void pack_vector_chunks_p(int pieces, double *buffer, uint64_t stride,
                                 const limb_t *limbs, uint64_t c0, uint64_t c1,
                                 unsigned chunk_bits, int first, int n) {
    if constexpr (P < PIECES_MAX)
        if (pieces > P)
            return pack_vector_chunks_p<P + 1>(pieces, buffer, stride, limbs, c0, c1, chunk_bits,
                                               first, n);
    pack_vector_chunks_n<P>(buffer, stride, limbs, c0, c1, chunk_bits, first, n);
}

// With more than one thread, long arrays go in blocks of the pool, each with its own range of
// chunks (and of the zero padding), so their outputs are disjoint; a block shorter than this
// costs more in the hand-over than it saves.
static const uint64_t PARALLEL_BLOCK_MIN = (uint64_t)1 << 14;
// Beyond this many blocks the hand-overs add up with nothing to gain.
static const int PARALLEL_BLOCKS_MAX = 64;

// How many blocks of at least PARALLEL_BLOCK_MIN items `items` makes for the pool: 1 under
// the setting of one thread.
static int64_t parallel_blocks(uint64_t items) {
    const int threads = pool_threads() < PARALLEL_BLOCKS_MAX ? pool_threads() : PARALLEL_BLOCKS_MAX;
    if (threads <= 1) return 1;
    const uint64_t most = items / PARALLEL_BLOCK_MIN;
    return most < (uint64_t)threads ? (most < 1 ? 1 : (int64_t)most) : threads;
}

// The start of block b of `blocks` over [0, n), a multiple of `unit` (a power of two).
static uint64_t block_start(uint64_t n, int64_t b, int64_t blocks, uint64_t unit) {
    if (b == blocks) return n;
    return (uint64_t)((u128)n * (uint64_t)b / (uint64_t)blocks) & ~(unit - 1);
}

void limbs_to_residues_range(double *buffer, uint64_t stride, const limb_t *limbs,
                             uint64_t count, unsigned chunk_bits, int first, int n, uint64_t c0) {
    uint64_t c_end = (64 * count + chunk_bits - 1) / chunk_bits; // past the operand's last chunk
    if (c_end > c0 + stride) c_end = c0 + stride;
    if (c_end < c0) c_end = c0;

    int pieces = (int)((chunk_bits + PIECE_BITS - 1) / PIECE_BITS);
    uint64_t c_vec = chunks_inside(count, chunk_bits, pieces);
    if (c_vec > c_end) c_vec = c_end;
    c_vec = c_vec > c0 ? c0 + ((c_vec - c0) & ~(uint64_t)3) : c0;
    const uint64_t n_vec = c_vec - c0, n_pad = stride - (c_end - c0);
    const int64_t blocks = parallel_blocks(n_vec);
    auto pack_block = [&](int64_t b) {
        const uint64_t v0 = block_start(n_vec, b, blocks, 64);
        const uint64_t v1 = block_start(n_vec, b + 1, blocks, 64);
        pack_vector_chunks_p(pieces, buffer + v0, stride, limbs, c0 + v0, c0 + v1, chunk_bits,
                             first, n);
        // Positions past the operand's last chunk are the transform's zero padding.
        const uint64_t z0 = block_start(n_pad, b, blocks, 1);
        const uint64_t z1 = block_start(n_pad, b + 1, blocks, 1);
        for (int j = 0; j < n; j++)
            std::memset(buffer + (uint64_t)j * stride + (c_end - c0) + z0, 0,
                        (z1 - z0) * sizeof(double));
    };
    if (blocks == 1)
        pack_block(0);
    else
        parallel_invoke(blocks, pack_block);

    // The last few chunks may reach past the array: read them limb by limb.
    for (uint64_t c = c_vec; c < c_end; c++)
        for (int j = 0; j < n; j++)
            buffer[(uint64_t)j * stride + (c - c0)] = (double)chunk_residue(
                limbs, count, c * chunk_bits, chunk_bits, ntt_ctx().prime[first + j]);
}

void limbs_to_residues(double *buffer, uint64_t stride, const limb_t *limbs, uint64_t count,
                       unsigned chunk_bits, int first, int n) {
    limbs_to_residues_range(buffer, stride, limbs, count, chunk_bits, first, n, 0);
}

// ---- CRT reconstruction ---------------------------------------------------------------------

// The limbs that hold any value below a product of k moduli, each below 2^51.
static constexpr int limbs_below_moduli(int k) { return (NTT_MOD_LOG2_MAX * k + 63) / 64; }

// The index of the pair (i, j), i < j, among the K (K - 1) / 2 pairs of K moduli in the order
// (0, 1), (0, 2), ..., (1, 2), ...
static constexpr int garner_pair(int K, int i, int j) { return i * (2 * K - i - 1) / 2 + j - i - 1; }

// What the reconstruction with the K largest moduli reads, gathered once per call.
template <int K>
struct crt_consts_t {
    vmod_t md[K];
    __m256d coef[K * (K - 1) / 2];
    uint64_t mod[K];
};

template <int K>
static void prepare_crt_consts(crt_consts_t<K> *cc) {
    const ntt_context &ctx = ntt_ctx();
    const int first_mod = NTT_MODULUS_COUNT - K;
    for (int j = 0; j < K; j++) {
        cc->mod[j] = ctx.prime[first_mod + j].m;
        cc->md[j] = vmod(ctx.prime[first_mod + j]);
    }
    // The pairs of the K largest moduli are the table's last K (K - 1) / 2 entries, in order.
    const int first_pair = NTT_GARNER_PAIRS - K * (K - 1) / 2;
    for (int t = 0; t < K * (K - 1) / 2; t++)
        cc->coef[t] = _mm256_load_pd(ctx.garner_coef_x4[first_pair + t]);
}

// Positions whose digits are made before they are added up, a multiple of 4.
static const uint64_t DIGIT_BLOCK = 64;
// Limbs that a range of positions may put beyond its part of the output: the longest tail of
// rebuild_limbs, whose whole limbs per chunk E0 are instantiated up to 3.
static const uint64_t RECONSTRUCT_SPILL_LEN =
    2 * (limbs_below_moduli(NTT_MODULUS_COUNT) + 3 + 2) + 3 * 3 + 3;

// Garner's mixed-radix digits of the positions g .. g + 3 into digits[j * DIGIT_BLOCK + p ..].
// Each row y_j in [-m_j, m_j) becomes digit j once the rows below it are digits: a digit is y_j
// lifted into [0, m_j), and each later row takes y_k <- (y_k - digit_j) (m_j^-1 mod m_k). The
// difference lies in (-2 m_k, m_k) since m_j < m_k, and the centred coefficient is at most
// (m_k + 1) / 2, so mul_mod_x4 returns a remainder in (-0.98 m_k, 0.98 m_k) and one lift makes
// it a digit. The lift follows the sign bit, which only -0.0 from the transforms would take to
// m; a remainder is never -0.0, so only the first row needs that case removed.
template <int K>
__attribute__((always_inline)) static inline void
garner_digits_x4(uint64_t *digits, uint64_t p, const double *buffer, uint64_t len, uint64_t g,
                 const crt_consts_t<K> &cc) {
    __m256d y[K];
#pragma GCC unroll 8
    for (int j = 0; j < K; j++) y[j] = _mm256_load_pd(buffer + (uint64_t)j * len + g);
    y[0] = without_negative_zero(y[0]);
#pragma GCC unroll 8
    for (int i = 0; i < K; i++) {
        y[i] = lift_negative_x4(y[i], cc.md[i].m);
        _mm256_store_si256((__m256i *)(digits + (uint64_t)i * DIGIT_BLOCK + p),
                           double_to_u52_x4(y[i]));
#pragma GCC unroll 8
        for (int j = i + 1; j < K; j++)
            y[j] = mul_mod_x4(_mm256_sub_pd(y[j], y[i]), cc.coef[garner_pair(K, i, j)], cc.md[j]);
    }
}

// a + b + carry, with the carry out left in carry. Scalars rather than 128-bit sums, which
// the compiler would keep on the stack.
static inline uint64_t add_carry(uint64_t a, uint64_t b, unsigned char &carry) {
    unsigned long long r;
    carry = _addcarry_u64(carry, a, b, &r);
    return r;
}

// The low word of a * b; the high word goes to hi.
static inline uint64_t mul_wide(uint64_t a, uint64_t b, uint64_t &hi) {
    u128 p = (u128)a * b;
    hi = (uint64_t)(p >> 64);
    return (uint64_t)p;
}

// The coefficient sum_j d_j * m_0 * ... * m_(j-1) with mixed-radix digits d (d_j < m_j), in
// W = limbs_below_moduli(K) limbs, by Horner's scheme from the top digit down. After the step
// of digit n the value is below m_n * ... * m_(K-1), so it needs limbs_below_moduli(K - n)
// limbs, and a step that does not lengthen it has a zero carry out. Each step forms all its
// products first and sums them in one carry chain.
template <int K, int W>
__attribute__((always_inline)) static inline void
coefficient_limbs(const uint64_t *mod, const uint64_t *d, uint64_t x[W]) {
    x[0] = d[K - 1];
#pragma GCC unroll 8
    for (int n = K - 2; n >= 0; n--) {
        const int u_len = limbs_below_moduli(K - 1 - n);
        uint64_t lo[W], hi[W];
#pragma GCC unroll 8
        for (int t = 0; t < u_len; t++) lo[t] = mul_wide(x[t], mod[n], hi[t]);
        unsigned char c = 0;
        x[0] = add_carry(lo[0], d[n], c);
#pragma GCC unroll 8
        for (int t = 1; t < u_len; t++) x[t] = add_carry(lo[t], hi[t - 1], c);
        if (limbs_below_moduli(K - n) > u_len) x[u_len] = hi[u_len - 1] + c;
    }
}

// p[0 .. N) += y[0 .. N) in one carry chain, with nothing carried out. Written out, since the
// compiler tends to put flag-setting instructions into the chain and then saves and restores
// the carry.
template <int N>
__attribute__((always_inline)) static inline void add_to_limbs(limb_t *p, const uint64_t y[N]) {
    static_assert(N >= 4 && N <= 8, "4 to 8 limbs");
    if constexpr (N == 4)
        asm("add %4, %0\n\tadc %5, %1\n\tadc %6, %2\n\tadc %7, %3"
            : "+m"(p[0]), "+m"(p[1]), "+m"(p[2]), "+m"(p[3])
            : "r"(y[0]), "r"(y[1]), "r"(y[2]), "r"(y[3])
            : "cc");
    else if constexpr (N == 5)
        asm("add %5, %0\n\tadc %6, %1\n\tadc %7, %2\n\tadc %8, %3\n\tadc %9, %4"
            : "+m"(p[0]), "+m"(p[1]), "+m"(p[2]), "+m"(p[3]), "+m"(p[4])
            : "r"(y[0]), "r"(y[1]), "r"(y[2]), "r"(y[3]), "r"(y[4])
            : "cc");
    else if constexpr (N == 6)
        asm("add %6, %0\n\tadc %7, %1\n\tadc %8, %2\n\tadc %9, %3\n\tadc %10, %4\n\t"
            "adc %11, %5"
            : "+m"(p[0]), "+m"(p[1]), "+m"(p[2]), "+m"(p[3]), "+m"(p[4]), "+m"(p[5])
            : "r"(y[0]), "r"(y[1]), "r"(y[2]), "r"(y[3]), "r"(y[4]), "r"(y[5])
            : "cc");
    else if constexpr (N == 7)
        asm("add %7, %0\n\tadc %8, %1\n\tadc %9, %2\n\tadc %10, %3\n\tadc %11, %4\n\t"
            "adc %12, %5\n\tadc %13, %6"
            : "+m"(p[0]), "+m"(p[1]), "+m"(p[2]), "+m"(p[3]), "+m"(p[4]), "+m"(p[5]), "+m"(p[6])
            : "r"(y[0]), "r"(y[1]), "r"(y[2]), "r"(y[3]), "r"(y[4]), "r"(y[5]), "r"(y[6])
            : "cc");
    else
        asm("add %8, %0\n\tadc %9, %1\n\tadc %10, %2\n\tadc %11, %3\n\tadc %12, %4\n\t"
            "adc %13, %5\n\tadc %14, %6\n\tadc %15, %7"
            : "+m"(p[0]), "+m"(p[1]), "+m"(p[2]), "+m"(p[3]), "+m"(p[4]), "+m"(p[5]), "+m"(p[6]),
              "+m"(p[7])
            : "r"(y[0]), "r"(y[1]), "r"(y[2]), "r"(y[3]), "r"(y[4]), "r"(y[5]), "r"(y[6]),
              "r"(y[7])
            : "cc");
}

// x * 2^sh in W + 1 limbs, sh < 64.
template <int W>
__attribute__((always_inline)) static inline void
shifted_limbs(const uint64_t x[W], unsigned sh, uint64_t y[W + 1]) {
    const unsigned rsh = 63 - sh; // two shifts down, so that sh = 0 moves nothing up
    y[0] = x[0] << sh;
#pragma GCC unroll 8
    for (int t = 1; t < W; t++) y[t] = (x[t] << sh) | ((x[t - 1] >> 1) >> rsh);
    y[W] = (x[W - 1] >> 1) >> rsh;
}

// Every coefficient adds its W + 1 limbs (x shifted to its bit offset pos) into the output from
// limb idx = pos / 64 on and zeroes the E0 + 1 limbs above them (E0 = chunk_bits / 64), which
// are all that the next one reaches beyond it, so each limb is zero before the first
// coefficient reaches it. The sum so far, seen from limb idx, is below
// 2^(B + sh) (1 + 2^-w + 2^-2w + ...) < 2^(B + 64) with B = 51 K <= 64 W, the coefficients'
// bound, and sh = pos mod 64: it fits in W + 1 limbs, so nothing carries out of the top one.
//
// This sums the positions g0 .. g1 - 1 (g0 a multiple of DIGIT_BLOCK), position g at bit
// g * chunk_bits - 64 * limb0 of dst, limb0 = g0 * chunk_bits / 64. Once a coefficient would
// reach past dst, the rest go into a copy of dst's top, long enough for all of them: the
// positions end below bit 64 dst_len + 3 chunk_bits (n_pos exceeds the positions dst needs by
// at most three, and a block of positions ends where the next one's first limb begins). What
// they put at and above dst_len goes to spill[0 .. RECONSTRUCT_SPILL_LEN).
template <int K, int E0>
__attribute__((always_inline)) static inline void
rebuild_limbs(limb_t *dst, uint64_t dst_len, const double *buffer, uint64_t len, uint64_t g0,
              uint64_t g1, unsigned chunk_bits, limb_t *spill) {
    constexpr int W = limbs_below_moduli(K);
    constexpr uint64_t REACH = W + E0 + 2; // the limbs a coefficient adds to or zeroes
    constexpr uint64_t TAIL_LEN = 2 * REACH + 3 * E0 + 3;
    static_assert(TAIL_LEN <= RECONSTRUCT_SPILL_LEN, "the spill holds a whole tail");
    crt_consts_t<K> cc;
    prepare_crt_consts<K>(&cc);
    for (uint64_t t = 0; t < REACH && t < dst_len; t++) dst[t] = 0;
    limb_t tail[TAIL_LEN];
    limb_t *out = dst;
    uint64_t out_end = dst_len, base = dst_len;

    uint64_t pos = (g0 * chunk_bits) & 63;
    for (uint64_t gb = g0; gb < g1; gb += DIGIT_BLOCK) {
        uint64_t n_block = g1 - gb < DIGIT_BLOCK ? g1 - gb : DIGIT_BLOCK;
        alignas(32) uint64_t digits[K * DIGIT_BLOCK];
        for (uint64_t p = 0; p < n_block; p += 4)
            garner_digits_x4<K>(digits, p, buffer, len, gb + p, cc);
        for (uint64_t p = 0; p < n_block; p++, pos += chunk_bits) {
            uint64_t idx = pos >> 6;
            if (idx + REACH > out_end) [[unlikely]] {
                base = idx;
                for (uint64_t t = 0; t < TAIL_LEN; t++)
                    tail[t] = base + t < dst_len ? dst[base + t] : 0;
                // Limb idx of the sum is then tail[idx - base]; the address is formed as an
                // integer, since tail - base lies outside the array.
                out = (limb_t *)((uintptr_t)tail - base * sizeof(limb_t));
                out_end = base + TAIL_LEN;
            }
            uint64_t d[K], x[W], y[W + 1];
#pragma GCC unroll 8
            for (int j = 0; j < K; j++) d[j] = digits[(uint64_t)j * DIGIT_BLOCK + p];
            coefficient_limbs<K, W>(cc.mod, d, x);
            shifted_limbs<W>(x, (unsigned)(pos & 63), y);
            add_to_limbs<W + 1>(out + idx, y);
#pragma GCC unroll 8
            for (uint64_t t = W + 1; t < REACH; t++) out[idx + t] = 0;
        }
    }
    for (uint64_t t = base; t < dst_len; t++) dst[t] = tail[t - base];
    // base <= dst_len: the first coefficient that reaches past dst begins inside it.
    for (uint64_t t = 0; t < RECONSTRUCT_SPILL_LEN; t++)
        spill[t] = dst_len - base + t < TAIL_LEN ? tail[dst_len - base + t] : 0;
}

// The reconstruction is mostly variable shifts and 64-bit products; the BMI2 forms of both
// (shlx, shrx, mulx) leave the shift count and the product's registers free and save about a
// quarter of its time. Processors with AVX2 but without BMI2 take the same code without them.
template <int K, int E0>
__attribute__((target("bmi2"))) static void
rebuild_limbs_bmi2(limb_t *dst, uint64_t dst_len, const double *buffer, uint64_t len,
                   uint64_t g0, uint64_t g1, unsigned chunk_bits, limb_t *spill) {
    rebuild_limbs<K, E0>(dst, dst_len, buffer, len, g0, g1, chunk_bits, spill);
}

template <int K, int E0>
static void rebuild_limbs_plain(limb_t *dst, uint64_t dst_len, const double *buffer,
                                uint64_t len, uint64_t g0, uint64_t g1, unsigned chunk_bits,
                                limb_t *spill) {
    rebuild_limbs<K, E0>(dst, dst_len, buffer, len, g0, g1, chunk_bits, spill);
}

template <int K, int E0>
static void rebuild_limbs_any(limb_t *dst, uint64_t dst_len, const double *buffer, uint64_t len,
                              uint64_t g0, uint64_t g1, unsigned chunk_bits, limb_t *spill) {
    if (__builtin_cpu_supports("bmi2"))
        rebuild_limbs_bmi2<K, E0>(dst, dst_len, buffer, len, g0, g1, chunk_bits, spill);
    else
        rebuild_limbs_plain<K, E0>(dst, dst_len, buffer, len, g0, g1, chunk_bits, spill);
}

template <int K>
static void rebuild_limbs_k(limb_t *dst, uint64_t dst_len, const double *buffer, uint64_t len,
                            uint64_t g0, uint64_t g1, unsigned chunk_bits, limb_t *spill) {
    static_assert(CHUNK_BITS_MAX < 4 * 64, "whole limbs per chunk: 0 to 3");
    switch (chunk_bits / 64) {
    case 0: rebuild_limbs_any<K, 0>(dst, dst_len, buffer, len, g0, g1, chunk_bits, spill); break;
    case 1: rebuild_limbs_any<K, 1>(dst, dst_len, buffer, len, g0, g1, chunk_bits, spill); break;
    case 2: rebuild_limbs_any<K, 2>(dst, dst_len, buffer, len, g0, g1, chunk_bits, spill); break;
    default: rebuild_limbs_any<K, 3>(dst, dst_len, buffer, len, g0, g1, chunk_bits, spill); break;
    }
}

static void rebuild_limbs_range(limb_t *dst, uint64_t dst_len, const double *buffer,
                                uint64_t len, uint64_t g0, uint64_t g1, unsigned chunk_bits,
                                int mod_count, limb_t *spill) {
    switch (mod_count) {
    case 3: rebuild_limbs_k<3>(dst, dst_len, buffer, len, g0, g1, chunk_bits, spill); break;
    case 4: rebuild_limbs_k<4>(dst, dst_len, buffer, len, g0, g1, chunk_bits, spill); break;
    default: rebuild_limbs_k<5>(dst, dst_len, buffer, len, g0, g1, chunk_bits, spill); break;
    }
}

// u[0 .. n) += s[0 .. sn), the carry run on as far as it goes, dropped at u's end.
static void add_spill(limb_t *u, uint64_t n, const limb_t *s, uint64_t sn) {
    unsigned char carry = 0;
    uint64_t i = 0;
    for (unsigned long long sum; i < n && (i < sn || carry); i++) {
        carry = _addcarry_u64(carry, u[i], i < sn ? s[i] : 0, &sum);
        u[i] = sum;
    }
}

// The positions in blocks of the pool: block b sums its own into dst from limb e_b on (e_b the
// limb where its first position begins) up to e_(b+1), and keeps what it puts beyond in a
// spill of its own, which is then added in at e_(b+1), in order. The sum is the same integer
// as in one pass, so the limbs are the same.
static void rebuild_limbs_blocks(limb_t *dst, uint64_t dst_len, const double *buffer,
                                 uint64_t len, uint64_t n_pos, unsigned chunk_bits,
                                 int mod_count, int64_t blocks) {
    limb_t spill[PARALLEL_BLOCKS_MAX][RECONSTRUCT_SPILL_LEN];
    auto first_limb = [&](int64_t b) {
        return block_start(n_pos, b, blocks, DIGIT_BLOCK) * chunk_bits / 64;
    };
    parallel_invoke(blocks, [&](int64_t b) {
        const uint64_t g0 = block_start(n_pos, b, blocks, DIGIT_BLOCK);
        const uint64_t g1 = block_start(n_pos, b + 1, blocks, DIGIT_BLOCK);
        const uint64_t e0 = first_limb(b), e1 = b + 1 == blocks ? dst_len : first_limb(b + 1);
        rebuild_limbs_range(dst + e0, e1 - e0, buffer, len, g0, g1, chunk_bits, mod_count,
                            spill[b]);
    });
    for (int64_t b = 1; b < blocks; b++) {
        const uint64_t e = first_limb(b);
        add_spill(dst + e, dst_len - e, spill[b - 1], RECONSTRUCT_SPILL_LEN);
    }
}

void residues_to_limbs(limb_t *dst, uint64_t dst_len, const double *buffer, int len_log2,
                       unsigned chunk_bits, int mod_count) {
    residues_to_limbs_len(dst, dst_len, buffer, (uint64_t)1 << len_log2, chunk_bits, mod_count);
}

void residues_to_limbs_len(limb_t *dst, uint64_t dst_len, const double *buffer, uint64_t len,
                           unsigned chunk_bits, int mod_count) {
    VESK_ASSERTD(len % 4 == 0);
    uint64_t n_pos = (64 * dst_len + chunk_bits - 1) / chunk_bits;
    if (n_pos > len) n_pos = len;
    n_pos = (n_pos + 3) & ~(uint64_t)3;
    const int64_t blocks = parallel_blocks(n_pos);
    if (blocks == 1) {
        limb_t spill[RECONSTRUCT_SPILL_LEN]; // what lies beyond dst, dropped
        rebuild_limbs_range(dst, dst_len, buffer, len, 0, n_pos, chunk_bits, mod_count, spill);
    } else {
        rebuild_limbs_blocks(dst, dst_len, buffer, len, n_pos, chunk_bits, mod_count, blocks);
    }
    // A sum cut at the last position's end (when the transform is shorter than dst) drops
    // what the coefficients carry beyond it.
    const uint64_t end = n_pos * chunk_bits;
    uint64_t idx = end >> 6;
    if (idx < dst_len) {
        dst[idx] &= ((uint64_t)1 << (end & 63)) - 1;
        for (idx++; idx < dst_len; idx++) dst[idx] = 0;
    }
}

} // namespace vesk
