// Quotient and reciprocal.
//
// bigfloat_div gives a / b correctly rounded under RND_N, RND_Z, RND_D, RND_U and RND_NA, and
// faithfully under RND_F, for any operand sizes. Small quotients come from schoolbook long
// division; once both the working size and the divisor are long, a Newton reciprocal takes
// over: multiplied by the dividend it gives the faithful quotient, and under the other modes
// that quotient is made exact by one multiplication and one subtraction. Statuses are those of
// bigfloat_round applied to the exact quotient, under RND_F too. The result record may be
// either operand or both: the quotient is then formed in a temporary that takes its place.
//
// bigfloat_recip gives 1/a within one unit in the last place (faithful), carrying a's sign, by
// a Newton recursion from a one-limb hardware quotient. It takes no mode and reports nothing;
// its result may be its operand.
//
// Long products whose top part is known are wrapped: a Newton step's a x next to 1, and the
// exact quotient's remainder, which is below the divisor. One cyclic convolution modulo
// 2^(64 N) - 1 of the unknown length then gives them exactly, bit for bit what the full
// products would.
#include "mpn/mpn.h"
#include "mpn/residue.h"
#include "ntt/ntt.h"
#include "vesk_internal.h"

using namespace vesk;

// The Newton methods replace long division only when the working size reaches this many limbs
// and the divisor is longer than this; below, the quadratic schoolbook cost is the smaller.
#define DIV_NEWTON_MIN_LIMBS 300

// Quotient of the 128-bit (hi, lo) by d, hi < d, with the remainder in *rem: one hardware
// division.
static inline limb_t udiv_128(limb_t hi, limb_t lo, limb_t d, limb_t *rem) {
    limb_t q, r;
    __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d) : "cc");
    *rem = r;
    return q;
}

// v = floor((2^128 - 1) / d) - 2^64 for a d with its top bit set: the quotient of
// (~d, 2^64 - 1) by d, which is below 2^64 because ~d < d.
static inline limb_t limb_reciprocal(limb_t d) {
    limb_t rem;
    return udiv_128(~d, ~(limb_t)0, d, &rem);
}

// Quotient of (u1, u0) by d, u1 < d, from the reciprocal v of d: two products instead of a
// hardware division (division by invariant integers, Granlund and Montgomery).
static inline limb_t udiv_128_preinv(limb_t u1, limb_t u0, limb_t d, limb_t v, limb_t *rem) {
    const limb_t c = u0 >> 63;
    const limb_t w = u0 + (c ? d : 0);
    const limb_t q1 = u1 + (limb_t)(((u128)(u1 + c) * v + w) >> 64);
    const u128 x = (((u128)u1 << 64) | u0) - (u128)q1 * d - d;
    const limb_t h = (limb_t)(x >> 64); // 0 when x >= 0, all ones when x < 0
    *rem = (limb_t)x + (h & d);
    return q1 + 1 + h;
}

// ---- A long quotient by one limb in blocks --------------------------------------------------
// Each block's remainder comes first, all at once; the remainder entering each block follows
// from those above it; then all blocks divide at once. Twice the plain loop's work, spread over
// the pool, and the same quotient and remainder, as they are unique.
static const uint64_t DIVIDE_BLOCK_LIMBS_MIN = 16384;
static const int64_t DIVIDE_BLOCKS_MAX = 64;

// x y mod d for x, y < d: the product's high limb is below d.
static limb_t mul_mod(limb_t x, limb_t y, limb_t d) {
    const u128 p = (u128)x * y;
    limb_t rem;
    udiv_128((limb_t)(p >> 64), (limb_t)p, d, &rem);
    return rem;
}

// 2^(64 k) mod d.
static limb_t limb_power_mod(uint64_t k, limb_t d) {
    limb_t result = 1 % d, base = mul_mod(((limb_t)1 << 63) % d, 2, d);
    for (; k; k >>= 1) {
        if (k & 1) result = mul_mod(result, base, d);
        base = mul_mod(base, base, d);
    }
    return result;
}

