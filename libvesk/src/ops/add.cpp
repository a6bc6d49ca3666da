// Correctly rounded sum and difference of two numbers, the comparison of mantissas, the addition
// of a machine integer, and the wrapper that runs a two-operand operation whose result record is
// also an operand. Every result record may be either operand or both.
//
// bigfloat_addsub forms only the limbs of the exact sum that the precision needs (plus the
// cancellation the operands show), reduces everything below them to one carry and one sticky
// bit, and hands the truncated sum to bigfloat_round_raw. Its work is bounded by the precision
// and the operands' limb counts, never by the exponent difference. The sum is written into a
// record distinct from both operands, as it is resized before the operands' limbs are read; a
// result record that is an operand gets the sum formed in a temporary and takes its limbs.
#include <algorithm>

#include "base/pool.h"
#include "vesk_internal.h"

using namespace vesk;

// The exact sum is laid out in a frame of `total` limbs whose top limb is aligned with A's top
// limb; positions count limbs from the frame's bottom. B' is B shifted right by d = 64 q + sh
// bits relative to A: frame position k holds limb k - b_off of B << (64 - sh), an nb + 1 limb
// integer (its limb 0 is zero when sh = 0).
typedef struct aligned_pair_t {
    const limb_t *a;
    uint64_t na;
    int64_t a_off; // frame position of A's limb 0
    const limb_t *b;
    uint64_t nb;
    unsigned sh;
    int64_t b_off; // frame position of limb 0 of B << (64 - sh)
    int64_t total;
} aligned_pair_t;

static inline limb_t a_word(const aligned_pair_t *p, int64_t k) {
    uint64_t i = (uint64_t)(k - p->a_off);
    return k >= p->a_off && i < p->na ? p->a[i] : 0;
}

static inline limb_t b_word(const aligned_pair_t *p, int64_t k) {
    if (k < p->b_off || k > p->b_off + (int64_t)p->nb) return 0;
    uint64_t i = (uint64_t)(k - p->b_off);
    limb_t hi = i < p->nb ? p->b[i] : 0;
    limb_t lo = i > 0 ? p->b[i - 1] : 0;
    return p->sh ? (hi << (64 - p->sh)) | (lo >> p->sh) : lo;
}

static inline int leading_zeros(limb_t x) { return x ? limb_clz(x) : 64; }

// An upper bound on the leading zero bits of A - B' (A >= B', exponent difference 0 or 1), at
// most one above the true count: the words that cancel, the first differing bit, and the borrow
// run below it where A has 0 and B' has 1.
static uint64_t cancellation_count(const aligned_pair_t *p) {
    uint64_t count = 0;
    int64_t k = p->total - 1;
    while (a_word(p, k) == b_word(p, k)) {
        count += 64;
        k--;
    }
    const limb_t aw = a_word(p, k), bw = b_word(p, k);
    const int z = limb_clz(aw ^ bw);
    count += (uint64_t)z + 1;
    const int rest = 63 - z;
    if (rest > 0) {
        const limb_t a_rest = aw << (z + 1), b_rest = bw << (z + 1);
        int run = leading_zeros(a_rest);
        if (leading_zeros(~b_rest) < run) run = leading_zeros(~b_rest);
        if (run < rest) return count + (uint64_t)run;
        count += (uint64_t)rest;
    }
    for (k--;; k--) {
        const limb_t a_next = a_word(p, k), b_next = b_word(p, k);
        if (a_next == 0 && b_next == ~(limb_t)0) {
            count += 64;
            continue;
        }
        int run = leading_zeros(~b_next);
        if (a_next != 0 && leading_zeros(a_next) < run) run = leading_zeros(a_next);
        return count + (uint64_t)run;
    }
}

// One limb of A + (B' ^ mask) + carry at frame position k.
static inline limb_t sum_word(const aligned_pair_t *p, int64_t k, limb_t mask, limb_t *carry) {
    u128 t = (u128)a_word(p, k) + (b_word(p, k) ^ mask) + *carry;
    *carry = (limb_t)(t >> 64);
    return (limb_t)t;
}

