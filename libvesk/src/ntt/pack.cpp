// Moves numbers between limb arrays and the NTT engine's residue vectors.
// limbs_to_residues cuts an operand into chunk_bits-bit chunks (bit i * chunk_bits onward) and
// writes each chunk's residue modulo consecutive primes of the context as an exact double in
// [0, m). residues_to_limbs takes the convolution residues modulo the mod_count largest primes,
// rebuilds every coefficient exactly (Garner's mixed radix, then Horner's scheme in 32-bit
// digits, four positions per vector) and adds coefficient i at bit i * chunk_bits into the
// destination, dropping what lies beyond it. The rebuilt coefficients are exact only while
// each is below the product of the moduli used. With more than one thread both run in blocks
// of the task pool; the results do not depend on the setting.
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
                             uint64_t count, unsigned chunk_bits, int first, int n, uint64_t c0,
                             uint64_t fill) {
    uint64_t c_end = (64 * count + chunk_bits - 1) / chunk_bits; // past the operand's last chunk
    if (c_end > c0 + stride) c_end = c0 + stride;
    if (c_end < c0) c_end = c0;
    if (fill > stride) fill = stride;

    int pieces = (int)((chunk_bits + PIECE_BITS - 1) / PIECE_BITS);
    uint64_t c_vec = chunks_inside(count, chunk_bits, pieces);
    if (c_vec > c_end) c_vec = c_end;
    c_vec = c_vec > c0 ? c0 + ((c_vec - c0) & ~(uint64_t)3) : c0;
    const uint64_t n_vec = c_vec - c0, n_pad = fill > c_end - c0 ? fill - (c_end - c0) : 0;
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
                       unsigned chunk_bits, int first, int n, uint64_t fill) {
    limbs_to_residues_range(buffer, stride, limbs, count, chunk_bits, first, n, 0, fill);
}

// ---- CRT reconstruction ---------------------------------------------------------------------

// The limbs that hold any value below a product of k moduli, each below 2^51.
static constexpr int limbs_below_moduli(int k) { return (NTT_MOD_LOG2_MAX * k + 63) / 64; }

// The index of the pair (i, j), i < j, among the K (K - 1) / 2 pairs of K moduli in the order
// (0, 1), (0, 2), ..., (1, 2), ...
static constexpr int garner_pair(int K, int i, int j) { return i * (2 * K - i - 1) / 2 + j - i - 1; }

// The 32-bit digits that hold any value below a product of k moduli.
static constexpr int digits_below_moduli(int k) { return (NTT_MOD_LOG2_MAX * k + 31) / 32; }

// What the reconstruction with the K largest moduli reads, gathered once per call. Every
// modulus is m = c 2^39 + 1 = (c 2^7) 2^32 + 1 with c 2^7 < 2^19, so a product by m in 32-bit
// digits takes one 32 x 32-bit product per digit, moved up a digit, plus the value itself.
template <int K>
struct crt_consts_t {
    vmod_t md[K];
    __m256d coef[K * (K - 1) / 2];
    __m256d coef_quot[K * (K - 1) / 2]; // fl(coef / m_j), for the quotient's estimate
    __m256i radix_mul[K];               // c 2^7 of m = (c 2^7) 2^32 + 1
};

template <int K>
static void prepare_crt_consts(crt_consts_t<K> *cc) {
    const ntt_context &ctx = ntt_ctx();
    const int first_mod = NTT_MODULUS_COUNT - K;
    for (int j = 0; j < K; j++) {
        const uint64_t m = ctx.prime[first_mod + j].m, c = (m - 1) >> 32;
        VESK_CHECK(m == (c << 32) + 1 && c < ((uint64_t)1 << 19));
        cc->md[j] = vmod(ctx.prime[first_mod + j]);
        cc->radix_mul[j] = _mm256_set1_epi64x((long long)c);
    }
    // The pairs of the K largest moduli are the table's last K (K - 1) / 2 entries, in order.
    const int first_pair = NTT_GARNER_PAIRS - K * (K - 1) / 2;
    for (int i = 0, t = 0; i < K; i++)
        for (int j = i + 1; j < K; j++, t++) {
            cc->coef[t] = _mm256_load_pd(ctx.garner_coef_x4[first_pair + t]);
            cc->coef_quot[t] = _mm256_div_pd(cc->coef[t], cc->md[j].m);
        }
}