// Limbs [lo, hi) of block b of blocks over count limbs.
static void divide_block(uint64_t count, int64_t blocks, int64_t b, uint64_t *lo, uint64_t *hi) {
    *lo = count * (uint64_t)b / (uint64_t)blocks;
    *hi = count * (uint64_t)(b + 1) / (uint64_t)blocks;
}

// q[lo .. hi) = (rem, u[hi - 1 .. lo]) / d; returns the remainder. q may be u.
static limb_t divide_run(limb_t *q, const limb_t *u, uint64_t lo, uint64_t hi, limb_t d, limb_t v,
                         limb_t rem) {
    for (uint64_t i = hi; i-- > lo;) q[i] = udiv_128_preinv(rem, u[i], d, v, &rem);
    return rem;
}

static limb_t divide_by_limb_blocks(limb_t *q, const limb_t *u, uint64_t count, limb_t d,
                                    int64_t blocks) {
    const limb_t v = limb_reciprocal(d);
    limb_t part[DIVIDE_BLOCKS_MAX], rem_in[DIVIDE_BLOCKS_MAX];
    parallel_invoke(blocks, [&](int64_t b) {
        uint64_t lo, hi;
        divide_block(count, blocks, b, &lo, &hi);
        limb_t rem = 0;
        for (uint64_t i = hi; i-- > lo;) udiv_128_preinv(rem, u[i], d, v, &rem);
        part[b] = rem;
    });
    rem_in[blocks - 1] = 0;
    for (int64_t b = blocks - 1; b > 0; b--) {
        uint64_t lo, hi;
        divide_block(count, blocks, b, &lo, &hi);
        const limb_t shifted = mul_mod(rem_in[b], limb_power_mod(hi - lo, d), d);
        rem_in[b - 1] = shifted + part[b] - (shifted >= d - part[b] ? d : 0);
    }
    limb_t rem = 0;
    parallel_invoke(blocks, [&](int64_t b) {
        uint64_t lo, hi;
        divide_block(count, blocks, b, &lo, &hi);
        const limb_t r = divide_run(q, u, lo, hi, d, v, rem_in[b]);
        if (b == 0) rem = r;
    });
    return rem;
}

// q[count-1..0] = u[count-1..0] / d; returns the remainder. The reciprocal of d pays for itself
// from three quotient limbs on.
static limb_t divide_by_limb(limb_t *q, const limb_t *u, uint64_t count, limb_t d) {
    const int64_t fit = (int64_t)(count / DIVIDE_BLOCK_LIMBS_MIN);
    int64_t blocks = pool_threads() < fit ? pool_threads() : fit;
    if (blocks > DIVIDE_BLOCKS_MAX) blocks = DIVIDE_BLOCKS_MAX;
    if (blocks > 1) return divide_by_limb_blocks(q, u, count, d, blocks);
    limb_t rem = 0;
    if (count > 2) {
        const limb_t v = limb_reciprocal(d);
        for (uint64_t i = count; i-- > 0;) q[i] = udiv_128_preinv(rem, u[i], d, v, &rem);
    } else {
        for (uint64_t i = count; i-- > 0;) q[i] = udiv_128(rem, u[i], d, &rem);
    }
    return rem;
}