// count limbs of a + ((b >> sh) ^ mask) + carry over a run of frame positions where A has
// limbs if HAS_A and B' if HAS_B (the absent operand reads as zero): b_lo[i] and b_lo[i + 1]
// make up B's window at limb i. Stores the limbs into out unless it is null; returns their or.
template <bool HAS_A, bool HAS_B>
static limb_t sum_run(const limb_t *a, const limb_t *b_lo, unsigned sh, uint64_t count,
                      limb_t *out, limb_t mask, limb_t *carry) {
    limb_t c = *carry, acc = 0;
    for (uint64_t i = 0; i < count; i++) {
        const limb_t aw = HAS_A ? a[i] : 0;
        const limb_t bw = HAS_B ? shifted_limb(b_lo[i + 1], b_lo[i], sh) : 0;
        const u128 t = (u128)aw + (bw ^ mask) + c;
        const limb_t w = (limb_t)t;
        c = (limb_t)(t >> 64);
        acc |= w;
        if (out) out[i] = w;
    }
    *carry = c;
    return acc;
}

// The stored limbs of A alone, a + mask + carry: A plus the carry, or A minus the borrow
// 1 - carry, which stops early and copies the rest.
static void sum_above_stored(const limb_t *a, uint64_t count, limb_t *out, limb_t mask,
                             limb_t *carry) {
    if (mask == 0)
        *carry = add_1(out, a, count, *carry);
    else
        *carry = 1 - sub_1(out, a, count, 1 - *carry);
}

// The limbs of the exact sum at frame positions [k0, k1), into out[0 .. k1 - k0) unless out is
// null; returns their or when out is null (the stored limbs of A alone do not take part in it).
// Plain runs go where both operands, A alone or B alone have limbs; the edges of B's window go
// limb by limb.
static limb_t sum_words(const aligned_pair_t *p, int64_t k0, int64_t k1, limb_t *out,
                        limb_t mask, limb_t *carry) {
    const int64_t a_end = p->a_off + (int64_t)p->na, b_top = p->b_off + (int64_t)p->nb;
    const int64_t both_lo = std::max(p->a_off, p->b_off + 1), both_hi = std::min(a_end, b_top);
    const int64_t above_lo = std::max(p->a_off, b_top + 1);
    const int64_t below_lo = p->b_off + 1, below_hi = std::min(p->a_off, b_top);
    limb_t acc = 0;
    for (int64_t k = k0; k < k1;) {
        limb_t *o = out ? out + (k - k0) : nullptr;
        int64_t end = k + 1;
        if (k >= both_lo && k < both_hi) {
            end = std::min(k1, both_hi);
            acc |= sum_run<true, true>(p->a + (k - p->a_off), p->b + (k - p->b_off - 1), p->sh,
                                       (uint64_t)(end - k), o, mask, carry);
        } else if (k >= above_lo && k < a_end) {
            end = std::min(k1, a_end);
            if (o)
                sum_above_stored(p->a + (k - p->a_off), (uint64_t)(end - k), o, mask, carry);
            else
                acc |= sum_run<true, false>(p->a + (k - p->a_off), nullptr, 0,
                                            (uint64_t)(end - k), nullptr, mask, carry);
        } else if (k >= below_lo && k < below_hi) {
            end = std::min(k1, below_hi);
            acc |= sum_run<false, true>(nullptr, p->b + (k - p->b_off - 1), p->sh,
                                        (uint64_t)(end - k), o, mask, carry);
        } else {
            const limb_t w = sum_word(p, k, mask, carry);
            if (o) *o = w;
            acc |= w;
        }
        k = end;
    }
    return acc;
}

// ---- A long sum in blocks on the pool ---------------------------------------------------------
// Each block forms its limbs with no carry in, all at once; the carry into each block then
// follows from those below it (a block of all ones passes a carry on, and no block both ends in
// a carry and is all ones), and adding it stops within a block unless it runs through. The
// limbs and the carry out are those of one pass.
static const int64_t SUM_BLOCK_LIMBS_MIN = 32768;
static const int64_t SUM_BLOCKS_MAX = 64;

static int64_t sum_blocks(int64_t limbs) {
    int64_t blocks = limbs / SUM_BLOCK_LIMBS_MIN;
    if (blocks > vesk::pool_threads()) blocks = vesk::pool_threads();
    return blocks < SUM_BLOCKS_MAX ? blocks : SUM_BLOCKS_MAX;
}

static bool all_ones(const limb_t *x, int64_t n) {
    for (int64_t i = 0; i < n; i++)
        if (x[i] != ~(limb_t)0) return false;
    return true;
}