// Positions whose coefficients are made before they are added up, a multiple of 4.
static const uint64_t DIGIT_BLOCK = 64;
// Groups of four positions whose reconstructions are interleaved, so that the long chain of
// one group overlaps the others' (measured best for 3, 4, 5 moduli).
static constexpr int crt_groups(int K) { return K == 3 ? 3 : K == 4 ? 4 : 2; }
// Limbs that a range of positions may put beyond its part of the output: the longest tail of
// rebuild_limbs, whose whole limbs per chunk E0 are instantiated up to 3.
static const uint64_t RECONSTRUCT_SPILL_LEN =
    2 * (limbs_below_moduli(NTT_MODULUS_COUNT) + 3 + 2) + 3 * 3 + 3;

// Garner's mixed-radix digits of four positions, integers in [0, m_j) in 64-bit lanes. Each row
// y_j in [-m_j, m_j) becomes digit j once the rows below it are digits: a digit is y_j lifted
// into [0, m_j), and each later row takes y_k <- (y_k - digit_j) (m_j^-1 mod m_k). The
// difference a lies in (-2 m_k, m_k) since m_j < m_k, and the centred coefficient w is at most
// (m_k + 1) / 2; a quotient estimated from fl(w / m_k) (mul_tw_x4) errs by at most
// 1/2 + |a| 2^-54 + 1/8 < 7/8, so the remainder lies in (-7 m_k / 8, 7 m_k / 8) and one lift
// makes it a digit. The lift follows the sign bit, which only -0.0 from the transforms would
// take to m; a remainder is never -0.0, so only the first row needs that case removed.
template <int K, int G>
__attribute__((always_inline)) static inline void
garner_digits_x4(__m256i digit[K][G], const double *buffer, uint64_t len, uint64_t g,
                 const crt_consts_t<K> &cc) {
    __m256d y[K][G];
#pragma GCC unroll 8
    for (int j = 0; j < K; j++)
#pragma GCC unroll 4
        for (int q = 0; q < G; q++)
            y[j][q] = _mm256_load_pd(buffer + (uint64_t)j * len + g + 4 * q);
#pragma GCC unroll 4
    for (int q = 0; q < G; q++) y[0][q] = without_negative_zero(y[0][q]);
#pragma GCC unroll 8
    for (int i = 0; i < K; i++) {
#pragma GCC unroll 4
        for (int q = 0; q < G; q++) {
            y[i][q] = lift_negative_x4(y[i][q], cc.md[i].m);
            digit[i][q] = double_to_u52_x4(y[i][q]);
        }
#pragma GCC unroll 8
        for (int j = i + 1; j < K; j++) {
            const int t = garner_pair(K, i, j);
#pragma GCC unroll 4
            for (int q = 0; q < G; q++)
                y[j][q] = mul_tw_x4(_mm256_sub_pd(y[j][q], y[i][q]), cc.coef[t],
                                    cc.coef_quot[t], cc.md[j]);
        }
    }
}

