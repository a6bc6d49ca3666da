// The wrapped product: a * b modulo 2^(64 N) - 1 from one cyclic convolution of 2^k chunks of
// c bits, N = c 2^k / 64. The transform's cyclic wrap is that reduction, so a product whose
// top part is known beforehand (a Newton step's a x, next to a power of two) costs only a
// transform of the part that is not.

#include "mpn/limbs.h"
#include "ntt/ntt.h"

namespace vesk {

// From 2^6 points on, c 2^k is a whole number of limbs for every chunk width.
static const int WRAPPED_LOG2_MIN = 6;
// The top coefficients whose sum gives what the convolution carries past bit c 2^k.
static const int SPILL_COEFS = 4;
static const int SPILL_LOG2 = 3; // the small transform length they are rebuilt at

uint64_t ntt_wrapped_params(uint64_t min_limbs, ntt_params_t *out) {
    ntt_params_t p;
    if (!ntt_choose_params(min_limbs, &p) || p.len_log2 < WRAPPED_LOG2_MIN) return 0;
    *out = p;
    return ((uint64_t)p.chunk_bits << p.len_log2) / 64;
}

// dst[0 .. dn) = the bits [start, start + width) of src[0 .. sn), width <= 64 dn.
static void bits_at(limb_t *dst, uint64_t dn, const limb_t *src, uint64_t sn, uint64_t start,
                    uint64_t width) {
    const uint64_t s = start / 64;
    const unsigned r = start % 64;
    for (uint64_t i = 0; i < dn; i++) {
        const limb_t lo = s + i < sn ? src[s + i] : 0;
        const limb_t hi = s + i + 1 < sn ? src[s + i + 1] : 0;
        dst[i] = r ? (lo >> r) | (hi << (64 - r)) : lo;
    }
    for (uint64_t i = 0; i < dn; i++) {
        const uint64_t bit = 64 * i;
        if (bit >= width) dst[i] = 0;
        else if (width - bit < 64) dst[i] &= ((limb_t)1 << (width - bit)) - 1;
    }
}

static int compare_limbs(const limb_t *a, const limb_t *b, uint64_t n) {
    for (uint64_t i = n; i-- > 0;)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// What the sum of the coefficients, coefficient g at bit g c, carries past bit c L, given its
// low c L bits in low[0 .. N): residues_to_limbs cuts it there. The top SPILL_COEFS
// coefficients are rebuilt alone as T = sum over g of x_(L - 4 + g) 2^(g c); below them the
// coefficients add less than 2^(c + k + 1) units of 2^((L - 4) c), far below 2^(4 c), so the
// carry is T >> 4c, plus one when adding that lower part wrapped the low 4 c bits of T.
static void spill_of(limb_t spill[3], const double *x, const limb_t *low, uint64_t N,
                     const ntt_params_t &p) {
    const uint64_t len = (uint64_t)1 << p.len_log2, c = p.chunk_bits;
    const uint64_t small_len = (uint64_t)1 << SPILL_LOG2;
    alignas(32) double small[NTT_MODULUS_COUNT << SPILL_LOG2] = {};
    for (int j = 0; j < p.mod_count; j++)
        for (int g = 0; g < SPILL_COEFS; g++)
            small[j * small_len + g] = x[j * len + len - SPILL_COEFS + g];
    limb_t t[(CHUNK_BITS_MAX << SPILL_LOG2) / 64 + 1];
    const uint64_t tn = ((c << SPILL_LOG2) + 63) / 64;
    residues_to_limbs(t, tn, small, SPILL_LOG2, p.chunk_bits, p.mod_count);

    const uint64_t width = SPILL_COEFS * c, wn = (width + 63) / 64;
    limb_t t_low[(SPILL_COEFS * CHUNK_BITS_MAX + 63) / 64], top[sizeof t_low / sizeof(limb_t)];
    bits_at(t_low, wn, t, tn, 0, width);
    bits_at(top, wn, low, N, 64 * N - width, width);
    bits_at(spill, 3, t, tn, width, 64 * 3);
    if (compare_limbs(top, t_low, wn) < 0) add_1(spill, spill, 3, 1);
}

// r[0 .. N) += s[0 .. 3) modulo 2^(64 N) - 1, ending below the modulus.
static void fold_in(limb_t *r, uint64_t N, const limb_t s[3]) {
    limb_t carry = add_n(r, r, s, 3);
    carry = add_1(r + 3, r + 3, N - 3, carry);
    while (carry) carry = add_1(r, r, N, carry);
    bool all_ones = true;
    for (uint64_t i = 0; i < N && all_ones; i++) all_ones = r[i] == ~(limb_t)0;
    if (all_ones) zero(r, N);
}

// Long wrapped products are shorter than the full products around them: their second group's
// vector of b fits in the memory those take.
void ntt_mul_wrapped(limb_t *rp, const limb_t *ap, uint64_t an, const limb_t *bp, uint64_t bn,
                     const ntt_params_t &p) {
    const int k = p.len_log2, first = NTT_MODULUS_COUNT - p.mod_count;
    const uint64_t len = (uint64_t)1 << k, N = ((uint64_t)p.chunk_bits << k) / 64;
    VESK_ASSERTD(k >= WRAPPED_LOG2_MIN && an <= N && bn <= N && an >= 1 && bn >= 1);
    const bool square = ap == bp && an == bn;
    const int groups = ntt_held_modulus_groups(p.mod_count, k);
    const uint64_t scratch_len = ntt_convolve_scratch_len(k), rows = ntt_convolve_rows(k);
    const uint64_t x_len = (uint64_t)p.mod_count * len, y_len = square ? 0 : groups * len;
    double *x = ntt_alloc_doubles(x_len + y_len + groups * scratch_len);
    double *y = x + x_len, *scratch = y + y_len;
    limbs_to_residues(x, len, ap, an, p.chunk_bits, first, p.mod_count);
    auto convolve = [&](int j, int g) {
        double *xj = x + (uint64_t)j * len, *own = scratch + g * scratch_len;
        if (square) {
            ntt_square_in(xj, k, k, first + j, own);
            return;
        }
        double *yj = y + g * len;
        limbs_to_residues(yj, len, bp, bn, p.chunk_bits, first + j, 1);
        ntt_convolve_in(xj, {yj, rows, nullptr}, k, k, first + j, own);
    };
    ntt_for_each_modulus(p.mod_count, groups, convolve);
    residues_to_limbs(rp, N, x, k, p.chunk_bits, p.mod_count);
    limb_t spill[3];
    spill_of(spill, x, rp, N, p);
    vesk_free_aligned(x);
    fold_in(rp, N, spill);
}

} // namespace vesk
