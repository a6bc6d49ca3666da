// Radix conversion: a finite bigfloat_t becomes the integer of its first n digits in a radix
// from 2 to 36 (truncated, never rounded) and the count of digits before the radix point; an
// integer becomes its digits in base limb_radix (a power of the radix below 2^64) by recursive
// division with cached powers and reciprocals. Working precisions are estimated from
// log2(radix) and then proved sufficient by a rounding test, so the digits are exact. The
// scaling runs on the mantissa at exponent 0 with the binary exponent carried apart, so every
// finite record converts, from the largest numbers to the smallest subnormals. The faster way
// to the same digits: the fraction |a| / radix^E split into its digits by products alone (a
// scaled remainder tree), which declines the rare values it cannot decide.
#include "base/pool.h"
#include "mpn/mpn.h"
#include "mpn/residue.h"
#include "vesk_internal.h"

using namespace vesk;

// log2(radix) * 2^61 rounded to nearest, index radix - 2.
const uint64_t vesk::radix_log2_table[35] = {
    0x2000000000000000, 0x32b803473f7ad0f4, 0x4000000000000000, 0x4a4d3c25e68dc57f,
    0x52b803473f7ad0f4, 0x59d5d9fd5010b366, 0x6000000000000000, 0x6570068e7ef5a1e8,
    0x6a4d3c25e68dc57f, 0x6eb3a9f01975077f, 0x72b803473f7ad0f4, 0x766a008e4788cbcd,
    0x79d5d9fd5010b366, 0x7d053f6d26089673, 0x8000000000000000, 0x82cc7edf592262d0,
    0x8570068e7ef5a1e8, 0x87ef05ae409a0289, 0x8a4d3c25e68dc57f, 0x8c8ddd448f8b845a,
    0x8eb3a9f01975077f, 0x90c10500d63aa659, 0x92b803473f7ad0f4, 0x949a784bcd1b8afe,
    0x966a008e4788cbcd, 0x982809d5be7072dc, 0x99d5d9fd5010b366, 0x9b74948f5532da4b,
    0x9d053f6d26089673, 0x9e88c6b3626a72aa, 0xa000000000000000, 0xa16bad3758efd873,
    0xa2cc7edf592262d0, 0xa4231623369e78e6, 0xa570068e7ef5a1e8,
};

// 2^95 / log2(radix) rounded to nearest as three 32-bit words, most significant first.
const uint32_t vesk::radix_inv_log2_table[35][3] = {
    {0x80000000, 0x00000000, 0x00000000}, {0x50c24e60, 0xd4d4f4a7, 0x021f57bc},
    {0x40000000, 0x00000000, 0x00000000}, {0x372068d2, 0x0a1ee5ca, 0x19ea911b},
    {0x3184648d, 0xb8153e7a, 0x7fc2d2e1}, {0x2d983275, 0x9d5369c4, 0x4dec1661},
    {0x2aaaaaaa, 0xaaaaaaaa, 0xaaaaaaab}, {0x28612730, 0x6a6a7a53, 0x810fabde},
    {0x268826a1, 0x3ef3fde6, 0x23e2566b}, {0x25001383, 0xbac8a744, 0x385a3349},
    {0x23b46706, 0x82c0c709, 0x3f891718}, {0x229729f1, 0xb2c83ded, 0x15fba800},
    {0x219e7ffd, 0xa5ad572a, 0xe169744b}, {0x20c33b88, 0xda7c29aa, 0x9bddee52},
    {0x20000000, 0x00000000, 0x00000000}, {0x1f50b57e, 0xac5884b3, 0x70e28eee},
    {0x1eb22cc6, 0x8aa6e26f, 0x06d1a2a2}, {0x1e21e118, 0x0c5daab1, 0x81b4f4bf},
    {0x1d9dcd21, 0x439834e3, 0x81667575}, {0x1d244c78, 0x367a0d64, 0xc8204d6d},
    {0x1cb40589, 0xac173e0c, 0x3b7b16ba}, {0x1c4bd95b, 0xa8d72b0d, 0x5879f25a},
    {0x1bead768, 0x98f8ce4c, 0x66cc2858}, {0x1b903469, 0x050f72e5, 0x0cf5488e},
    {0x1b3b433f, 0x2eb06f14, 0x8c89719c}, {0x1aeb6f75, 0x9c46fc37, 0xab5fc7e9},
    {0x1aa038eb, 0x0e3bfd17, 0x1bd62080}, {0x1a593062, 0xb38d8c56, 0x7998ab45},
    {0x1a15f4c3, 0x2b95a2e6, 0x46aed6a0}, {0x19d630dc, 0xcc7ddef9, 0x5aadd61b},
    {0x19999999, 0x99999999, 0x9999999a}, {0x195fec80, 0x8a609430, 0xe1106014},
    {0x1928ee7b, 0x0b4f22f9, 0x5f69791d}, {0x18f46acf, 0x8c06e318, 0x4d2aeb2c},
    {0x18c23246, 0xdc0a9f3d, 0x3fe16970},
};

// Guard bits of the first attempt of bigfloat_to_radix_int; each failed rounding test adds
// half as many again.
static const uint64_t RADIX_GUARD_BITS = 16;

