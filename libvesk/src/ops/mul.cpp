// Correctly rounded product of two numbers, and of a number by an unsigned 64-bit integer.
//
// The limb product is exact (mpn_mul, which chooses schoolbook, Karatsuba or the NTT). Under
// faithful rounding the operands are first cut to the limbs that can still matter, so long
// operands cost only what the precision needs. The result record may be either operand or
// both: in the NTT's range the product then replaces the longer operand in its own array;
// below it, it goes to a fresh array, which takes the place of the record's own.
#include <cstring>

#include "mpn/mpn.h"
#include "mpn/residue.h"
#include "ntt/ntt.h"
#include "vesk_internal.h"

using vesk::mpn_mul;

// Limbs of each operand that a faithful product at prec bits reads. Cutting both operands to
// L limbs makes the product fall short by less than half a unit at prec bits once
// 64 L >= prec + 3, so rounding the short product to nearest gives a neighbour of the exact
// one. With 64 L = prec + 2 the shortfall reaches three quarters of a unit when the product
// lies just below a power of two, and the rounding can miss by two units.
static uint64_t faithful_limbs(uint64_t prec) { return (prec + 66) / 64; }

// d's array made n limbs long for a product about to fill it. The old limbs go first, so that
// they never coexist with the product's work space.
static void fresh_limbs(bigfloat_t *d, uint64_t n) {
    if (d->limb_count == n) return;
    bigfloat_resize(d, 0);
    bigfloat_resize(d, n);
}

// A product with a zero, infinite or NaN factor (B has no limbs).
static int special_product(bigfloat_t *r, const bigfloat_t *A, const bigfloat_t *B, int s) {
    const bool a_zero = A->exponent == EXP_ZERO, b_zero = B->exponent == EXP_ZERO;
    if (A->exponent == EXP_NAN || B->exponent == EXP_NAN) {
        bigfloat_set_nan(r);
        return 0;
    }
    if ((A->exponent == EXP_INF && b_zero) || (B->exponent == EXP_INF && a_zero)) {
        bigfloat_set_nan(r);
        return ST_INVALID_OP;
    }
    if (A->exponent == EXP_INF || B->exponent == EXP_INF)
        bigfloat_set_inf(r, s);
    else
        bigfloat_set_zero(r, s);
    return 0;
}

// u[0 .. n) += x[0 .. xn) (xn <= n); returns the carry out of u[n - 1].
static limb_t add_into(limb_t *u, uint64_t n, const limb_t *x, uint64_t xn) {
    limb_t carry = 0;
    for (uint64_t i = 0; i < n && (i < xn || carry); i++) {
        const u128 t = (u128)u[i] + (i < xn ? x[i] : 0) + carry;
        u[i] = (limb_t)t;
        carry = (limb_t)(t >> 64);
    }
    return carry;
}

// Whether the exact product of the mantissas of A and B, as fractions in [1/2, 1), is below
// 1/2 (A has at least as many limbs as B). With a and b the integers of the top L limbs of
// each, the exact product lies between a b and (a + 1)(b + 1) in units of their product's
// lowest limb (an operand taken whole adds nothing): a b at 1/2 or above says it is not below,
// (a + 1)(b + 1) below 1/2 says it is. Otherwise L doubles, up to the whole operands, so the
// work is at most about twice that of the product of the operands cut where the answer shows.
__attribute__((noinline, cold)) static bool product_below_half(const bigfloat_t *A,
                                                               const bigfloat_t *B, uint64_t L) {
    const uint64_t na = A->limb_count, nb = B->limb_count;
    bigfloat_t p;
    bigfloat_init(&p);
    for (;; L *= 2) {
        const uint64_t la = L < na ? L : na, lb = L < nb ? L : nb, n = la + lb;
        const limb_t *a = A->limbs + (na - la), *b = B->limbs + (nb - lb);
        fresh_limbs(&p, n);
        mpn_mul(p.limbs, a, la, b, lb);
        vesk::check_product(p.limbs, n, a, la, b, lb);
        const bool whole = la == na && lb == nb;
        if (whole || (p.limbs[n - 1] >> 63)) break;
        limb_t carry = 0; // p becomes (a + 1)(b + 1), or (a + 1) b when b is whole
        if (la < na) carry |= add_into(p.limbs, n, b, lb);
        if (lb < nb) carry |= add_into(p.limbs, n, a, la);
        if (la < na && lb < nb) {
            const limb_t one = 1;
            carry |= add_into(p.limbs, n, &one, 1);
        }
        if (!carry && !(p.limbs[n - 1] >> 63)) break; // the bound is below 1/2 as well
    }
    const bool below = !(p.limbs[p.limb_count - 1] >> 63);
    bigfloat_free(&p);
    return below;
}