// Schoolbook division of u[0..n+nb] (top limb 0) by the normalised b[0..nb-1], nb >= 2: the
// quotient goes to q[0..n], the remainder is left in u[0..nb-1].
static void divide_long(limb_t *q, limb_t *u, uint64_t n, const limb_t *b, uint64_t nb) {
    const limb_t d = b[nb - 1];
    const bool use_preinv = n > 2;
    const limb_t v = use_preinv ? limb_reciprocal(d) : 0;
    for (uint64_t i = n + 1; i-- > 0;) {
        limb_t *w = u + i;
        const limb_t u1 = w[nb], u0 = w[nb - 1];
        limb_t qi, rem;
        if (u1 >= d) // the window's top never exceeds d: the quotient limb is 2^64 - 1 or less
            qi = ~(limb_t)0;
        else
            qi = use_preinv ? udiv_128_preinv(u1, u0, d, v, &rem) : udiv_128(u1, u0, d, &rem);
        const limb_t borrow = submul_1(w, b, nb, qi);
        const bool negative = w[nb] < borrow;
        w[nb] -= borrow;
        if (negative) { // the estimate exceeds the quotient limb by one or two
            do {
                qi--;
                w[nb] += add_n(w, w, b, nb);
            } while (w[nb] != 0);
        }
        q[i] = qi;
    }
}

// Long division with an (n + 1)-limb quotient: at least 64 n >= prec + 2 significant bits, so
// the sticky bit for a nonzero remainder lies below the round bit.
static int div_long(bigfloat_t *r, const bigfloat_t *a, const bigfloat_t *b, uint64_t n,
                    uint64_t prec, uint32_t flags, int s) {
    const uint64_t na = a->limb_count, nb = b->limb_count;
    const uint64_t len = n + nb + 1;
    limb_t *u = (limb_t *)vesk_realloc(nullptr, len * sizeof(limb_t));
    const uint64_t shift = n + nb - na;
    zero(u, shift);
    copy(u + shift, a->limbs, na);
    u[n + nb] = 0;

    bigfloat_resize(r, n + 1);
    bool inexact;
    if (nb == 1) {
        inexact = divide_by_limb(r->limbs, u, n + 1, b->limbs[0]) != 0;
    } else {
        divide_long(r->limbs, u, n, b->limbs, nb);
        inexact = !is_zero(u, nb);
    }
    if (inexact) r->limbs[0] |= 1;
    vesk_dealloc(u);

    r->exponent = a->exponent - b->exponent + 64;
    r->sign = s;
    return bigfloat_round_raw(r, prec, flags);
}

// ---- Products next to a power of two ------------------------------------------------------
// A Newton step's a x (or a x^2) lies within a known bound of a power of two 2^E, so its top
// part is known and the wrapped product of a length just past the bound gives the rest: with
// M = 2^(64 N) - 1 and P = 2^E + d, |d| < M / 2, d is the centred residue of P - 2^E mod M.

// Bits between the bound and half the wrap. A residue with anything in them says the bound
// did not hold; the full product is formed instead.
static const int64_t WRAP_SLACK_BITS = 16;

// A wrapped product of N limbs in place of a full one of n: worth it from an eighth shorter.
static bool wrap_pays(uint64_t N, uint64_t n) { return N != 0 && 8 * N < 7 * n; }

// w[0 .. N) = m w mod 2^(64 N) - 1, below the modulus.
static void mul_1_wrapped(limb_t *w, uint64_t N, limb_t m) {
    limb_t carry = mul_1(w, w, N, m);
    while (carry) carry = add_1(w, w, N, carry);
    bool all_ones = true;
    for (uint64_t i = 0; i < N && all_ones; i++) all_ones = w[i] == ~(limb_t)0;
    if (all_ones) zero(w, N);
}

// Sets the bits [from, to) of x.
static void set_bits(limb_t *x, uint64_t from, uint64_t to) {
    for (uint64_t b = from; b < to;) {
        const unsigned r = b % 64;
        const uint64_t take = to - b < 64 - r ? to - b : 64 - r;
        x[b / 64] |= (take == 64 ? ~(limb_t)0 : (((limb_t)1 << take) - 1)) << r;
        b += take;
    }
}