int64_t vesk::log2_radix_scale(int64_t a, int radix, bool is_inv, bool is_ceil) {
    bool negative = a < 0;
    uint64_t m = negative ? 0 - (uint64_t)a : (uint64_t)a;
    if (negative) is_ceil = !is_ceil;
    uint64_t r;
    if ((radix & (radix - 1)) == 0) {
        uint64_t k = (uint64_t)limb_ctz((limb_t)radix);
        if (!is_inv) r = m * k;
        else r = is_ceil ? (m + k - 1) / k : m / k;
    } else {
        if (!is_inv) {
            r = (uint64_t)(((u128)m * radix_log2_table[radix - 2]) >> 61);
        } else {
            const uint32_t *w = radix_inv_log2_table[radix - 2];
            uint64_t w_lo = ((uint64_t)w[1] << 32) | w[2];
            // m * W = (m * w_hi) * 2^64 + m * w_lo: sum the parts above bit 64, then shift.
            u128 above_64 = (u128)m * w[0] + (uint64_t)(((u128)m * w_lo) >> 64);
            r = (uint64_t)(above_64 >> 31);
        }
        if (is_ceil) r += 1;
    }
    return negative ? -(int64_t)r : (int64_t)r;
}

limb_t vesk::mant_window64(const bigfloat_t *a, int64_t pos) {
    return window64(a->limbs, a->limb_count, pos);
}

int bigfloat_pow_ui(bigfloat_t *r, uint64_t a, uint64_t b, uint64_t prec, uint32_t flags) {
    vesk_check_flags("bigfloat_pow_ui", flags);
    vesk_check_prec("bigfloat_pow_ui", prec);
    if (b == 0) {
        bigfloat_set_ui(r, 1);
        return 0;
    }
    bigfloat_t base;
    bigfloat_init(&base);
    bigfloat_set_ui(&base, a);
    bigfloat_set(r, &base);
    int status = 0;
    for (int i = 62 - limb_clz(b); i >= 0; i--) {
        status |= bigfloat_mul(r, r, r, prec, flags);
        if ((b >> i) & 1) status |= bigfloat_mul(r, r, &base, prec, flags);
    }
    bigfloat_free(&base);
    return status;
}

// Whether every bit of x at positions lo..hi (counted from the top, the leading bit being 1)
// equals bit; positions outside the mantissa read as 0.
static bool bits_all_equal(const bigfloat_t *x, int64_t lo, int64_t hi, int bit) {
    int64_t total = 64 * (int64_t)x->limb_count;
    if (bit && (lo < 1 || hi > total)) return false;
    if (lo < 1) lo = 1;
    if (hi > total) hi = total;
    if (lo > hi) return true;
    // As positions from the bottom of the mantissa: pos_lo..pos_hi.
    int64_t pos_lo = total - hi, pos_hi = total - lo;
    limb_t want = bit ? ~(limb_t)0 : 0;
    for (int64_t j = pos_hi >> 6; j >= pos_lo >> 6; j--) {
        limb_t mask = ~(limb_t)0;
        if (j == pos_hi >> 6 && (pos_hi & 63) != 63) mask &= ((limb_t)1 << ((pos_hi & 63) + 1)) - 1;
        if (j == pos_lo >> 6) mask &= ~(limb_t)0 << (pos_lo & 63);
        if ((x->limbs[j] ^ want) & mask) return false;
    }
    return true;
}

int bigfloat_round_is_decided(const bigfloat_t *x, int64_t prec, uint32_t rnd_mode, int64_t k) {
    if (k <= prec + 1) return 0;
    int b = 0;
    int64_t total = 64 * (int64_t)x->limb_count;
    int64_t i = prec + 1;
    if (i >= 1 && i <= total) {
        int64_t pos = total - i;
        b = (int)((x->limbs[pos >> 6] >> (pos & 63)) & 1);
    }
    if (rnd_mode == RND_N || rnd_mode == RND_NA) b = !b;
    return bits_all_equal(x, prec + 2, k, b) ? 0 : 1;
}

// r * 2^(*shift) = a^b, with r at exponent 0: the multiplications of bigfloat_pow_ui (to
// nearest, prec bits), each run on operands at exponent 0 with the binary exponent moved into
// *shift, so that no intermediate leaves the exponent range however large a^b or 1/a^b is.
// Rounding is relative, so r's mantissa and the status are those of bigfloat_pow_ui wherever
// its result stays in range. a >= 1.
static int pow_ui_unbounded(bigfloat_t *r, __int128 *shift, uint64_t a, uint64_t b,
                            uint64_t prec) {
    bigfloat_t base;
    bigfloat_init(&base);
    bigfloat_set_ui(&base, b == 0 ? 1 : a);
    const int64_t base_shift = base.exponent;
    base.exponent = 0;
    bigfloat_set(r, &base);
    __int128 s = base_shift;
    int status = 0;
    if (b != 0) {
        for (int i = 62 - limb_clz(b); i >= 0; i--) {
            status |= bigfloat_mul(r, r, r, prec, RND_N);
            s = 2 * s + r->exponent;
            r->exponent = 0;
            if ((b >> i) & 1) {
                status |= bigfloat_mul(r, r, &base, prec, RND_N);
                s += base_shift + r->exponent;
                r->exponent = 0;
            }
        }
    }
    bigfloat_free(&base);
    *shift = s;
    return status;
}

