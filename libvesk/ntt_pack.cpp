// Moves numbers between limb arrays and the NTT engine's residue vectors.
// limbs_to_residues cuts an operand into chunk_bits-bit chunks (bit i * chunk_bits onward) and
// writes each chunk's residue modulo consecutive primes of ntt_moduli as an exact double.
// residues_to_limbs takes the convolution residues modulo the mod_count largest primes, rebuilds
// every coefficient exactly (Garner's mixed radix, four positions per vector, then Horner in
// integers) and adds coefficient i at bit i * chunk_bits into the destination, dropping what
// lies beyond it. Both need the tables of ntt_init_tables; the rebuilt coefficients are exact
// only while each is below the product of the moduli used.
#include "ntt.h"

static const uint64_t LOW63 = ((uint64_t)1 << 63) - 1;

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

// The residue modulo m_i of a chunk of up to 177 bits held as three words, least significant
// first. Chunks wider than 114 bits take two reductions: first the part above bit 63, then
// that residue joined to the low 63 bits; both arguments stay below 2^114.
static inline uint64_t chunk_residue(const uint64_t w[3], bool two_steps, int i) {
    uint64_t m = ntt_moduli[i], R = ntt_barrett_recip[i];
    if (!two_steps) return barrett_reduce(w[1], w[0], m, R);
    uint64_t r1 = barrett_reduce((w[1] >> 63) | (w[2] << 1), (w[0] >> 63) | (w[1] << 1), m, R);
    return barrett_reduce(r1 >> 1, (r1 << 63) | (w[0] & LOW63), m, R);
}

void limbs_to_residues(double *buffer, uint64_t stride, const limb_t *limbs, uint64_t count,
                       unsigned chunk_bits, int first, int n) {
    unsigned words = (chunk_bits + 63) / 64;
    uint64_t top_mask = low_mask(chunk_bits - 64 * (words - 1));
    bool two_steps = chunk_bits > REDUCE_ONE_STEP_BITS;
    uint64_t n_chunks = (64 * count + chunk_bits - 1) / chunk_bits;
    if (n_chunks > stride) n_chunks = stride;

    uint64_t pos = 0;
    for (uint64_t c = 0; c < n_chunks; c++, pos += chunk_bits) {
        uint64_t w[3] = {0, 0, 0};
        for (unsigned t = 0; t < words; t++) w[t] = bits_at(limbs, count, pos + 64 * t);
        w[words - 1] &= top_mask;
        for (int j = 0; j < n; j++)
            buffer[(uint64_t)j * stride + c] = (double)chunk_residue(w, two_steps, first + j);
    }
    // Positions past the operand's last chunk are the transform's zero padding.
    for (int j = 0; j < n; j++)
        for (uint64_t c = n_chunks; c < stride; c++) buffer[(uint64_t)j * stride + c] = 0.0;
}

// A digit row in (-2m, 2m) brought into [0, m). The transforms deliver [-m, m), but the proven
// bound of mul_mod_x4 lets a Garner step land slightly outside (-m, m), so one fold each way
// more than the usual range needs keeps every digit a true digit.
static inline __m256d digit_x4(__m256d y, __m256d m) {
    y = _mm256_blendv_pd(y, _mm256_add_pd(y, m), y);
    y = _mm256_blendv_pd(y, _mm256_add_pd(y, m), y);
    __m256d too_big = _mm256_cmp_pd(y, m, _CMP_GE_OQ);
    return _mm256_sub_pd(y, _mm256_and_pd(too_big, m));
}

// ORs the 64-bit piece v into dst at bit offset pos, dropping bits at or beyond dst_len limbs.
static inline void or_piece(limb_t *dst, uint64_t dst_len, uint64_t pos, uint64_t v) {
    uint64_t idx = pos >> 6;
    unsigned sh = pos & 63;
    if (idx >= dst_len) return;
    dst[idx] |= v << sh;
    if (sh != 0 && idx + 1 < dst_len) dst[idx + 1] |= v >> (64 - sh);
}

// The running state of the reconstruction: the bit offset of the next coefficient and what
// the coefficients so far carry into it.
template <int K> struct carry_state_t {
    uint64_t pos;
    uint64_t carry[K];
};