// q[0 .. n) = 2^E + d from w = (2^E + d) mod M in w[0 .. N), 64 N < E < 64 n, when the top
// WRAP_SLACK_BITS of the centred residue show |d| small; false otherwise.
static bool unwrap_near_power(limb_t *q, uint64_t n, limb_t *w, uint64_t N, uint64_t E) {
    const uint64_t e = E % (64 * N); // 2^E = 2^e mod M
    if (sub_1(w + e / 64, w + e / 64, N - e / 64, (limb_t)1 << (e % 64))) sub_1(w, w, N, 1);
    const limb_t top = w[N - 1] >> (64 - WRAP_SLACK_BITS);
    const limb_t ones = ((limb_t)1 << WRAP_SLACK_BITS) - 1;
    if (top != 0 && top != ones) return false;
    zero(q, n);
    if (top == 0) { // d = w
        copy(q, w, N);
        set_bits(q, E, E + 1);
    } else { // d = w - M: q = 2^E - 2^(64 N) + w + 1
        copy(q, w, N);
        add_1(q, q, N, 1); // no carry: w < M
        set_bits(q, 64 * N, E);
    }
    return true;
}

static bool product_near_power(limb_t *P, const limb_t *a, uint64_t an, const limb_t *b,
                               uint64_t bn, limb_t m, uint64_t E, uint64_t err_log2) {
    const bool square = a == b && an == bn;
    const uint64_t n = an + bn + (m != 1);
    const uint64_t longer = an > bn ? an : bn, shorter = an + bn - longer;
    if (!mpn_mul_uses_ntt(longer, shorter, square) || E >= 64 * n) return false;
    ntt_params_t p;
    const uint64_t N = ntt_wrapped_params((err_log2 + 1 + WRAP_SLACK_BITS + 63) / 64, &p);
    if (!wrap_pays(N, n) || longer > N || 64 * N >= E) return false;
    limb_t *w = (limb_t *)vesk_realloc(nullptr, (N + (m != 1 ? n : 0)) * sizeof(limb_t));
    limb_t *q = m != 1 ? w + N : P;
    ntt_mul_wrapped(w, a, an, b, bn, p);
    if (m != 1) mul_1_wrapped(w, N, m);
    bool done = unwrap_near_power(q, n, w, N, E);
    if (done && m != 1) { // P = q / m, which must leave no remainder
        done = divide_by_limb(q, q, n, m) == 0 && q[n - 1] == 0;
        if (done) copy(P, q, n - 1);
    }
    vesk_dealloc(w);
    return done;
}

bool vesk::near_power_product(bigfloat_t *t, const bigfloat_t *a, const bigfloat_t *b, limb_t m,
                              int64_t m_exponent, uint64_t wp, uint64_t rel_err_log2) {
    const uint64_t keep = (wp + 66) / 64; // bigfloat_mul's cut under RND_F
    const uint64_t an = a->limb_count < keep ? a->limb_count : keep;
    const uint64_t bn = b->limb_count < keep ? b->limb_count : keep;
    const limb_t *au = a->limbs + (a->limb_count - an), *bu = b->limbs + (b->limb_count - bn);
    const uint64_t n = an + bn, nm = n + (m != 1);
    const int64_t shift = a->exponent + b->exponent + (m != 1 ? m_exponent : 0);
    // m a b = Q 2^(shift - 64 nm), Q next to 2^E. Cutting a or b takes off less than the
    // unit of the other's last limb, times m.
    const int64_t E = 64 * (int64_t)nm - shift;
    const int64_t rel = E - (int64_t)rel_err_log2;
    const int64_t cut_a = an < a->limb_count ? 64 * (int64_t)(nm - an) : 0;
    const int64_t cut_b = bn < b->limb_count ? 64 * (int64_t)(nm - bn) : 0;
    const int64_t cut = cut_a > cut_b ? cut_a : cut_b;
    const int64_t err = (rel > cut ? rel : cut) + 2; // three terms at most
    if (E <= 0 || err <= 0) return false;
    if (t->limb_count != n) {
        bigfloat_resize(t, 0);
        bigfloat_resize(t, n);
    }
    if (!product_near_power(t->limbs, au, an, bu, bn, m, (uint64_t)E, (uint64_t)err))
        return false;
    check_product(t->limbs, n, au, an, bu, bn);
    t->sign = a->sign ^ b->sign;
    t->exponent = a->exponent + b->exponent;
    bigfloat_round_raw(t, wp, RND_F);
    return true;
}