// Number of bits that the powering and the final product or quotient may lose for a scale
// of radix^|e|.
static uint64_t scale_loss_bits(uint64_t abs_e) {
    if (abs_e <= 1) return 1;
    uint64_t ceil_log2 = 64 - (uint64_t)limb_clz(abs_e - 1);
    return 2 * ceil_log2 + 1;
}

// R = a * 2^(b e) truncated toward zero, exactly: a's exponent moves, and only the limbs that
// hold integer bits are copied.
static void shifted_integer(bigfloat_t *R, const bigfloat_t *a, unsigned b, int64_t e) {
    const __int128 exponent = (__int128)a->exponent + (__int128)b * e;
    if (exponent <= 0) {
        bigfloat_set_zero(R, a->sign);
        return;
    }
    VESK_CHECK(exponent <= flags_emax(RND_Z));
    const uint64_t integer_limbs = (uint64_t)((exponent + 63) / 64);
    const uint64_t keep = a->limb_count < integer_limbs ? a->limb_count : integer_limbs;
    bigfloat_resize(R, keep);
    copy(R->limbs, a->limbs + (a->limb_count - keep), keep);
    R->sign = a->sign;
    R->exponent = (int64_t)exponent;
    bigfloat_trunc(R);
}

// R = a * radix^e truncated toward zero, with precision enough to make the truncation exact.
// The scale and the product are formed at exponent 0 and a's exponent is added at the end, so
// this holds for every exponent a may have: a subnormal's, or one near e_min whose scale
// radix^e lies far above e_max, as well as one near e_max.
static void scaled_integer(bigfloat_t *R, const bigfloat_t *a, int radix, uint64_t n, int64_t e) {
    if ((radix & (radix - 1)) == 0) {
        shifted_integer(R, a, (unsigned)limb_ctz((limb_t)radix), e);
        return;
    }
    const bigfloat_t a0 = borrowed_at(a, 0);
    uint64_t abs_e = e < 0 ? 0 - (uint64_t)e : (uint64_t)e;
    uint64_t prec0 = (uint64_t)log2_radix_scale((int64_t)n, radix, false, true);
    uint64_t extra = scale_loss_bits(abs_e);
    for (uint64_t c = RADIX_GUARD_BITS;; c += c / 2) {
        uint64_t p = prec0 + c + extra;
        __int128 shift = 0;
        int status = pow_ui_unbounded(R, &shift, (uint64_t)radix, abs_e, p);
        if (e < 0) status |= bigfloat_apply_aliased(R, &a0, R, p, RND_N, bigfloat_div);
        else status |= bigfloat_mul(R, R, &a0, p, RND_N);
        // Both operands at exponent 0: the product or quotient lies near 1.
        VESK_CHECK(!bigfloat_is_special(R));
        const __int128 exponent = (__int128)R->exponent + a->exponent + (e < 0 ? -shift : shift);
        // A value of about n digits, whatever a's exponent was.
        VESK_CHECK(exponent <= flags_emax(RND_N) && exponent >= flags_emin(RND_N));
        R->exponent = (int64_t)exponent;
        if (!(status & ST_INEXACT)) break;
        if (bigfloat_round_is_decided(R, R->exponent, RND_Z, (int64_t)(prec0 + c))) break;
    }
    R->sign = a->sign;
    bigfloat_trunc(R);
}

// Whether the nonnegative R is below the positive T.
static bool magnitude_below(const bigfloat_t *R, const bigfloat_t *T) {
    if (R->exponent != T->exponent) return R->exponent < T->exponent;
    return bigfloat_cmp_mant(R, T) < 0;
}

// Whether the integer |R| is below limit / radix, for limit = radix^n: |R| has fewer than n
// digits. Bit lengths decide all but a band of two exponents, where |R| * radix is formed
// (and decide everything when limit / radix is a power of two).
static bool below_limit_over_radix(const bigfloat_t *R, int radix, const bigfloat_t *limit) {
    if (R->limb_count == 0) return true;
    const int64_t f = 63 - limb_clz((limb_t)radix); // 2^f <= radix < 2^(f + 1)
    if ((radix & (radix - 1)) == 0) return R->exponent < limit->exponent - f;
    if (R->exponent > limit->exponent - f) return false;     // |R| >= 2^(L-f) > limit / radix
    if (R->exponent <= limit->exponent - f - 2) return true; // |R| < 2^(L-f-2) < limit / radix
    bigfloat_t T;
    bigfloat_init(&T);
    bigfloat_mul_ui(&T, R, (uint64_t)radix, PREC_INF, RND_Z);
    const bool below = magnitude_below(&T, limit);
    bigfloat_free(&T);
    return below;
}