// sum_words into out for frame positions [k0, k1), in blocks when long.
static void sum_words_stored(const aligned_pair_t *p, int64_t k0, int64_t k1, limb_t *out,
                             limb_t mask, limb_t *carry) {
    const int64_t blocks = sum_blocks(k1 - k0);
    if (blocks <= 1) {
        sum_words(p, k0, k1, out, mask, carry);
        return;
    }
    const auto start = [&](int64_t b) { return k0 + (k1 - k0) * b / blocks; };
    limb_t carry_out[SUM_BLOCKS_MAX];
    bool passes_carry[SUM_BLOCKS_MAX];
    vesk::parallel_invoke(blocks, [&](int64_t b) {
        const int64_t lo = start(b), hi = start(b + 1);
        limb_t c = 0;
        sum_words(p, lo, hi, out + (lo - k0), mask, &c);
        carry_out[b] = c;
        passes_carry[b] = all_ones(out + (lo - k0), hi - lo);
    });
    limb_t c = *carry;
    for (int64_t b = 0; b < blocks; b++) {
        limb_t *o = out + (start(b) - k0);
        if (c) add_1(o, o, (uint64_t)(start(b + 1) - start(b)), 1); // stops with the carry
        c = carry_out[b] | (c & (limb_t)passes_carry[b]);
    }
    *carry = c;
}

// Reduce the frame positions below `low_end` to the carry into position low_end and a sticky
// flag. A stretch where neither operand has bits repeats its first limb's value and carry (an
// addition gives zeros after it, a subtraction the same limb again), so only that limb is
// formed and the stretch is passed in one step.
static int low_part(const aligned_pair_t *p, int64_t low_end, limb_t mask, limb_t *carry) {
    // B' never reaches above A's top limb, so the only such stretch lies between the top of B'
    // and A's lowest limb.
    const int64_t gap_lo = p->b_off + (int64_t)p->nb + 1, gap_hi = std::min(p->a_off, low_end);
    if (gap_lo >= gap_hi) return sum_words(p, 0, low_end, nullptr, mask, carry) != 0;
    limb_t acc = sum_words(p, 0, gap_lo + 1, nullptr, mask, carry);
    acc |= sum_words(p, gap_hi, low_end, nullptr, mask, carry);
    return acc != 0;
}

// Zeros, infinities and NaN among the operands; A is the larger in magnitude, so when it is
// finite, B is a zero.
static int addsub_special(bigfloat_t *r, const bigfloat_t *A, const bigfloat_t *B, int s,
                          bool subtract, uint64_t prec, uint32_t flags) {
    if (A->exponent < EXP_INF) {
        bigfloat_set(r, A);
        r->sign = s;
        return bigfloat_round_raw(r, prec, flags);
    }
    if (A->exponent == EXP_NAN) {
        bigfloat_set_nan(r);
        return 0;
    }
    if (subtract && B->exponent == EXP_INF) {
        bigfloat_set_nan(r);
        return ST_INVALID_OP;
    }
    bigfloat_set_inf(r, s);
    return 0;
}

// The sum into a record r distinct from a and b.
static int addsub_distinct(bigfloat_t *r, const bigfloat_t *a, const bigfloat_t *b,
                           uint64_t prec, uint32_t flags, int b_neg) {
    const int sa = a->sign, sb = b->sign ^ (b_neg & 1);
    const bool subtract = sa != sb;
    const bigfloat_t *A = a, *B = b;
    int s = sa;
    if (a->exponent < b->exponent) {
        A = b, B = a, s = sb;
    } else if (a->exponent == b->exponent) {
        int c = bigfloat_cmp_mant(a, b);
        if (c < 0) {
            A = b, B = a, s = sb;
        } else if (c == 0 && subtract && a->exponent < EXP_INF) {
            bigfloat_set_zero(r, (flags & RND_MASK) == RND_D);
            return 0;
        }
    }
    if (A->limb_count == 0 || B->limb_count == 0)
        return addsub_special(r, A, B, s, subtract, prec, flags);

    // In unsigned arithmetic: a deep subnormal below a large number differs by more than INT64_MAX.
    const uint64_t d = (uint64_t)A->exponent - (uint64_t)B->exponent;
    const uint64_t na = A->limb_count, nb = B->limb_count;
    const uint64_t q = d / 64;
    const unsigned sh = (unsigned)(d % 64);
    const uint64_t total_b = nb + q + (sh ? 1 : 0);
    const uint64_t total = na > total_b ? na : total_b;
    aligned_pair_t p = {A->limbs, na, (int64_t)(total - na), B->limbs, nb, sh,
                        (int64_t)(total - nb - q - 1), (int64_t)total};

    uint64_t extra = 0;
    if (subtract) extra = d >= 2 ? 1 : cancellation_count(&p);
    const uint64_t want = (prec + 65 + extra) / 64;
    const uint64_t len = want < total ? want : total;
    const int64_t low_end = (int64_t)(total - len);

    r->sign = s;
    r->exponent = A->exponent;
    if (r->limb_count != len) bigfloat_resize(r, len);

    const limb_t mask = subtract ? ~(limb_t)0 : 0;
    limb_t carry = subtract ? 1 : 0;
    const int sticky = low_end > 0 ? low_part(&p, low_end, mask, &carry) : 0;
    limb_t *out = r->limbs;
    sum_words_stored(&p, low_end, (int64_t)total, out, mask, &carry);
    out[0] |= (limb_t)sticky;

    if (!subtract && carry) {
        bigfloat_resize(r, len + 1);
        r->limbs[len] = 1;
        r->exponent += 64;
    }
    return bigfloat_round_raw(r, prec, flags);
}