// Adds the coefficient with mixed-radix digits d (d[j] < m_j) at the current position.
template <int K>
static inline void add_coefficient(limb_t *dst, uint64_t dst_len, unsigned chunk_bits,
                                   const uint64_t *mod, const uint64_t d[K],
                                   carry_state_t<K> *s) {
    uint64_t u[K];
    u[0] = d[K - 1];
    for (int n = K - 2, u_len = 1; n >= 1; n--, u_len++) {
        uint64_t c = d[n];
        for (int t = 0; t < u_len; t++) {
            u128 p = (u128)u[t] * mod[n] + c;
            u[t] = (uint64_t)p;
            c = (uint64_t)(p >> 64);
        }
        u[u_len] = c;
    }
    uint64_t x[K];
    uint64_t c = d[0];
    for (int t = 0; t < K - 1; t++) {
        u128 p = (u128)u[t] * mod[0] + s->carry[t] + c;
        x[t] = (uint64_t)p;
        c = (uint64_t)(p >> 64);
    }
    x[K - 1] = c + s->carry[K - 1];

    unsigned whole = (chunk_bits - 1) / 64;
    for (unsigned t = 0; t < whole; t++) or_piece(dst, dst_len, s->pos + 64 * t, x[t]);
    or_piece(dst, dst_len, s->pos + 64 * whole, x[whole] & low_mask(chunk_bits - 64 * whole));

    unsigned word_shift = chunk_bits / 64, bit_shift = chunk_bits % 64;
    for (unsigned t = 0; t < (unsigned)K; t++) {
        uint64_t lo = t + word_shift < (unsigned)K ? x[t + word_shift] : 0;
        uint64_t hi = t + word_shift + 1 < (unsigned)K ? x[t + word_shift + 1] : 0;
        s->carry[t] = bit_shift ? (lo >> bit_shift) | (hi << (64 - bit_shift)) : lo;
    }
    s->pos += chunk_bits;
}

template <int K>
static void rebuild_limbs(limb_t *dst, uint64_t dst_len, const double *buffer, uint64_t len,
                          uint64_t n_pos, unsigned chunk_bits) {
    const int first_mod = NTT_MODULUS_COUNT - K;
    const uint64_t *mod = ntt_moduli + first_mod;
    const double(*coef)[4] = ntt_garner_coef_x4 + (10 - K * (K - 1) / 2);
    __m256d m[K], m_inv[K];
    for (int j = 0; j < K; j++) {
        m[j] = _mm256_load_pd(ntt_mod_x4[first_mod + j]);
        m_inv[j] = _mm256_load_pd(ntt_mod_inv_x4[first_mod + j]);
    }
    carry_state_t<K> state = {};

    for (uint64_t g = 0; g < n_pos; g += 4) {
        __m256d y[K];
        for (int j = 0; j < K; j++) y[j] = _mm256_load_pd(buffer + (uint64_t)j * len + g);
        for (int i = 0, t = 0; i < K - 1; i++) {
            y[i] = digit_x4(y[i], m[i]);
            for (int j = i + 1; j < K; j++, t++)
                y[j] = mul_mod_x4(_mm256_sub_pd(y[j], y[i]), _mm256_load_pd(coef[t]), m[j],
                                  m_inv[j]);
        }
        y[K - 1] = digit_x4(y[K - 1], m[K - 1]);

        alignas(32) double digits[K][4];
        for (int j = 0; j < K; j++) _mm256_store_pd(digits[j], y[j]);
        for (int lane = 0; lane < 4; lane++) {
            uint64_t d[K];
            for (int j = 0; j < K; j++) d[j] = (uint64_t)(int64_t)digits[j][lane];
            add_coefficient<K>(dst, dst_len, chunk_bits, mod, d, &state);
        }
    }
}

void residues_to_limbs(limb_t *dst, uint64_t dst_len, const double *buffer, int len_log2,
                       unsigned chunk_bits, int mod_count) {
    for (uint64_t t = 0; t < dst_len; t++) dst[t] = 0;
    uint64_t len = (uint64_t)1 << len_log2;
    uint64_t n_pos = (64 * dst_len + chunk_bits - 1) / chunk_bits;
    if (n_pos > len) n_pos = len;
    n_pos = (n_pos + 3) & ~(uint64_t)3;
    switch (mod_count) {
    case 3: rebuild_limbs<3>(dst, dst_len, buffer, len, n_pos, chunk_bits); break;
    case 4: rebuild_limbs<4>(dst, dst_len, buffer, len, n_pos, chunk_bits); break;
    default: rebuild_limbs<5>(dst, dst_len, buffer, len, n_pos, chunk_bits); break;
    }
}