void bigfloat_to_radix_int(bigfloat_t *R, int64_t *E, const bigfloat_t *a, int radix,
                           uint64_t n) {
    vesk_check_radix("bigfloat_to_radix_int", radix);
    if (n == 0) vesk_arg_failed("bigfloat_to_radix_int", "n 0 must be at least 1");
    if (R == a) vesk_arg_failed("bigfloat_to_radix_int", "R must be distinct from a");
    if (a->limb_count == 0) {
        *E = 0;
        bigfloat_set(R, a);
        return;
    }
    // The true digit count or one off either way (exact for a power-of-two radix): near the
    // ends of the exponent range the estimate of (exponent - 1) / log2(radix) can fall on the
    // far side of an integer. A scaled integer of n + 1 digits raises it, one of n - 1 digits
    // lowers it; the truncations are exact, so the test never errs and the loop ends.
    int64_t digits = log2_radix_scale(a->exponent - 1, radix, true, false) + 1;
    bigfloat_t limit;
    bigfloat_init(&limit);
    bigfloat_pow_ui(&limit, (uint64_t)radix, n, PREC_INF, RND_Z);
    for (;;) {
        scaled_integer(R, a, radix, n, (int64_t)n - digits);
        if (!magnitude_below(R, &limit)) digits++;                   // n + 1 digits
        else if (below_limit_over_radix(R, radix, &limit)) digits--; // n - 1 digits
        else break;
    }
    bigfloat_free(&limit);
    *E = digits;
}

// ---- Integer to base-limb_radix digits ------------------------------------------------------

// Position of the units bit of a nonzero integer record (negative when the integer ends in
// zero bits that are not stored).
static int64_t units_bit(const bigfloat_t *a) {
    return 64 * (int64_t)a->limb_count - a->exponent;
}

// Q = floor(a / P), Rm = a mod P, from the reciprocal Pinv and the quotient's bit count.
static void divmod_by_power(bigfloat_t *Q, bigfloat_t *Rm, const bigfloat_t *a,
                            const bigfloat_t *P, const bigfloat_t *Pinv, uint64_t q_bits) {
    // A faithful estimate reads only the top q_bits of a and Pinv instead of all of a; it is
    // within a few units of the quotient like a correctly rounded one, and the exact
    // remainder below settles it either way.
    bigfloat_mul(Q, a, Pinv, q_bits, RND_F);
    bigfloat_trunc(Q);
    bigfloat_mul(Rm, Q, P, PREC_INF, RND_Z);
    bigfloat_apply_aliased(Rm, a, Rm, PREC_INF, RND_Z, bigfloat_sub);
    // The estimate is off by a few units at most; the exact remainder settles it.
    int64_t d = 0;
    while (Rm->sign && Rm->limb_count != 0) {
        bigfloat_apply_aliased(Rm, Rm, P, PREC_INF, RND_Z, bigfloat_add);
        d--;
    }
    while (Rm->limb_count != 0 && !magnitude_below(Rm, P)) {
        bigfloat_apply_aliased(Rm, Rm, P, PREC_INF, RND_Z, bigfloat_sub);
        d++;
    }
    if (d != 0) bigfloat_add_si(Q, Q, d, PREC_INF, RND_Z);
}

void vesk::to_radix_limbs(bigfloat_t *cache, limb_t *out, const bigfloat_t *a, uint64_t n,
                    uint64_t level, uint64_t n_top, limb_t limb_radix, uint64_t limb_radix_bits) {
    VESK_CHECK(n >= 1);
    if (a->limb_count == 0) {
        zero(out, n);
        return;
    }
    if (n == 1) {
        out[0] = mant_window64(a, units_bit(a));
        return;
    }
    if (n == 2) {
        int64_t u = units_bit(a);
        u128 x = ((u128)mant_window64(a, u + 64) << 64) | mant_window64(a, u);
        out[0] = (limb_t)(x % limb_radix);
        out[1] = (limb_t)(x / limb_radix);
        return;
    }
    // n_low depends only on the level, so every call of a level divides by one cached power.
    uint64_t n_low = ((n_top >> level) + 1) / 2;
    uint64_t n_high = n - n_low;
    bigfloat_t *P = &cache[2 * level];
    bigfloat_t *Pinv = &cache[2 * level + 1];
    if (P->limb_count == 0) {
        bigfloat_pow_ui(P, limb_radix, n_low, PREC_INF, RND_Z);
        bigfloat_recip(Pinv, P, limb_radix_bits * (n_low + 1) + 2);
    }
    bigfloat_t Q, Rm;
    bigfloat_init(&Q);
    bigfloat_init(&Rm);
    divmod_by_power(&Q, &Rm, a, P, Pinv, limb_radix_bits * n_high);
    to_radix_limbs(cache, out + n_low, &Q, n_high, level + 1, n_top, limb_radix, limb_radix_bits);
    bigfloat_free(&Q); // before the low half, which lowers the peak of a deep recursion
    to_radix_limbs(cache, out, &Rm, n_low, level + 1, n_top, limb_radix, limb_radix_bits);
    bigfloat_free(&Rm);
}