// The sum into an r that is a or b: formed in a temporary, whose limbs r then takes over.
static __attribute__((noinline)) int addsub_aliased(bigfloat_t *r, const bigfloat_t *a,
                                                     const bigfloat_t *b, uint64_t prec,
                                                     uint32_t flags, int b_neg) {
    bigfloat_t t;
    bigfloat_init(&t);
    const int status = addsub_distinct(&t, a, b, prec, flags, b_neg);
    vesk_dealloc(r->limbs);
    *r = t;
    return status;
}

// The sum for any aliasing of r with a and b; a distinct r costs two comparisons.
static inline int addsub_any(bigfloat_t *r, const bigfloat_t *a, const bigfloat_t *b,
                             uint64_t prec, uint32_t flags, int b_neg) {
    if (r != a && r != b) return addsub_distinct(r, a, b, prec, flags, b_neg);
    return addsub_aliased(r, a, b, prec, flags, b_neg);
}

int bigfloat_addsub(bigfloat_t *r, const bigfloat_t *a, const bigfloat_t *b, uint64_t prec,
                    uint32_t flags, int b_neg) {
    vesk_check_prec_flags("bigfloat_addsub", prec, flags);
    return addsub_any(r, a, b, prec, flags, b_neg);
}

int bigfloat_add(bigfloat_t *r, const bigfloat_t *a, const bigfloat_t *b, uint64_t prec,
                 uint32_t flags) {
    vesk_check_prec_flags("bigfloat_add", prec, flags);
    return addsub_any(r, a, b, prec, flags, 0);
}

int bigfloat_sub(bigfloat_t *r, const bigfloat_t *a, const bigfloat_t *b, uint64_t prec,
                 uint32_t flags) {
    vesk_check_prec_flags("bigfloat_sub", prec, flags);
    return addsub_any(r, a, b, prec, flags, 1);
}

int bigfloat_apply_aliased(bigfloat_t *r, const bigfloat_t *a, const bigfloat_t *b,
                           uint64_t prec, uint32_t flags, bigfloat_binop_fn func) {
    if (r != a && r != b) return func(r, a, b, prec, flags);
    bigfloat_t t;
    bigfloat_init(&t);
    int status = func(&t, a, b, prec, flags);
    vesk_dealloc(r->limbs);
    *r = t;
    return status;
}

int bigfloat_add_si(bigfloat_t *r, const bigfloat_t *a, int64_t v, uint64_t prec,
                    uint32_t flags) {
    vesk_check_prec_flags("bigfloat_add_si", prec, flags);
    // v as a read-only record over one limb on the stack: exactly what bigfloat_set_ui and a
    // sign would build (0 is +0), without an allocation per call.
    const uint64_t magnitude = v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
    limb_t limb = 0;
    bigfloat_t t = {0, EXP_ZERO, 0, nullptr};
    if (magnitude != 0) {
        const int z = limb_clz(magnitude);
        limb = magnitude << z;
        t.sign = v < 0;
        t.exponent = 64 - z;
        t.limb_count = 1;
        t.limbs = &limb;
    }
    return addsub_any(r, a, &t, prec, flags, 0);
}

int bigfloat_cmp_mant(const bigfloat_t *a, const bigfloat_t *b) {
    const uint64_t na = a->limb_count, nb = b->limb_count;
    // The top limbs that both have first; below them only the longer one's limbs remain.
    if (na >= nb) {
        const int c = cmp(a->limbs + (na - nb), b->limbs, nb);
        return c != 0 || is_zero(a->limbs, na - nb) ? c : 1;
    }
    const int c = cmp(a->limbs, b->limbs + (nb - na), na);
    return c != 0 || is_zero(b->limbs, nb - na) ? c : -1;
}
