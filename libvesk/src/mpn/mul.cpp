// Exact products of limb arrays, and the one place that chooses how a product is formed:
// schoolbook rows for short operands, Karatsuba from KARATSUBA_MIN_LIMBS, the NTT past the
// switches of mpn.h; squares take their own rows and Karatsuba step.
#include <cstring>

#include "mpn/basecase.h"
#include "mpn/limbs.h"
#include "mpn/mpn.h"
#include "ntt/ntt.h"

namespace vesk {

// r[0 .. m) = |x - y| for an m-limb x and an s-limb y, s <= m; returns 1 when x < y. Then
// y's missing top limbs are zero in x as well, so the difference has s limbs.
static int abs_diff(limb_t *r, const limb_t *x, uint64_t m, const limb_t *y, uint64_t s) {
    if (is_zero(x + s, m - s) && cmp(x, y, s) < 0) {
        sub_n(r, y, x, s);
        zero(r + s, m - s);
        return 1;
    }
    sub_1(r + s, x + s, m - s, sub_n(r, x, y, s));
    return 0;
}

// d[0 .. 2n) holds v0 = a0 b0 in its low 2m limbs and vinf = a1 b1 (2s limbs) above, where
// m = ceil(n/2) and s = n - m; adds (v0 + vinf - vm1) B^m, or with + vm1 when add_vm1. The
// halves of v0 and vinf that meet share one sum, T = H(v0) + L(vinf): the limbs [m, 2m) take
// T + L(v0) and [2m, 3m) take T + H(vinf), so each block is added once. The carries out of the
// middle net to what the top 2s - m limbs absorb, never below zero: the product is at least
// vinf B^2m, whose top is H(vinf) unchanged.
static void karatsuba_interpolate(limb_t *d, const limb_t *vm1, uint64_t n, bool add_vm1) {
    const uint64_t m = n - n / 2, hi_len = 2 * (n / 2) - m;
    limb_t *mid = d + m, *upper = d + 2 * m, *top = d + 3 * m;
    const limb_t t_carry = add_n(upper, mid, upper, m); // T's own carry counts in both blocks
    const limb_t low = t_carry + add_n(mid, upper, d, m); // T + L(v0): carry at 2m
    const limb_t c = add_n(upper, upper, top, hi_len);    // T + H(vinf): carry at 3m
    limb_t carry = t_carry + add_1(upper + hi_len, upper + hi_len, m - hi_len, c);
    carry += add_1(upper, upper, m, low);
    if (add_vm1)
        carry += add_n(mid, mid, vm1, 2 * m);
    else
        carry -= sub_n(mid, mid, vm1, 2 * m);
    add_1(top, top, hi_len, carry);
}

static void mul_n(limb_t *d, const limb_t *a, const limb_t *b, uint64_t n, limb_t *scratch);
static void sqr_n(limb_t *d, const limb_t *a, uint64_t n, limb_t *scratch);

// d[0 .. 2n) = a * b for two n-limb operands; scratch holds at least 4n limbs. With
// a = a1 B^m + a0 and b = b1 B^m + b0 (low halves of m = ceil(n/2) limbs, high of s = n - m):
// a b = vinf B^2m + (v0 + vinf - (a0 - a1)(b0 - b1)) B^m + v0.
static void karatsuba(limb_t *d, const limb_t *a, const limb_t *b, uint64_t n, limb_t *scratch) {
    const uint64_t s = n / 2, m = n - s;
    limb_t *da = scratch, *db = scratch + m, *vm1 = scratch + 2 * m, *next = scratch + 4 * m;
    const int negative = abs_diff(da, a, m, a + m, s) ^ abs_diff(db, b, m, b + m, s);
    mul_n(d, a, b, m, next);                 // v0 in d[0 .. 2m)
    mul_n(d + 2 * m, a + m, b + m, s, next); // vinf in d[2m .. 2n)
    mul_n(vm1, da, db, m, next);             // |a0 - a1| |b0 - b1|
    karatsuba_interpolate(d, vm1, n, negative);
}

// d[0 .. 2n) = a^2 for an n-limb a; the same split, where (a0 - a1)^2 is always subtracted.
static void karatsuba_sqr(limb_t *d, const limb_t *a, uint64_t n, limb_t *scratch) {
    const uint64_t s = n / 2, m = n - s;
    limb_t *da = scratch, *vm1 = scratch + 2 * m, *next = scratch + 4 * m;
    abs_diff(da, a, m, a + m, s);
    sqr_n(d, a, m, next);
    sqr_n(d + 2 * m, a + m, s, next);
    sqr_n(vm1, da, m, next);
    karatsuba_interpolate(d, vm1, n, false);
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
    // A balanced product needs only Karatsuba's 4 b_len, which keeps every one below the NTT
    // on the stack.
    const bool balanced = a_len == b_len;
    limb_t on_stack[STACK_SCRATCH_LIMBS];
    limb_t *scratch = scratch_for((balanced ? 4 : 8) * b_len, on_stack);
    if (balanced)
        karatsuba(d, a, b, b_len, scratch);
    else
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