// The faithful product at precision 1 with subnormals, of operands cut to their top limbs,
// when the product's exponent is e_min or e_min - 1 (a's exponent plus b's is e_min).
//
// The cut product is at most the exact one, so its exponent can be one lower, when the exact
// product is at or just above a power of two that the cut one falls short of. The rounding
// still goes to that power of two (every bit the precision reads below it is a one) with the
// status of the exact product, except here: a cut product just below 2^(e_min - 1) has no bit
// of precision left in the range and reports an underflow, which is right only when the exact
// product lies below 2^(e_min - 1) too. The operands tell which.
__attribute__((noinline, cold)) static int product_at_e_min(bigfloat_t *r, const bigfloat_t *A,
                                                            const bigfloat_t *B, int s,
                                                            uint32_t flags) {
    // Formed apart from r, which may be an operand: one limb of each, as faithful_limbs(1) is 1.
    const u128 t = (u128)A->limbs[A->limb_count - 1] * B->limbs[B->limb_count - 1];
    bigfloat_t d;
    bigfloat_init(&d);
    bigfloat_resize(&d, 2);
    d.limbs[0] = (limb_t)t;
    d.limbs[1] = (limb_t)(t >> 64);
    d.sign = s;
    d.exponent = A->exponent + B->exponent;
    const bool below_power = !(d.limbs[1] >> 63);
    int status = bigfloat_round_raw(&d, 1, flags);
    if (below_power && !product_below_half(A, B, 2)) status &= ~ST_UNDERFLOW;
    vesk_dealloc(r->limbs);
    *r = d;
    return status;
}

// The exponent of a product before normalisation. Subnormals kept at huge precisions reach
// exponents near e_min - PREC_INF, and two of them would wrap int64; every exponent below
// e_min - PREC_INF - 2 rounds alike (to zero or the smallest subnormal), so the sum is clamped
// there. Sums above the range fit: exponents above e_max cannot occur.
static int64_t product_exponent(int64_t ea, int64_t eb, uint32_t flags) {
    const int64_t lowest = flags_emin(flags) - PREC_INF - 2;
    if (ea < lowest - eb) return lowest; // eb <= e_max keeps lowest - eb in range
    return ea + eb;
}

// r's limbs become the product of its own top a_len limbs (the longer operand, cut or whole)
// and b: the operand is copied to the top of the product's array and its old array given up
// before the product, whose engine reads it there before it writes the limbs it occupies. So
// the old operand never coexists with the product's work space. (Growing the array with
// realloc instead was measured to raise kalvex's peak at 10^8 digits: the grown blocks leave
// holes in the heap.) The self-check takes the operands' residues first; each then stands in
// for its operand as a one-limb number.
static void product_in_place(bigfloat_t *r, uint64_t a_len, const limb_t *b_use, uint64_t b_len,
                             bool square) {
    const uint64_t count = r->limb_count, n = a_len + b_len;
    const bool checked = vesk::product_is_checked(a_len, b_len);
    const limb_t ra = checked ? vesk::limbs_residue(r->limbs + (count - a_len), a_len) : 0;
    const limb_t rb = checked && !square ? vesk::limbs_residue(b_use, b_len) : ra;
    limb_t *limbs = (limb_t *)vesk_realloc(nullptr, n * sizeof(limb_t));
    std::memcpy(limbs + b_len, r->limbs + (count - a_len), a_len * sizeof(limb_t));
    vesk_dealloc(r->limbs);
    r->limbs = limbs;
    r->limb_count = n;
    limb_t *a_top = r->limbs + b_len;
    vesk::ntt_mul(r->limbs, a_top, a_len, square ? a_top : b_use, b_len);
    if (checked) vesk::check_product_slow(r->limbs, n, &ra, 1, square ? &ra : &rb, 1);
}