// ---- Fraction to base-limb_radix digits: a scaled remainder tree ----------------------------
//
// The digits of y = |a| / radix^E in [1/radix, 1) come from products alone: a part of the
// digits held as a fraction z splits into floor(z B^h) (the high part, read from z itself)
// and frac(z B^h) (the low part), B = radix^k. Every fraction is truncated to its digit limbs
// and two guard limbs; the errors and the test that makes the digits exact are in
// docs/algorithms.md.

// Guard limbs below the digit limbs of every fraction.
static const uint64_t FRACTION_GUARD_LIMBS = 2;
// Parts of at most this many digit limbs are multiplied out by B one limb at a time.
static const uint64_t FRACTION_LEAF_LIMBS = 400;
// Enough depths for any part length (each depth halves it).
static const int FRACTION_MAX_DEPTH = 64;
// With threads, a split whose high part has at least this many digit limbs runs its halves as
// pieces of the pool; below it a half's work (about a millisecond) no longer pays a hand-over.
static const uint64_t FRACTION_PARALLEL_MIN_LIMBS = 1000;

namespace {

struct fraction_tree {
    limb_t limb_radix;  // B = radix^k
    limb_t odd_radix;   // B = odd_radix * 2^two_bits
    unsigned two_bits;
    int depths;         // parts longer than FRACTION_LEAF_LIMBS split at depths 0 .. depths - 1
    int parallel_depths; // the splits at depths 0 .. parallel_depths - 1 run their halves at once
    uint64_t high[FRACTION_MAX_DEPTH];       // digit limbs of the high part at each depth
    limb_t *power[FRACTION_MAX_DEPTH];       // odd_radix^high[d]
    uint64_t power_len[FRACTION_MAX_DEPTH];
    bool checked; // the self-checks are on
};

// The limb array of a fraction: the value is limbs / 2^(64 len).
struct fraction_view {
    const limb_t *limbs;
    uint64_t len;
};

} // namespace

static limb_t *alloc_limbs(uint64_t n) { return (limb_t *)vesk_realloc(nullptr, 8 * n); }

// dst[0 .. n) = the bits of src[0 .. src_n) from position pos up (outside it: zeros).
static void extract_bits(limb_t *dst, uint64_t n, const limb_t *src, uint64_t src_n, int64_t pos) {
    const uint64_t first = pos >= 0 ? (uint64_t)(pos >> 6) : 0;
    if (pos >= 0 && (pos & 63) == 0 && first + n <= src_n) {
        copy(dst, src + first, n);
        return;
    }
    if (pos >= 0 && first + n < src_n) { // every window straddles two limbs of src
        for (uint64_t i = 0; i < n; i++)
            dst[i] = shifted_limb(src[first + i + 1], src[first + i], (unsigned)(pos & 63));
        return;
    }
    for (uint64_t i = 0; i < n; i++) dst[i] = window64(src, src_n, pos + 64 * (int64_t)i);
}

// The inverse of an odd d modulo 2^64, by Newton's iteration (each step doubles the bits
// that are right; d itself is right to 3 bits).
static limb_t inverse_mod_limb(limb_t d) {
    limb_t x = d;
    for (int i = 0; i < 5; i++) x *= 2 - d * x;
    return x;
}

// x[0 .. n) /= d in place, for an odd d that divides it (Hensel's exact division, from the
// bottom up); returns the length without top zero limbs.
static uint64_t divexact_odd_limb(limb_t *x, uint64_t n, limb_t d) {
    const limb_t inv = inverse_mod_limb(d);
    limb_t borrow = 0;
    for (uint64_t i = 0; i < n; i++) {
        const limb_t s = x[i];
        const limb_t below = s < borrow;
        const limb_t q = (s - borrow) * inv;
        x[i] = q;
        borrow = (limb_t)(((u128)q * d) >> 64) + below;
    }
    while (n > 1 && x[n - 1] == 0) n--;
    return n;
}

// odd_radix^h for the smallest split, by multiplications by one limb.
static uint64_t small_odd_power(limb_t *out, limb_t odd, uint64_t h) {
    uint64_t len = 1;
    out[0] = 1;
    for (uint64_t i = 0; i < h; i++) {
        const limb_t carry = mul_1(out, out, len, odd);
        if (carry) out[len++] = carry;
    }
    return len;
}

// out = odd^h from the half power src = odd^half, h = 2 half or 2 half - 1: a square, divided
// exactly by odd for an odd h; returns its length. out has room for h + 1 limbs
// (odd^h < B^h < 2^(64 h)).
static uint64_t odd_power_from_half(limb_t *out, const limb_t *src, uint64_t src_len, uint64_t h,
                                    uint64_t half, limb_t odd) {
    VESK_CHECK(h == 2 * half || h == 2 * half - 1);
    limb_t *sq = alloc_limbs(2 * src_len);
    mpn_mul(sq, src, src_len, src, src_len);
    uint64_t len = 2 * src_len;
    while (len > 1 && sq[len - 1] == 0) len--;
    if (h != 2 * half) len = divexact_odd_limb(sq, len, odd);
    VESK_CHECK(len <= h + 1);
    copy(out, sq, len);
    vesk_dealloc(sq);
    return len;
}