// The coefficient X = sum_j d_j m_0 ... m_(j-1) of four positions in 32-bit digits, one to a
// 64-bit lane, by Horner's scheme from the top digit down: X <- X m_n + d_n, that is
// X + (X c_n 2^7) 2^32 + d_n, d_n added whole to the lowest digit. With every digit of X below
// 2^32 the sums stay below 2^52, and one carry pass brings them below 2^32 again. After the step of digit n, X is below
// m_n ... m_(K-1), so digits_below_moduli(K - n) digits hold it and the top one carries out
// nothing.
template <int K, int G>
__attribute__((always_inline)) static inline void
mixed_radix_digits_x4(const __m256i d[K][G], const crt_consts_t<K> &cc,
                      __m256i x[digits_below_moduli(K)][G]) {
    constexpr int ND = digits_below_moduli(K);
    const __m256i low32 = _mm256_set1_epi64x(0xffffffff);
#pragma GCC unroll 4
    for (int q = 0; q < G; q++) {
        x[0][q] = _mm256_and_si256(d[K - 1][q], low32);
        x[1][q] = _mm256_srli_epi64(d[K - 1][q], 32);
    }
#pragma GCC unroll 8
    for (int n = K - 2; n >= 0; n--) {
        const int a = digits_below_moduli(K - 1 - n), b = digits_below_moduli(K - n);
        __m256i z[ND][G];
#pragma GCC unroll 4
        for (int q = 0; q < G; q++) {
#pragma GCC unroll 8
            for (int t = 0; t < b; t++) z[t][q] = t < a ? x[t][q] : _mm256_setzero_si256();
            z[0][q] = _mm256_add_epi64(z[0][q], d[n][q]); // the carry pass splits it
        }
#pragma GCC unroll 8
        for (int t = 0; t < a; t++)
#pragma GCC unroll 4
            for (int q = 0; q < G; q++)
                z[t + 1][q] =
                    _mm256_add_epi64(z[t + 1][q], _mm256_mul_epu32(x[t][q], cc.radix_mul[n]));
#pragma GCC unroll 8
        for (int t = 0; t + 1 < b; t++)
#pragma GCC unroll 4
            for (int q = 0; q < G; q++) {
                z[t + 1][q] = _mm256_add_epi64(z[t + 1][q], _mm256_srli_epi64(z[t][q], 32));
                x[t][q] = _mm256_and_si256(z[t][q], low32);
            }
#pragma GCC unroll 4
        for (int q = 0; q < G; q++) x[b - 1][q] = z[b - 1][q];
    }
}

// The coefficients of positions g .. g + 4 G - 1, each shifted up by its lane of sh_x4[q]
// (below 64), as W + 1 limbs: limb t of position g + i goes to limbs[t * DIGIT_BLOCK + p + i].
// A shift by 64 - 0 clears the lane, so sh = 0 needs no case of its own.
template <int K, int G>
__attribute__((always_inline)) static inline void
coefficient_limbs_x4(uint64_t *limbs, uint64_t p, const double *buffer, uint64_t len,
                     uint64_t g, const __m256i sh_x4[G], const crt_consts_t<K> &cc) {
    constexpr int ND = digits_below_moduli(K), W = limbs_below_moduli(K);
    static_assert((ND + 1) / 2 == W, "two digits to a limb");
    __m256i d[K][G], x[ND][G];
    garner_digits_x4<K, G>(d, buffer, len, g, cc);
    mixed_radix_digits_x4<K, G>(d, cc, x);
#pragma GCC unroll 4
    for (int q = 0; q < G; q++) {
        __m256i l[W];
#pragma GCC unroll 8
        for (int t = 0; t < W; t++)
            l[t] = 2 * t + 1 < ND
                       ? _mm256_or_si256(x[2 * t][q], _mm256_slli_epi64(x[2 * t + 1][q], 32))
                       : x[2 * t][q];
        const __m256i rsh_x4 = _mm256_sub_epi64(_mm256_set1_epi64x(64), sh_x4[q]);
        __m256i *out = (__m256i *)(limbs + p + 4 * q);
        _mm256_store_si256(out, _mm256_sllv_epi64(l[0], sh_x4[q]));
#pragma GCC unroll 8
        for (int t = 1; t < W; t++)
            _mm256_store_si256(out + t * (DIGIT_BLOCK / 4),
                               _mm256_or_si256(_mm256_sllv_epi64(l[t], sh_x4[q]),
                                               _mm256_srlv_epi64(l[t - 1], rsh_x4)));
        _mm256_store_si256(out + W * (DIGIT_BLOCK / 4), _mm256_srlv_epi64(l[W - 1], rsh_x4));
    }
}

