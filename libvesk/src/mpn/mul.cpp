// Exact products of limb arrays, and the one place that chooses how a product is formed:
// schoolbook rows for short operands, Karatsuba from KARATSUBA_MIN_LIMBS, the NTT past the
// switches of mpn.h; squares take their own rows and Karatsuba step.
#include <cstring>

#include "mpn/basecase.h"
#include "mpn/limbs.h"
#include "mpn/mpn.h"
#include "ntt/ntt.h"

namespace vesk {

// |x - y| of two n-limb numbers, where x has x_len <= n limbs (the rest zero); returns 1 when
// x < y. When x >= y, y is zero above x_len too.
static int abs_diff(limb_t *r, const limb_t *x, uint64_t x_len, const limb_t *y, uint64_t n) {
    bool x_less = !is_zero(y + x_len, n - x_len);
    if (!x_less) {
        const int c = cmp(x, y, x_len);
        x_less = c < 0;
        if (!x_less) {
            sub_n(r, x, y, x_len);
            zero(r + x_len, n - x_len);
            return 0;
        }
    }
    const limb_t borrow = sub_n(r, y, x, x_len);
    sub_1(r + x_len, y + x_len, n - x_len, borrow);
    return 1;
}

// d[0 .. 2n) holds z0 = a0 b0 in its low 2h limbs and z2 = a1 b1 above; adds the middle term
// (z0 + z2 - z1 when subtract, else z0 + z2 + z1) at limb h, where z1 has 2l limbs and
// l = n - h >= h. The middle term has 2l + 1 limbs at most and is never negative; mid holds
// 2l limbs.
static void karatsuba_middle(limb_t *d, const limb_t *z1, uint64_t n, uint64_t h, bool subtract,
                             limb_t *mid) {
    const uint64_t l = n - h;
    limb_t top = add_n(mid, d + 2 * h, d, 2 * h);
    top = add_1(mid + 2 * h, d + 4 * h, 2 * (l - h), top);
    if (subtract)
        top -= sub_n(mid, mid, z1, 2 * l);
    else
        top += add_n(mid, mid, z1, 2 * l);
    const limb_t carry = add_n(d + h, d + h, mid, 2 * l) + top;
    add_1(d + h + 2 * l, d + h + 2 * l, n + n - h - 2 * l, carry);
}

static void mul_n(limb_t *d, const limb_t *a, const limb_t *b, uint64_t n, limb_t *scratch);
static void sqr_n(limb_t *d, const limb_t *a, uint64_t n, limb_t *scratch);

// d[0 .. 2n) = a * b for two n-limb operands; scratch holds at least 4n limbs.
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

// Scratch below the NTT: Karatsuba takes 4 ceil(n/2) and recurses on ceil(n/2), which stays
// within 4n. Up to STACK_SCRATCH_LIMBS it lives on the stack (no more than the products needed
// before, for callers whose stack cannot grow); beyond, one allocation per top-level call.
static const uint64_t STACK_SCRATCH_LIMBS = 1024;

// Scratch of n limbs: on_stack when it is long enough, else a fresh block (scratch_done frees
// it). No destructor: the library links without the C++ runtime.
static limb_t *scratch_for(uint64_t n, limb_t *on_stack) {
    return n <= STACK_SCRATCH_LIMBS ? on_stack : (limb_t *)vesk_alloc_aligned(n * sizeof(limb_t));
}

static void scratch_done(limb_t *scratch, const limb_t *on_stack) {
    if (scratch != on_stack) vesk_free_aligned(scratch);
}

// d[0 .. a_len + b_len) = a * b for a_len >= b_len >= KARATSUBA_MIN_LIMBS: a long a in pieces
// of b_len limbs, each a balanced product. scratch holds 8 b_len limbs: the piece, the
// recursion, and for the last, shorter piece the same split the other way round.
static void mul_pieces(limb_t *d, const limb_t *a, uint64_t a_len, const limb_t *b,
                       uint64_t b_len, limb_t *scratch) {
    limb_t *piece = scratch, *next = scratch + 2 * b_len;
    mul_n(d, a, b, b_len, next);
    for (uint64_t o = b_len; o < a_len; o += b_len) {
        const uint64_t c = a_len - o < b_len ? a_len - o : b_len;
        // d[o .. o + b_len) holds the top of the previous pieces; the rest is fresh.
        if (c == b_len)
            mul_n(piece, a + o, b, b_len, next);
        else if (c < KARATSUBA_MIN_LIMBS)
            mul_basecase(piece, b, b_len, a + o, c);
        else
            mul_pieces(piece, b, b_len, a + o, c, next);
        const limb_t carry = add_n(d + o, d + o, piece, b_len);
        copy(d + o + b_len, piece + b_len, c);
        add_1(d + o + b_len, d + o + b_len, c, carry);
    }
}

static void mul_below_ntt(limb_t *d, const limb_t *a, uint64_t a_len, const limb_t *b,
                          uint64_t b_len) {
    if (b_len < KARATSUBA_MIN_LIMBS) {
        mul_basecase(d, a, a_len, b, b_len);
        return;
    }
    limb_t on_stack[STACK_SCRATCH_LIMBS];
    limb_t *scratch = scratch_for(8 * b_len, on_stack);
    mul_pieces(d, a, a_len, b, b_len, scratch);
    scratch_done(scratch, on_stack);
}

static void sqr_below_ntt(limb_t *d, const limb_t *a, uint64_t n) {
    if (n < KARATSUBA_SQR_MIN_LIMBS) {
        sqr_basecase(d, a, n);
        return;
    }
    limb_t on_stack[STACK_SCRATCH_LIMBS];
    limb_t *scratch = scratch_for(4 * n, on_stack);
    karatsuba_sqr(d, a, n, scratch);
    scratch_done(scratch, on_stack);
}

void mpn_mul(limb_t *rp, const limb_t *ap, uint64_t an, const limb_t *bp, uint64_t bn) {
    VESK_ASSERTD(an >= bn && bn >= 1);
    VESK_ASSERTD(!mpn_overlap(rp, an + bn, ap, an) && !mpn_overlap(rp, an + bn, bp, bn));
    const bool square = ap == bp && an == bn;
    if (mpn_mul_uses_ntt(an, bn, square))
        ntt_mul(rp, ap, an, bp, bn);
    else if (square)
        sqr_below_ntt(rp, ap, an);
    else
        mul_below_ntt(rp, ap, an, bp, bn);
}

} // namespace vesk