// Depths whose splits run both halves at once: a few more subtrees than threads, so that threads
// which finish early find work, and only a few, as each level running at once holds another
// set of low parts (none under one thread, which keeps the plain recursion).
static int parallel_depths_for(int threads, const fraction_tree *t) {
    if (threads <= 1) return 0;
    int levels = 1;
    while ((1 << levels) < threads) levels++;
    levels++;
    int d = 0;
    while (d < levels && d < t->depths && t->high[d] >= FRACTION_PARALLEL_MIN_LIMBS) d++;
    return d;
}

// The split lengths and the powers of the odd part of B they multiply by: each power is the
// square of the next smaller one, divided once by odd_radix when its length is odd.
static void tree_init(fraction_tree *t, int radix, uint64_t m) {
    const unsigned k = radix_digits_per_limb[radix - 2];
    t->limb_radix = 1;
    for (unsigned i = 0; i < k; i++) t->limb_radix *= (limb_t)radix;
    t->two_bits = (unsigned)limb_ctz(t->limb_radix);
    t->odd_radix = t->limb_radix >> t->two_bits;
    t->depths = 0;
    for (uint64_t s = m; s > FRACTION_LEAF_LIMBS; s = (s + 1) / 2) {
        VESK_CHECK(t->depths < FRACTION_MAX_DEPTH);
        t->high[t->depths++] = (s + 1) / 2;
    }
    for (int d = t->depths - 1; d >= 0; d--) {
        const uint64_t h = t->high[d];
        t->power[d] = alloc_limbs(h + 1);
        if (d == t->depths - 1)
            t->power_len[d] = small_odd_power(t->power[d], t->odd_radix, h);
        else
            t->power_len[d] = odd_power_from_half(t->power[d], t->power[d + 1],
                                                  t->power_len[d + 1], h, t->high[d + 1],
                                                  t->odd_radix);
    }
    t->checked = self_check_handler.load(std::memory_order_relaxed) != nullptr;
    t->parallel_depths = parallel_depths_for(pool_threads(), t);
}

static void tree_free(fraction_tree *t) {
    for (int d = 0; d < t->depths; d++) vesk_dealloc(t->power[d]);
}

// Whether a fraction's top limb leaves it too near an integer for its digits to be trusted:
// within 2^-64 of 0 or of 1.
static bool near_integer(limb_t top) { return top == 0 || top == ~(limb_t)0; }

// The self-check of the digits out[0 .. n) against the integer they must equal: the bits of
// the product p[0 .. pn) from position pos up.
static void check_integer_part(limb_t *out, uint64_t n, limb_t limb_radix, const limb_t *p,
                               uint64_t pn, int64_t pos) {
    const uint64_t len = pn - (uint64_t)(pos >> 6);
    limb_t *integer = alloc_limbs(len);
    extract_bits(integer, len, p, pn, pos);
    check_conversion(out, n, limb_radix, integer, len, 0);
    vesk_dealloc(integer);
}

// Leaf steps that share one pass over the limbs.
static const int LEAF_FUSED_STEPS = 4;

// v * B plus the carry c, whose high limb becomes the carry: one multiplication and one
// addition with carry. In C the 128-bit sums of four chains at once spill to the stack.
static inline limb_t times_limb(limb_t v, limb_t B, limb_t &c) {
    limb_t lo, hi;
    // hi is early-clobbered: mulq writes rdx before c is read.
    __asm__("mulq %[b]\n\taddq %[c], %%rax\n\tadcq $0, %%rdx"
            : "=a"(lo), "=&d"(hi)
            : "a"(v), [b] "r"(B), [c] "r"(c)
            : "cc");
    c = hi;
    return lo;
}

// Leaf steps fused in fours: step p multiplies by B the fraction that step p - 1 left, less
// its lowest limb, so it reads x[p .. len). Every limb goes through the four steps while in a
// register and the four carry chains run side by side. carry[p] ends as step p's digit limb
// and top[p] as the top limb of its fraction part; x[4 .. len) holds the last fraction.
static void fused_leaf_steps(limb_t *x, uint64_t len, limb_t B, limb_t carry[], limb_t top[]) {
    static_assert(LEAF_FUSED_STEPS == 4);
    limb_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    // Limbs 0, 1 and 2 meet only the steps that still read them.
    x[0] = times_limb(x[0], B, c0);
    x[1] = times_limb(times_limb(x[1], B, c0), B, c1);
    x[2] = times_limb(times_limb(times_limb(x[2], B, c0), B, c1), B, c2);
    // The last limb apart, so that the loop keeps no more than its carries in registers.
    for (uint64_t i = 3; i + 1 < len; i++)
        x[i] = times_limb(times_limb(times_limb(times_limb(x[i], B, c0), B, c1), B, c2), B, c3);
    const limb_t t0 = times_limb(x[len - 1], B, c0);
    const limb_t t1 = times_limb(t0, B, c1);
    const limb_t t2 = times_limb(t1, B, c2);
    const limb_t t3 = times_limb(t2, B, c3);
    x[len - 1] = t3;
    carry[0] = c0, carry[1] = c1, carry[2] = c2, carry[3] = c3;
    top[0] = t0, top[1] = t1, top[2] = t2, top[3] = t3;
}