// acc[0 .. N) += y[0], y[DIGIT_BLOCK], ..., y[(N - 1) DIGIT_BLOCK] in one carry chain, with
// nothing carried out. Written out, since the compiler tends to put flag-setting instructions
// into the chain and then saves and restores the carry.
template <int N>
__attribute__((always_inline)) static inline void add_to_window(uint64_t (&acc)[N],
                                                                const uint64_t *y) {
    static_assert(N == 4 || N == 5, "4 or 5 limbs");
    if constexpr (N == 4)
        asm("add %4, %0\n\tadc %5, %1\n\tadc %6, %2\n\tadc %7, %3"
            : "+r"(acc[0]), "+r"(acc[1]), "+r"(acc[2]), "+r"(acc[3])
            : "m"(y[0]), "m"(y[DIGIT_BLOCK]), "m"(y[2 * DIGIT_BLOCK]), "m"(y[3 * DIGIT_BLOCK])
            : "cc");
    else
        asm("add %5, %0\n\tadc %6, %1\n\tadc %7, %2\n\tadc %8, %3\n\tadc %9, %4"
            : "+r"(acc[0]), "+r"(acc[1]), "+r"(acc[2]), "+r"(acc[3]), "+r"(acc[4])
            : "m"(y[0]), "m"(y[DIGIT_BLOCK]), "m"(y[2 * DIGIT_BLOCK]), "m"(y[3 * DIGIT_BLOCK]),
              "m"(y[4 * DIGIT_BLOCK])
            : "cc");
}