static int compare_limbs(const limb_t *a, const limb_t *b, uint64_t n) {
    for (uint64_t i = n; i-- > 0;)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// w[0 .. N) += x[0 .. xn) 2^(64 offset) modulo 2^(64 N) - 1, where 2^(64 N) is 1.
static void fold_into(limb_t *w, uint64_t N, const limb_t *x, uint64_t xn, uint64_t offset) {
    for (uint64_t i = 0; i < xn;) {
        const uint64_t at = (offset + i) % N, len = xn - i < N - at ? xn - i : N - at;
        limb_t carry = add_n(w + at, w + at, x + i, len);
        carry = add_1(w + at + len, w + at + len, N - at - len, carry);
        while (carry) carry = add_1(w, w, N, carry);
        i += len;
    }
}

// w[0 .. N) = the integer q (its limbs times 2^(exponent - 64 k)) modulo 2^(64 N) - 1, with
// k + 1 limbs of scratch.
static void fold_integer(limb_t *w, uint64_t N, const bigfloat_t *q, limb_t *scratch) {
    const uint64_t k = q->limb_count;
    const int64_t s = q->exponent - (int64_t)(64 * k);
    zero(w, N);
    if (s % 64 == 0) {
        fold_into(w, N, q->limbs, k, (uint64_t)s / 64);
    } else if (s > 0) {
        scratch[k] = lshift(scratch, q->limbs, k, (unsigned)(s % 64));
        fold_into(w, N, scratch, k + 1, (uint64_t)s / 64);
    } else {
        rshift(scratch, q->limbs, k, (unsigned)-s); // only zeros below the point
        fold_into(w, N, scratch, k, 0);
    }
}

// The remainder A - q B of div_exact_large from one wrapped product: |A - q B| <= B, so
// modulo M = 2^(64 N) - 1 with 2^(64 N) > 2 B + 1 its residue D tells it: D itself below B,
// else D - M. Returns -1, 0 or 1 as the remainder's sign, and in *zero_after whether a
// negative one plus B is zero; 2 when the wrapped product does not pay.
static int remainder_sign_wrapped(const bigfloat_t *q, const limb_t *a, uint64_t na,
                                  uint64_t a_offset, const limb_t *b, uint64_t nb,
                                  bool *zero_after) {
    const uint64_t qn = ((uint64_t)q->exponent + 63) / 64, k = q->limb_count;
    ntt_params_t p;
    const uint64_t N = ntt_wrapped_params(nb + 1, &p);
    const uint64_t longer = qn > nb ? qn : nb, shorter = qn + nb - longer;
    if (!mpn_mul_uses_ntt(longer, shorter, false) || !wrap_pays(N, qn + nb) || N < nb + 1)
        return 2;
    limb_t *w = (limb_t *)vesk_realloc(nullptr, (3 * N + k + 1) * sizeof(limb_t));
    limb_t *qw = w + N, *aw = qw + N;
    fold_integer(qw, N, q, aw + N);
    zero(aw, N);
    fold_into(aw, N, a, na, a_offset);
    ntt_mul_wrapped(w, qw, N, b, nb, p);
    if (sub_n(w, aw, w, N)) sub_1(w, w, N, 1); // D = A - q B mod M, below M
    int sign = 1;
    *zero_after = false;
    if (is_zero(w, N)) {
        sign = 0;
    } else if (!(w[N - 1] >> 63)) {
        VESK_CHECK(is_zero(w + nb, N - nb) && compare_limbs(w, b, nb) < 0);
    } else { // D - M + B, zero when D + B is M
        sign = -1;
        limb_t carry = add_n(w, w, b, nb);
        carry = add_1(w + nb, w + nb, N - nb, carry);
        *zero_after = !carry;
        for (uint64_t i = 0; i < N && *zero_after; i++) *zero_after = w[i] == ~(limb_t)0;
        VESK_CHECK(carry || *zero_after); // D >= M - B
    }
    vesk_dealloc(w);
    return sign;
}

// remainder_sign_wrapped's answer from the remainder formed in full.
static int remainder_sign_full(const bigfloat_t *q, const bigfloat_t *A, const bigfloat_t *B,
                               bool *zero_after) {
    bigfloat_t rem;
    bigfloat_init(&rem);
    bigfloat_mul(&rem, q, B, PREC_INF, RND_N);
    bigfloat_apply_aliased(&rem, A, &rem, PREC_INF, RND_N, bigfloat_sub);
    const int sign = rem.limb_count == 0 ? 0 : rem.sign ? -1 : 1;
    if (sign < 0) {
        bigfloat_apply_aliased(&rem, &rem, B, PREC_INF, RND_Z, bigfloat_add);
        *zero_after = rem.limb_count == 0;
    }
    bigfloat_free(&rem);
    return sign;
}

// The exact integer quotient of A = a's mantissa * 2^(64 (n + nb - na)) by B = b's mantissa,
// from a faithful quotient corrected by its remainder; a nonzero remainder becomes a sticky
// bit below the m limbs that the rounding needs.
static int div_exact_large(bigfloat_t *r, const bigfloat_t *a, const bigfloat_t *b, uint64_t n,
                           uint64_t m, uint64_t prec, uint32_t flags, int s) {
    const uint64_t nb = b->limb_count;
    const bigfloat_t A = borrowed_at(a, (int64_t)(64 * (n + nb)));
    const bigfloat_t B = borrowed_at(b, (int64_t)(64 * nb));
    const uint64_t q_prec = 64 * n + 1 > 2 ? 64 * n + 1 : 2;
    bigfloat_apply_aliased(r, &A, &B, q_prec, RND_F, bigfloat_div);
    bigfloat_trunc(r); // floor(A / B) or one more, as the faithful quotient's ulp is at most 1

    bool zero_after = false;
    int sign = remainder_sign_wrapped(r, a->limbs, a->limb_count, n + nb - a->limb_count,
                                      b->limbs, nb, &zero_after);
    if (sign == 2) sign = remainder_sign_full(r, &A, &B, &zero_after);
    if (sign < 0) bigfloat_add_si(r, r, -1, PREC_INF, RND_Z);
    if (sign > 0 || (sign < 0 && !zero_after)) {
        const uint64_t k = r->limb_count;
        if (k < m) {
            bigfloat_resize(r, m);
            copy(r->limbs + (m - k), r->limbs, k);
            zero(r->limbs, m - k);
        }
        r->limbs[0] |= 1;
    }

    r->exponent += a->exponent - b->exponent - (int64_t)(64 * n);
    r->sign = s;
    return bigfloat_round(r, (int64_t)prec, flags, r->limb_count);
}

// Whether x, a quotient of at most prec bits with its final exponent, is 2^(e_min - 1) or
// 2^e_max, or the prec-bit number just below one of them. A faithful quotient anywhere else
// lies on the same side of both range ends as the exact quotient and rounds with the same
// underflow and overflow status; beside an end it may be the neighbour across it.
static bool beside_range_end(const bigfloat_t *x, uint64_t prec, uint32_t flags) {
    const int64_t emax = flags_emax(flags), emin = 3 - emax, e = x->exponent;
    const uint64_t n = x->limb_count;
    if ((e == emin || e == emax + 1) && n == 1 && x->limbs[0] == (limb_t)1 << 63) return true;
    if (e != emin - 1 && e != emax) return false;
    if (n != (prec + 63) / 64 || x->limbs[0] != ~(limb_t)0 << ((64 - prec % 64) % 64))
        return false;
    for (uint64_t i = 1; i < n; i++)
        if (x->limbs[i] != ~(limb_t)0) return false;
    return true;
}

// Faithful quotient as dividend times reciprocal. Both mantissas are taken at exponent 0 and the
// true exponent, with the caller's exponent range, applied by a final rounding, so that 1/b
// need not be representable when a/b is. Beside an end of the range the status must be the
// exact quotient's, which the exact method gives.
static int div_recip_product(bigfloat_t *r, const bigfloat_t *a, const bigfloat_t *b, uint64_t n,
                             uint64_t m, uint64_t prec, uint32_t flags, int s) {
    const bigfloat_t a0 = borrowed_at(a, 0), b0 = borrowed_at(b, 0);
    bigfloat_t x;
    bigfloat_init(&x);
    bigfloat_recip(&x, &b0, prec + 3);
    bigfloat_mul(r, &a0, &x, prec, RND_F);
    bigfloat_free(&x);
    r->exponent += a->exponent - b->exponent;
    r->sign = s;
    if (beside_range_end(r, prec, flags)) return div_exact_large(r, a, b, n, m, prec, flags, s);
    return bigfloat_round(r, (int64_t)prec, flags, r->limb_count);
}

// Results of NaN, infinite and zero operands.
static int div_special(bigfloat_t *r, const bigfloat_t *a, const bigfloat_t *b, int s) {
    if (a->exponent == EXP_NAN || b->exponent == EXP_NAN) {
        bigfloat_set_nan(r);
        return 0;
    }
    if (a->exponent == EXP_INF) {
        if (b->exponent == EXP_INF) {
            bigfloat_set_nan(r);
            return ST_INVALID_OP;
        }
        bigfloat_set_inf(r, s);
        return 0;
    }
    if (b->exponent == EXP_INF) {
        bigfloat_set_zero(r, s);
        return 0;
    }
    if (a->limb_count == 0) {
        if (b->limb_count == 0) {
            bigfloat_set_nan(r);
            return ST_INVALID_OP;
        }
        bigfloat_set_zero(r, s);
        return 0;
    }
    bigfloat_set_inf(r, s);
    return ST_DIVIDE_ZERO;
}

// a / b into an r distinct from both.
static int div_unaliased(bigfloat_t *r, const bigfloat_t *a, const bigfloat_t *b, uint64_t prec,
                         uint32_t flags) {
    const int s = a->sign ^ b->sign;
    if (a->limb_count == 0 || b->limb_count == 0) return div_special(r, a, b, s);

    const uint64_t m = (prec + 65) / 64; // limbs for prec + 2 bits
    const uint64_t n = a->limb_count > m ? a->limb_count : m;
    if (n < DIV_NEWTON_MIN_LIMBS || b->limb_count <= DIV_NEWTON_MIN_LIMBS)
        return div_long(r, a, b, n, prec, flags, s);
    if ((flags & RND_MASK) == RND_F) return div_recip_product(r, a, b, n, m, prec, flags, s);
    return div_exact_large(r, a, b, n, m, prec, flags, s);
}

// A rounding mode or precision outside the contract of bigfloat_div: stops the process.
[[noreturn, gnu::noinline, gnu::cold]] static void div_bad_arguments(uint32_t flags,
                                                                    uint64_t prec) {
    vesk_check_flags("bigfloat_div", flags); // stops for a mode of 6 or 7
    vesk_finite_prec_failed("bigfloat_div", prec);
}

// a / b into a temporary that then takes r's place, for an r that is a or b.
[[gnu::noinline]] static int div_aliased(bigfloat_t *r, const bigfloat_t *a, const bigfloat_t *b,
                                         uint64_t prec, uint32_t flags) {
    bigfloat_t t;
    bigfloat_init(&t);
    const int status = div_unaliased(&t, a, b, prec, flags);
    vesk_dealloc(r->limbs);
    *r = t;
    return status;
}

int bigfloat_div(bigfloat_t *r, const bigfloat_t *a, const bigfloat_t *b, uint64_t prec,
                 uint32_t flags) {
    if ((flags & RND_MASK) > RND_F || prec - 1 >= (uint64_t)PREC_INF - 1)
        div_bad_arguments(flags, prec);
    if (r == a || r == b) return div_aliased(r, a, b, prec, flags);
    return div_unaliased(r, a, b, prec, flags);
}

// One limb whose top prec bits (1 <= prec <= 64) are those of x.
static inline limb_t keep_top_bits(limb_t x, uint64_t prec) {
    return prec >= 64 ? x : x & (~(limb_t)0 << (64 - (prec ? prec : 1)));
}

void vesk::recip_newton(bigfloat_t *r, const bigfloat_t *a, uint64_t prec) {
    if (prec <= RECIP_BASE_PREC) {
        // floor(2^126 / d) lies in [2^62, 2^63]: doubled it fills a limb, except at d = 2^63.
        limb_t rem;
        const limb_t q = udiv_128((limb_t)1 << 62, 0, a->limbs[a->limb_count - 1], &rem);
        if (r->limb_count != 1) bigfloat_resize(r, 1);
        r->sign = a->sign;
        if (q == (limb_t)1 << 63) {
            r->limbs[0] = q;
            r->exponent = 2 - a->exponent;
        } else {
            r->limbs[0] = keep_top_bits(2 * q, prec);
            r->exponent = 1 - a->exponent;
        }
        return;
    }
    // x + x (1 - a x) doubles the correct bits of x; 8 guard bits absorb the faithful steps.
    recip_newton(r, a, prec / 2 + 8);
    const uint64_t wp = prec + 8;
    bigfloat_t t;
    bigfloat_init(&t);
    // x is faithful at prec / 2 + 8 bits: |a x - 1| < 2^(-prec/2 - 8 + 2).
    if (!near_power_product(&t, a, r, 1, 0, wp, prec / 2 + 8 - 2))
        bigfloat_mul(&t, a, r, wp, RND_F);
    newton_update(r, &t, wp, prec, 0);
    bigfloat_free(&t);
}

void vesk::newton_update(bigfloat_t *x, bigfloat_t *t, uint64_t wp, uint64_t prec,
                         unsigned halvings) {
    t->sign ^= 1;
    bigfloat_add_si(t, t, 1, wp, RND_F);
    bigfloat_mul(t, t, x, wp, RND_F);
    if (t->limb_count != 0) t->exponent -= halvings; // a zero stays a zero
    bigfloat_apply_aliased(x, x, t, prec, RND_F, bigfloat_add);
}

// 1/a for a finite nonzero a into an r distinct from a.
static void recip_finite(bigfloat_t *r, const bigfloat_t *a, uint64_t prec) {
    // The recursion runs at exponent 0, so that no intermediate leaves the exponent range; a
    // reciprocal that falls outside it becomes zero or infinity.
    bigfloat_t a0 = borrowed_at(a, 0);
    a0.sign = a->sign;
    recip_newton(r, &a0, prec);
    r->exponent -= a->exponent;
    if (r->exponent > flags_emax(RND_N) || r->exponent < flags_emin(RND_N))
        bigfloat_round(r, (int64_t)prec, RND_N, r->limb_count);
}

void bigfloat_recip(bigfloat_t *r, const bigfloat_t *a, uint64_t prec) {
    vesk_check_finite_prec("bigfloat_recip", prec);
    if (a->limb_count == 0) {
        if (a->exponent == EXP_NAN)
            bigfloat_set_nan(r);
        else if (a->exponent == EXP_INF)
            bigfloat_set_zero(r, a->sign);
        else
            bigfloat_set_inf(r, a->sign);
        return;
    }
    if (r != a) {
        recip_finite(r, a, prec);
        return;
    }
    bigfloat_t t; // every Newton level reads a's limbs
    bigfloat_init(&t);
    recip_finite(&t, a, prec);
    vesk_dealloc(r->limbs);
    *r = t;
}