// The s digits of the fraction z, s + 2 limbs long: each step takes the integer part of the
// fraction times B as the next digit limb, and the fraction part, less its lowest limb, goes
// on; false when one of those fraction parts lies too near an integer for its digit to be
// trusted.
static bool leaf_digits(const fraction_tree *t, limb_t *out, fraction_view z, uint64_t s,
                        bool check_here) {
    limb_t local[FRACTION_LEAF_LIMBS + FRACTION_GUARD_LIMBS];
    VESK_CHECK(s <= FRACTION_LEAF_LIMBS && z.len == s + FRACTION_GUARD_LIMBS);
    copy(local, z.limbs, z.len);
    limb_t *low = local; // the fraction is low[0 .. len)
    uint64_t len = z.len;
    uint64_t j = s; // digit limbs still to come
    for (; j >= LEAF_FUSED_STEPS; j -= LEAF_FUSED_STEPS) {
        limb_t digits[LEAF_FUSED_STEPS], top[LEAF_FUSED_STEPS];
        fused_leaf_steps(low, len, t->limb_radix, digits, top);
        for (int p = 0; p < LEAF_FUSED_STEPS; p++) {
            if (near_integer(top[p])) return false;
            out[j - 1 - p] = digits[p];
        }
        low += LEAF_FUSED_STEPS;
        len -= LEAF_FUSED_STEPS;
    }
    for (; j > 0; j--) {
        out[j - 1] = mul_1(low, low, len, t->limb_radix);
        if (near_integer(low[len - 1])) return false;
        low++;
        len--;
    }
    if (check_here && t->checked) {
        // The digits against floor(z B^s), formed by one product.
        limb_t bs[FRACTION_LEAF_LIMBS + 1];
        uint64_t bs_len = 1;
        bs[0] = 1;
        for (uint64_t i = 0; i < s; i++) {
            const limb_t carry = mul_1(bs, bs, bs_len, t->limb_radix);
            if (carry) bs[bs_len++] = carry;
        }
        limb_t *p = alloc_limbs(z.len + bs_len);
        mpn_mul(p, z.limbs, z.len, bs, bs_len);
        check_integer_part(out, s, t->limb_radix, p, z.len + bs_len, 64 * (int64_t)z.len);
        vesk_dealloc(p);
    }
    return true;
}

static bool part_digits(const fraction_tree *t, limb_t *out, fraction_view z, uint64_t s,
                        int depth, bool check_here);

namespace {

// The low part of a split: frac(z B^h) with its guard limbs, from one product, and that
// product itself while the self-check still needs it. Freed by hand: a destructor would
// make the library need the C++ runtime's unwinding.
struct low_part {
    limb_t *limbs;    // l + FRACTION_GUARD_LIMBS limbs
    limb_t *product;
    uint64_t product_len;
    int64_t point; // the bit of the product where the fraction starts
};

} // namespace

// The low part of z's split at depth, whose high part has h digit limbs; false when z B^h lies
// too near an integer for the split to be trusted.
static bool make_low_part(const fraction_tree *t, low_part *low, fraction_view z, uint64_t h,
                          uint64_t l, int depth, bool keep_product) {
    // z B^h = z * power * 2^(two_bits h): its fraction starts at bit 64 z.len - two_bits h.
    // The limbs of z wholly above that point times the power are integers: only the
    // self-check, which compares the integer part, needs them in the product.
    const int64_t point = 64 * (int64_t)z.len - (int64_t)(t->two_bits * h);
    const uint64_t used = keep_product ? z.len : (uint64_t)(point + 63) / 64;
    const limb_t *power = t->power[depth];
    const uint64_t power_len = t->power_len[depth];
    const uint64_t pn = used + power_len;
    limb_t *p = alloc_limbs(pn);
    if (used >= power_len) mpn_mul(p, z.limbs, used, power, power_len);
    else mpn_mul(p, power, power_len, z.limbs, used);
    low->product = p;
    low->product_len = pn;
    low->point = point;
    if (near_integer(window64(p, pn, point - 64))) return false;
    const uint64_t low_len = l + FRACTION_GUARD_LIMBS;
    low->limbs = alloc_limbs(low_len);
    extract_bits(low->limbs, low_len, p, pn, point - 64 * (int64_t)low_len);
    if (!keep_product) {
        vesk_dealloc(p);
        low->product = nullptr;
    }
    return true;
}

// The low part's digits into out[0 .. l), once its fraction is made; the fraction goes once
// they are done.
static bool low_digits(const fraction_tree *t, limb_t *out, low_part *low, fraction_view z,
                       uint64_t h, uint64_t l, int depth, bool check_here) {
    const bool keep_product = check_here && t->checked;
    if (!make_low_part(t, low, z, h, l, depth, keep_product)) return false;
    const fraction_view part = {low->limbs, l + FRACTION_GUARD_LIMBS};
    const bool ok = part_digits(t, out, part, l, depth + 1, check_here);
    vesk_dealloc(low->limbs);
    low->limbs = nullptr;
    return ok;
}