// The product for any aliasing of r with a and b, once the arguments are known to be valid.
static int product(bigfloat_t *r, const bigfloat_t *a, const bigfloat_t *b, uint64_t prec,
                   uint32_t flags) {
    const bigfloat_t *A = a, *B = b;
    // A result that is an operand should be the longer one, so that it can be multiplied in place.
    if (b->limb_count > a->limb_count || (b->limb_count == a->limb_count && r == b)) A = b, B = a;
    const int s = a->sign ^ b->sign;
    if (B->limb_count == 0) return special_product(r, A, B, s);

    uint64_t a_len = A->limb_count, b_len = B->limb_count;
    if ((flags & RND_MASK) == RND_F) {
        const uint64_t keep = faithful_limbs(prec);
        if (a_len > keep) a_len = keep;
        if (b_len > keep) b_len = keep;
        if (prec == 1 && (flags & FLAG_SUBNORMAL) && a_len < A->limb_count &&
            a->exponent + b->exponent == flags_emin(flags))
            return product_at_e_min(r, A, B, s, flags);
    }
    const limb_t *a_use = A->limbs + (A->limb_count - a_len);
    const limb_t *b_use = B->limbs + (B->limb_count - b_len);
    const int64_t exponent = product_exponent(a->exponent, b->exponent, flags);
    const uint64_t n = a_len + b_len;
    if (n > BIGFLOAT_MAX_PRODUCT_LIMBS)
        vesk_arg_failed("bigfloat_mul",
                        "a product of %llu limbs exceeds BIGFLOAT_MAX_PRODUCT_LIMBS (%llu)",
                        (unsigned long long)n, (unsigned long long)BIGFLOAT_MAX_PRODUCT_LIMBS);

    if (r == A && vesk::mpn_mul_uses_ntt(a_len, b_len, A == B)) { // as mpn_mul would
        product_in_place(r, a_len, b_use, b_len, A == B);
        r->sign = s;
        r->exponent = exponent;
        return bigfloat_round_raw(r, prec, flags);
    }
    // The limbs are written while the operands are still read.
    bigfloat_t tmp;
    bigfloat_t *d = r;
    if (r == a || r == b) {
        bigfloat_init(&tmp);
        d = &tmp;
    }
    fresh_limbs(d, n);
    mpn_mul(d->limbs, a_use, a_len, b_use, b_len);
    vesk::check_product(d->limbs, n, a_use, a_len, b_use, b_len);
    if (d != r) {
        vesk_dealloc(r->limbs);
        *r = tmp;
    }
    r->sign = s;
    r->exponent = exponent;
    return bigfloat_round_raw(r, prec, flags);
}

int bigfloat_mul(bigfloat_t *r, const bigfloat_t *a, const bigfloat_t *b, uint64_t prec,
                 uint32_t flags) {
    vesk_check_prec_flags("bigfloat_mul", prec, flags);
    return product(r, a, b, prec, flags);
}

int bigfloat_mul_ui(bigfloat_t *r, const bigfloat_t *a, uint64_t v, uint64_t prec,
                    uint32_t flags) {
    vesk_check_prec_flags("bigfloat_mul_ui", prec, flags);
    // v as a read-only record over one limb on the stack: exactly what bigfloat_set_ui would
    // build, without an allocation per call.
    limb_t limb = 0;
    bigfloat_t t = {0, EXP_ZERO, 0, nullptr};
    if (v != 0) {
        const int z = limb_clz(v);
        limb = v << z;
        t.exponent = 64 - z;
        t.limb_count = 1;
        t.limbs = &limb;
    }
    return product(r, a, &t, prec, flags);
}
