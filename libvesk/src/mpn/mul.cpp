// Exact products of limb arrays, and the one place that chooses how a product is formed:
// schoolbook rows for short operands, Karatsuba from KARATSUBA_MIN_LIMBS, the NTT past the
// switches of mpn.h; squares take their own rows and Karatsuba step. Below the NTT nothing is
// allocated: the scratch space of the recursion lives on the stack, which the switches bound.
#include <cstring>

#include "mpn/basecase.h"
#include "mpn/limbs.h"
#include "mpn/mpn.h"
#include "ntt/ntt.h"

namespace vesk {

// |x - y| of two n-limb numbers, where x has x_len <= n limbs (the rest zero); returns 1 when
// x < y.
static int abs_diff(limb_t *r, const limb_t *x, uint64_t x_len, const limb_t *y, uint64_t n) {
    int x_less = 0;
    for (uint64_t i = n; i-- > 0;) {
        limb_t xi = i < x_len ? x[i] : 0;
        if (xi != y[i]) {
            x_less = xi < y[i];
            break;
        }
    }
    // Pad x into r, then subtract in place in the right order.
    copy(r, x, x_len);
    zero(r + x_len, n - x_len);
    if (x_less)
        sub_n(r, y, r, n);
    else
        sub_n(r, r, y, n);
    return x_less;
}

// d[0 .. 2n) holds z0 = a0 b0 in its low 2h limbs and z2 = a1 b1 above; adds the middle term
// (z0 + z2 - z1 when subtract, else z0 + z2 + z1) at limb h, where z1 has 2l limbs and
// l = n - h >= h. The middle term has 2l + 1 limbs at most and is never negative; mid holds
// 2l limbs.
static void karatsuba_middle(limb_t *d, const limb_t *z1, uint64_t n, uint64_t h, bool subtract,
                             limb_t *mid) {
    const uint64_t l = n - h;
    copy(mid, d + 2 * h, 2 * l);
    limb_t top = add_n(mid, mid, d, 2 * h);
    if (l > h) top = add_1(mid + 2 * h, mid + 2 * h, 2 * (l - h), top);
    if (subtract)
        top -= sub_n(mid, mid, z1, 2 * l);
    else
        top += add_n(mid, mid, z1, 2 * l);
    const limb_t carry = add_n(d + h, d + h, mid, 2 * l) + top;
    add_1(d + h + 2 * l, d + h + 2 * l, n + n - h - 2 * l, carry);
}

static void mul_n(limb_t *d, const limb_t *a, const limb_t *b, uint64_t n, limb_t *scratch);
static void sqr_n(limb_t *d, const limb_t *a, uint64_t n, limb_t *scratch);

// d[0 .. 2n) = a * b for two n-limb operands; scratch holds at least 8n + 64 limbs.
// With a = a1 B^h + a0 and b = b1 B^h + b0 (low halves of h limbs, high of l = n - h):
// a b = z2 B^2h + (z0 + z2 - (a0 - a1)(b0 - b1)) B^h + z0.
static void karatsuba(limb_t *d, const limb_t *a, const limb_t *b, uint64_t n, limb_t *scratch) {
    const uint64_t h = n / 2, l = n - h;
    limb_t *da = scratch, *db = scratch + l, *z1 = scratch + 2 * l, *next = scratch + 4 * l;
    const int sign = abs_diff(da, a, h, a + h, l) ^ abs_diff(db, b, h, b + h, l);
    mul_n(d, a, b, h, next);                    // z0 in d[0 .. 2h)
    mul_n(d + 2 * h, a + h, b + h, l, next);    // z2 in d[2h .. 2n)
    mul_n(z1, da, db, l, next);                 // |a0 - a1| |b0 - b1|, 2l limbs
    karatsuba_middle(d, z1, n, h, !sign, next); // next's recursion is over by now
}

// d[0 .. 2n) = a^2 for an n-limb a; the same split, where the middle term is
// z0 + z2 - (a0 - a1)^2.
static void karatsuba_sqr(limb_t *d, const limb_t *a, uint64_t n, limb_t *scratch) {
    const uint64_t h = n / 2, l = n - h;
    limb_t *da = scratch, *z1 = scratch + 2 * l, *next = scratch + 4 * l;
    abs_diff(da, a, h, a + h, l);
    sqr_n(d, a, h, next);
    sqr_n(d + 2 * h, a + h, l, next);
    sqr_n(z1, da, l, next);
    karatsuba_middle(d, z1, n, h, true, next);
}

// The balanced product and square below the NTT: the method by size.
static void mul_n(limb_t *d, const limb_t *a, const limb_t *b, uint64_t n, limb_t *scratch) {
    if (n < KARATSUBA_MIN_LIMBS)
        mul_basecase(d, a, n, b, n);
    else
        karatsuba(d, a, b, n, scratch);
}

static void sqr_n(limb_t *d, const limb_t *a, uint64_t n, limb_t *scratch) {
    if (n < KARATSUBA_SQR_MIN_LIMBS)
        sqr_basecase(d, a, n);
    else
        karatsuba_sqr(d, a, n, scratch);
}

// The longest balanced operand below the NTT, and room for its recursion: Karatsuba takes
// 4 ceil(n/2) and recurses on ceil(n/2), which 8n + 64 covers.
static const uint64_t BELOW_NTT_MAX_LIMBS = MUL_NTT_MIN_PRODUCT_LIMBS / 2 > SQR_NTT_MIN_LIMBS
                                                ? MUL_NTT_MIN_PRODUCT_LIMBS / 2
                                                : SQR_NTT_MIN_LIMBS;
static const uint64_t SCRATCH_LIMBS = 8 * BELOW_NTT_MAX_LIMBS + 64;

// d[0 .. a_len + b_len) = a * b for a_len >= b_len >= 1, b_len <= BELOW_NTT_MAX_LIMBS. A long a
// is taken in pieces of b_len limbs, each a balanced product.
static void mul_below_ntt(limb_t *d, const limb_t *a, uint64_t a_len, const limb_t *b,
                          uint64_t b_len) {
    if (b_len < KARATSUBA_MIN_LIMBS) {
        mul_basecase(d, a, a_len, b, b_len);
        return;
    }
    limb_t scratch[SCRATCH_LIMBS];
    VESK_ASSERTD(b_len <= BELOW_NTT_MAX_LIMBS);
    limb_t piece[2 * BELOW_NTT_MAX_LIMBS];
    mul_n(d, a, b, b_len, scratch);
    for (uint64_t o = b_len; o < a_len; o += b_len) {
        const uint64_t c = a_len - o < b_len ? a_len - o : b_len;
        // d[o .. o + b_len) holds the top of the previous pieces; the rest is fresh.
        if (c == b_len)
            mul_n(piece, a + o, b, b_len, scratch);
        else
            mul_below_ntt(piece, b, b_len, a + o, c);
        const limb_t carry = add_n(d + o, d + o, piece, b_len);
        copy(d + o + b_len, piece + b_len, c);
        add_1(d + o + b_len, d + o + b_len, c, carry);
    }
}

static void sqr_below_ntt(limb_t *d, const limb_t *a, uint64_t n) {
    VESK_ASSERTD(n <= BELOW_NTT_MAX_LIMBS);
    limb_t scratch[SCRATCH_LIMBS];
    sqr_n(d, a, n, scratch);
}

void mpn_mul(limb_t *rp, const limb_t *ap, uint64_t an, const limb_t *bp, uint64_t bn) {
    VESK_ASSERTD(an >= bn && bn >= 1);
    VESK_ASSERTD(!mpn_overlap(rp, an + bn, ap, an) && !mpn_overlap(rp, an + bn, bp, bn));
    if (ap == bp && an == bn) {
        if (an >= SQR_NTT_MIN_LIMBS)
            ntt_mul(rp, ap, an, bp, bn);
        else
            sqr_below_ntt(rp, ap, an);
    } else if (bn >= MUL_NTT_MIN_LIMBS && an + bn >= MUL_NTT_MIN_PRODUCT_LIMBS) {
        ntt_mul(rp, ap, an, bp, bn);
    } else {
        mul_below_ntt(rp, ap, an, bp, bn);
    }
}

} // namespace vesk