// The sum is kept in a window of W + 1 limbs: limbs idx .. idx + W of the coefficients so far,
// idx = pos / 64 for the position at bit pos. Each coefficient, shifted to sh = pos mod 64, is
// added to the window in one carry chain. The sum so far, seen from limb idx, is below
// 2^(B + sh) (1 + 2^-w + 2^-2w + ...) < 2^(B + 64) with B = 51 K <= 64 W, the coefficients'
// bound: it fits in the window, so nothing carries out of its top. The limbs below the next
// position's first limb are then final: the window stores E0 + 1 limbs (E0 = chunk_bits / 64;
// when it moves by E0 only, the last one is stored again later) and moves up by E0 or E0 + 1.
// No limb is read back, so one position's stores never hold up the next one's sum.
//
// This sums the positions g0 .. g1 - 1 (g0 a multiple of DIGIT_BLOCK), position g at bit
// g * chunk_bits - 64 * limb0 of dst, limb0 = g0 * chunk_bits / 64, and ends with the window
// stored. Once a position would write past dst, it and the rest go into a buffer for dst's top,
// long enough for all of them: the positions end below bit 64 dst_len + 3 chunk_bits (n_pos
// exceeds the positions dst needs by at most three, and a block of positions ends where the
// next one's first limb begins). What they put at and above dst_len goes to
// spill[0 .. RECONSTRUCT_SPILL_LEN).
template <int K, int E0>
static void rebuild_limbs(limb_t *dst, uint64_t dst_len, const double *buffer, uint64_t len,
                          uint64_t g0, uint64_t g1, unsigned chunk_bits, limb_t *spill) {
    constexpr int W = limbs_below_moduli(K), G = crt_groups(K);
    constexpr uint64_t REACH = W + E0 + 2; // the limbs from idx that a position may write
    constexpr uint64_t TAIL_LEN = 2 * REACH + 3 * E0 + 3;
    static_assert(TAIL_LEN <= RECONSTRUCT_SPILL_LEN, "the spill holds a whole tail");
    crt_consts_t<K> cc;
    prepare_crt_consts<K>(&cc);
    limb_t tail[TAIL_LEN] = {};
    limb_t *out = dst;
    uint64_t out_end = dst_len, base = dst_len;
    uint64_t acc[W + 1] = {};

    uint64_t pos = (g0 * chunk_bits) & 63;
    // The shifts of four positions at a time: position g at bit g * chunk_bits, mod 64.
    __m256i pos_x4 = _mm256_set_epi64x((long long)(pos + 3 * chunk_bits),
                                       (long long)(pos + 2 * chunk_bits),
                                       (long long)(pos + chunk_bits), (long long)pos);
    const __m256i step_x4 = _mm256_set1_epi64x(4 * (long long)chunk_bits);
    const __m256i low6 = _mm256_set1_epi64x(63);
    for (uint64_t gb = g0; gb < g1; gb += DIGIT_BLOCK) {
        uint64_t n_block = g1 - gb < DIGIT_BLOCK ? g1 - gb : DIGIT_BLOCK;
        alignas(32) uint64_t limbs[(W + 1) * DIGIT_BLOCK];
        uint64_t p = 0;
        for (; p + 4 * G <= n_block; p += 4 * G) {
            __m256i sh_x4[G];
            for (int q = 0; q < G; q++) {
                sh_x4[q] = _mm256_and_si256(pos_x4, low6);
                pos_x4 = _mm256_add_epi64(pos_x4, step_x4);
            }
            coefficient_limbs_x4<K, G>(limbs, p, buffer, len, gb + p, sh_x4, cc);
        }
        for (; p < n_block; p += 4) {
            const __m256i sh_x4 = _mm256_and_si256(pos_x4, low6);
            pos_x4 = _mm256_add_epi64(pos_x4, step_x4);
            coefficient_limbs_x4<K, 1>(limbs, p, buffer, len, gb + p, &sh_x4, cc);
        }
        for (uint64_t p = 0; p < n_block; p++) {
            const uint64_t idx = pos >> 6;
            if (idx + REACH > out_end) [[unlikely]] {
                base = idx;
                // Limb idx of the sum is then tail[idx - base]; the address is formed as an
                // integer, since tail - base lies outside the array.
                out = (limb_t *)((uintptr_t)tail - base * sizeof(limb_t));
                out_end = base + TAIL_LEN;
            }
            add_to_window<W + 1>(acc, limbs + p);
#pragma GCC unroll 8
            for (int t = 0; t <= E0; t++) out[idx + t] = acc[t];
            pos += chunk_bits;
            const bool two_up = (pos >> 6) - idx > E0;
#pragma GCC unroll 8
            for (int t = 0; t <= W; t++) {
                const uint64_t stay = t + E0 <= W ? acc[t + E0] : 0;
                const uint64_t move = t + E0 + 1 <= W ? acc[t + E0 + 1] : 0;
                acc[t] = two_up ? move : stay;
            }
        }
    }
#pragma GCC unroll 8
    for (int t = 0; t <= W; t++) out[(pos >> 6) + t] = acc[t];
    for (uint64_t t = base; t < dst_len; t++) dst[t] = tail[t - base];
    // base <= dst_len: the first coefficient that reaches past dst begins inside it.
    for (uint64_t t = 0; t < RECONSTRUCT_SPILL_LEN; t++)
        spill[t] = dst_len - base + t < TAIL_LEN ? tail[dst_len - base + t] : 0;
}

template <int K>
static void rebuild_limbs_k(limb_t *dst, uint64_t dst_len, const double *buffer, uint64_t len,
                            uint64_t g0, uint64_t g1, unsigned chunk_bits, limb_t *spill) {
    static_assert(CHUNK_BITS_MAX < 4 * 64, "whole limbs per chunk: 0 to 3");
    switch (chunk_bits / 64) {
    case 0: rebuild_limbs<K, 0>(dst, dst_len, buffer, len, g0, g1, chunk_bits, spill); break;
    case 1: rebuild_limbs<K, 1>(dst, dst_len, buffer, len, g0, g1, chunk_bits, spill); break;
    case 2: rebuild_limbs<K, 2>(dst, dst_len, buffer, len, g0, g1, chunk_bits, spill); break;
    default: rebuild_limbs<K, 3>(dst, dst_len, buffer, len, g0, g1, chunk_bits, spill); break;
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