// The s digit limbs of the fraction z (s + 2 limbs long) into out[0 .. s), for a part at
// the given depth; false when some digit cannot be trusted. check_here: this part ends the
// chain of low parts from the root, whose high parts the self-check compares. The high part
// is z's own top limbs, so its digits need nothing of the product that makes the low part: at
// the top depths the two run as pieces of the pool, which read only z and t and write disjoint
// digits and low parts of their own.
static bool part_digits(const fraction_tree *t, limb_t *out, fraction_view z, uint64_t s,
                        int depth, bool check_here) {
    if (depth == t->depths || s <= FRACTION_LEAF_LIMBS)
        return leaf_digits(t, out, z, s, check_here);
    const uint64_t h = t->high[depth];
    if (h >= s) return part_digits(t, out, z, s, depth + 1, check_here);
    const uint64_t l = s - h, high_len = h + FRACTION_GUARD_LIMBS;
    const fraction_view high = {z.limbs + (z.len - high_len), high_len};
    low_part low = {nullptr, nullptr, 0, 0};
    bool ok;
    if (depth >= t->parallel_depths) {
        ok = low_digits(t, out, &low, z, h, l, depth, check_here) &&
             part_digits(t, out + l, high, h, depth + 1, false);
    } else {
        bool piece_ok[2] = {true, true};
        parallel_invoke(2, [&](int64_t piece) {
            if (piece == 0) piece_ok[0] = low_digits(t, out, &low, z, h, l, depth, check_here);
            else piece_ok[1] = part_digits(t, out + l, high, h, depth + 1, false);
        });
        ok = piece_ok[0] && piece_ok[1];
    }
    if (ok && low.product)
        check_integer_part(out + l, h, t->limb_radix, low.product, low.product_len, low.point);
    vesk_dealloc(low.limbs);
    vesk_dealloc(low.product);
    return ok;
}

// z[0 .. len) = y = |a| / radix^e truncated to len limbs after the point, from a value within
// 2^(-64 len - 2) of y (the bound of the powering above); returns false when y >= 1.
static bool scaled_fraction(limb_t *z, uint64_t len, const bigfloat_t *a, int radix, int64_t e) {
    const bigfloat_t a0 = borrowed_at(a, 0);
    const uint64_t abs_e = e < 0 ? 0 - (uint64_t)e : (uint64_t)e;
    const uint64_t p = 64 * len + 64 + scale_loss_bits(abs_e);
    bigfloat_t y;
    bigfloat_init(&y);
    __int128 shift = 0;
    pow_ui_unbounded(&y, &shift, (uint64_t)radix, abs_e, p);
    if (e > 0) bigfloat_apply_aliased(&y, &a0, &y, p, RND_N, bigfloat_div);
    else bigfloat_mul(&y, &y, &a0, p, RND_N);
    VESK_CHECK(!bigfloat_is_special(&y));
    const __int128 exponent = (__int128)y.exponent + a->exponent + (e > 0 ? -shift : shift);
    const bool below_one = exponent <= 0;
    if (below_one) {
        // Far below 1 (e one too high at the ends of the range) the fraction reads as 0.
        const int64_t floor_e = -64 * (int64_t)len - 64;
        const int64_t ey = exponent < floor_e ? floor_e : (int64_t)exponent;
        extract_bits(z, len, y.limbs, y.limb_count, 64 * (int64_t)(y.limb_count - len) - ey);
    }
    bigfloat_free(&y);
    return below_one;
}

// The tree and the first attempt's fraction, which are independent: two pieces of the pool.
static bool tree_and_fraction(fraction_tree *t, uint64_t m, limb_t *z, uint64_t len,
                              const bigfloat_t *a, int radix, int64_t e) {
    bool below_one = false;
    parallel_invoke(2, [&](int64_t piece) {
        if (piece == 0) tree_init(t, radix, m);
        else below_one = scaled_fraction(z, len, a, radix, e);
    });
    return below_one;
}

bool vesk::fraction_to_radix_limbs(limb_t *digits, int64_t *E, const bigfloat_t *a, int radix,
                                   uint64_t m) {
    fraction_tree t;
    const uint64_t len = m + FRACTION_GUARD_LIMBS;
    limb_t *z = alloc_limbs(len);
    // The estimate of bigfloat_to_radix_int, moved one way only: a reversal means y lies too
    // near 1 or 1/radix for its approximation to say which, and the exact path decides.
    int64_t e = log2_radix_scale(a->exponent - 1, radix, true, false) + 1;
    int step = 0;
    bool ok = false;
    for (bool first = true;; first = false) {
        const bool below_one = first ? tree_and_fraction(&t, m, z, len, a, radix, e)
                                     : scaled_fraction(z, len, a, radix, e);
        if (!below_one) { // |a| >= radix^e
            if (step < 0) break;
            step = 1;
            e++;
        } else if (!part_digits(&t, digits, {z, len}, m, 0, true)) {
            break;
        } else if (digits[m - 1] < t.limb_radix / (limb_t)radix) { // |a| < radix^(e - 1)
            if (step > 0) break;
            step = -1;
            e--;
        } else {
            ok = true;
            break;
        }
    }
    vesk_dealloc(z);
    tree_free(&t);
    *E = e;
    return ok;
}
