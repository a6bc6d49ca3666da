// Multiplication: the special values as a table, exact products against GMP on both sides of
// the switch to the transform product, the operand trimming of faithful rounding, the
// multiplication by a machine integer, a randomized comparison with MPFR in every mode and
// every aliasing of the result with the operands, and another across the whole exponent range
// (narrow ranges, both ends, subnormals, products next to a power of two) with the statuses.
// The randomized comparisons run long under VESK_TEST_SCALE=big (the slow entry test_mul_slow).
#include <gtest/gtest.h>

#include <cstring>

#include "oracle.h"
#include "vesk_internal.h"

namespace {

// x * 2^shift = a * b exactly, x being (for finite nonzero a and b) the product of the
// mantissas at exponent 0, so that products beyond MPFR's exponent range can be checked;
// returns shift.
int64_t exact_product(mpfr_t x, const bigfloat_t *a, const bigfloat_t *b) {
    const bool finite = a->limb_count && b->limb_count;
    Big a0, b0;
    bigfloat_set(&a0, a);
    bigfloat_set(&b0, b);
    if (finite) a0->exponent = b0->exponent = 0;
    Mp xa, xb;
    to_mpfr(xa, &a0);
    to_mpfr(xb, &b0);
    mpfr_set_prec(x, 64 * (mpfr_prec_t)(a->limb_count + b->limb_count + 1));
    EXPECT_EQ(mpfr_mul(x, xa, xb, MPFR_RNDN), 0) << "oracle: product not exact";
    return finite ? a->exponent + b->exponent : 0;
}

// Empty when r with status is a * b (finite, or one of them infinite) as the library rounds
// it under flags.
std::string check_product(const bigfloat_t *r, int status, const bigfloat_t *a,
                          const bigfloat_t *b, uint64_t prec, uint32_t flags) {
    Mp x;
    const int64_t shift = exact_product(x, a, b);
    return check_rounded(r, status, x, shift, prec, flags);
}

// ---- Special values ----------------------------------------------------------------------------

TEST(MulSpecial, Table) {
    const struct {
        const char *a, *b, *want;
        int status;
    } cases[] = {
        {"@Inf@", "-0", "@NaN@", ST_INVALID_OP},
        {"0", "-@Inf@", "@NaN@", ST_INVALID_OP},
        {"-@Inf@", "3", "-@Inf@", 0},
        {"3", "-@Inf@", "-@Inf@", 0},
        {"-@Inf@", "-@Inf@", "@Inf@", 0},
        {"-0", "5", "-0", 0},
        {"5", "-0", "-0", 0},
        {"-0", "-0", "0", 0},
        {"-7", "0", "-0", 0},
        {"@NaN@", "0", "@NaN@", 0},
        {"@Inf@", "@NaN@", "@NaN@", 0},
        {"-3", "@NaN@", "@NaN@", 0},
    };
    for (const auto &c : cases) {
        Big a = big_from_text(c.a), b = big_from_text(c.b), want = big_from_text(c.want);
        for (uint32_t mode : ALL_MODES) {
            SCOPED_TRACE(std::string(c.a) + " * " + c.b + " mode " + std::to_string(mode));
            Big r(99);
            EXPECT_EQ(bigfloat_mul(&r, &a, &b, 64, mode), c.status);
            EXPECT_TRUE(same_record(&r, &want)) << describe(&r);
            EXPECT_EQ(invariant_error(&r, 64), "");
            Big in_place = a;
            EXPECT_EQ(bigfloat_mul(&in_place, &in_place, &b, 64, mode), c.status);
            EXPECT_TRUE(same_record(&in_place, &want)) << describe(&in_place);
        }
    }
}

TEST(MulSpecial, RangeLimitsGoThroughTheRounding) {
    Big big, tiny;
    bigfloat_set_ui(&big, 3);
    big->exponent = ((int64_t)1 << 60) + 1;
    bigfloat_set_ui(&tiny, 3);
    tiny->exponent = -((int64_t)1 << 60);
    Big r;
    EXPECT_EQ(bigfloat_mul(&r, &big, &big, 64, RND_N), ST_OVERFLOW | ST_INEXACT);
    EXPECT_EQ(r->exponent, EXP_INF);
    EXPECT_EQ(bigfloat_mul(&r, &tiny, &tiny, 64, RND_N), ST_UNDERFLOW | ST_INEXACT);
    EXPECT_EQ(r->exponent, EXP_ZERO);
}

// Subnormals kept at PREC_INF sit far below e_min; the exponent sum of two of them must not
// wrap around into an overflow.
TEST(MulSpecial, DeepSubnormalsUnderflow) {
    const uint32_t flags = FLAG_SUBNORMAL;
    const int64_t deepest = flags_emin(flags) + 1 - PREC_INF; // 2^(e_min - PREC_INF)
    Big deep;
    bigfloat_set_ui(&deep, 1);
    deep->exponent = deepest;
    const struct {
        uint32_t mode;
        int64_t exponent; // EXP_ZERO, or the smallest subnormal's
    } cases[] = {{RND_N, EXP_ZERO}, {RND_Z, EXP_ZERO}, {RND_D, EXP_ZERO}, {RND_U, deepest}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        Big r;
        EXPECT_EQ(bigfloat_mul(&r, &deep, &deep, PREC_INF, flags | c.mode),
                  ST_UNDERFLOW | ST_INEXACT);
        EXPECT_EQ(r->exponent, c.exponent);
        EXPECT_EQ(r->sign, 0);
    }
}

TEST(MulUi, AgainstMpfr) {
    const uint64_t values[] = {0, 1, 2, 3, 13591409, 4270934400u, ~(uint64_t)0};
    const char *operands[] = {"1", "-0x1.fffffffffffffffffffffffffffffffp10", "0x1p-300",
                              "-12345678901234567890123456789", "-0", "@Inf@", "@NaN@"};
    for (const char *text : operands) {
        for (uint64_t v : values) {
            for (uint64_t prec : {(uint64_t)PREC_INF, (uint64_t)1, (uint64_t)60}) {
                for (uint32_t mode : ALL_MODES) {
                    SCOPED_TRACE(std::string(text) + " * " + std::to_string(v) + " prec " +
                                 std::to_string(prec) + " mode " + std::to_string(mode));
                    Big a = big_from_text(text), r, vb(v);
                    int st = bigfloat_mul_ui(&r, &a, v, prec, mode);
                    if (a->exponent == EXP_INF && v == 0) {
                        EXPECT_EQ(st, ST_INVALID_OP);
                        EXPECT_EQ(r->exponent, EXP_NAN);
                    } else {
                        EXPECT_EQ(check_product(&r, st, &a, &vb, prec, mode), "");
                    }
                    if (v == 0 && a->exponent != EXP_INF && a->exponent != EXP_NAN) {
                        EXPECT_EQ(r->exponent, EXP_ZERO);
                        EXPECT_EQ(r->sign, a->sign);
                    }
                    EXPECT_EQ(bigfloat_mul_ui(&a, &a, v, prec, mode), st);
                    EXPECT_TRUE(same_record(&a, &r));
                }
            }
        }
    }
}

// ---- Exact products ----------------------------------------------------------------------------

TEST(MulExact, MatchesGmpOnBothSidesOfTheTransformSwitch) {
    const struct {
        size_t na, nb;
        Pattern pa, pb;
    } cases[] = {
        {1, 1, Pattern::AllOnes, Pattern::AllOnes},
        {1, 1000, Pattern::Random, Pattern::Random},
        {99, 1000, Pattern::Random, Pattern::AllOnes},
        // A long operand against a short one: the transform from 60 limbs and 1000 in all.
        {59, 1000, Pattern::Random, Pattern::Random},
        {60, 939, Pattern::AllOnes, Pattern::Random},
        {60, 940, Pattern::Random, Pattern::AllOnes},
        {99, 99, Pattern::AllOnes, Pattern::AllOnes},
        {100, 100, Pattern::Random, Pattern::Random},
        {100, 100, Pattern::AllOnes, Pattern::AllOnes},
        {150, 151, Pattern::LongRuns, Pattern::Random},
        {100, 5000, Pattern::Random, Pattern::Random},
        {300, 700, Pattern::AllOnes, Pattern::Random},
        {257, 256, Pattern::SingleBit, Pattern::Random},
        {640, 640, Pattern::AllOnes, Pattern::AllOnes},
        {2000, 1200, Pattern::Random, Pattern::LongRuns},
    };
    std::mt19937_64 rng = test_rng(5);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.na) + " x " + std::to_string(c.nb) + " limbs");
        Big a = from_limbs(random_mantissa(rng, c.na, c.pa), 7, 1);
        Big b = from_limbs(random_mantissa(rng, c.nb, c.pb), -3, 0);
        Big want = gmp_product(&a, &b), r;
        EXPECT_EQ(bigfloat_mul(&r, &a, &b, PREC_INF, RND_N), 0);
        EXPECT_TRUE(same_record(&r, &want));
        Big ra = a, rb = b;
        EXPECT_EQ(bigfloat_mul(&ra, &ra, &b, PREC_INF, RND_Z), 0);
        EXPECT_TRUE(same_record(&ra, &want));
        EXPECT_EQ(bigfloat_mul(&rb, &a, &rb, PREC_INF, RND_D), 0);
        EXPECT_TRUE(same_record(&rb, &want));
        Big sq = a, sq_want = gmp_product(&a, &a);
        EXPECT_EQ(bigfloat_mul(&sq, &sq, &sq, PREC_INF, RND_U), 0);
        EXPECT_TRUE(same_record(&sq, &sq_want));
    }
}

// b = the reciprocal of a's mantissa in nb limbs, rounded down or up, with exponent eb and a
// random sign: the product of the mantissas lies within about 2^(-64 nb) of 1/2, below or above.
void near_reciprocal(bigfloat_t *b, std::mt19937_64 &rng, const bigfloat_t *a, size_t nb,
                     int64_t eb) {
    Big a0;
    bigfloat_set(&a0, a);
    a0->exponent = 0;
    a0->sign = 0;
    Mp xa, inv(64 * (mpfr_prec_t)nb);
    to_mpfr(xa, &a0);
    mpfr_ui_div(inv, 1, xa, rng() & 1 ? MPFR_RNDU : MPFR_RNDD);
    from_mpfr(b, inv);
    b->exponent = eb;
    b->sign = (int)(rng() & 1);
}

// ---- Trimming under faithful rounding ------------------------------------------------------

// The faithful product of a and b when both are cut to their `keep` top limbs: the cut product
// rounded to nearest, ties away (which is what the rounding does without a sticky bit).
Big cut_product(const bigfloat_t *a, const bigfloat_t *b, uint64_t keep, uint64_t prec) {
    auto cut = [keep](const bigfloat_t *x) {
        std::vector<limb_t> m(x->limbs, x->limbs + x->limb_count);
        if (m.size() > keep) m.erase(m.begin(), m.end() - (ptrdiff_t)keep);
        return from_limbs(m, x->exponent, x->sign);
    };
    Big ca = cut(a), cb = cut(b);
    Big exact = gmp_product(&ca, &cb);
    Mp e, rounded;
    to_mpfr(e, &exact);
    mpfr_round_mode(rounded, e, (mpfr_prec_t)prec, RND_NA);
    Big out;
    from_mpfr(&out, rounded);
    return out;
}

// Operands that a cut one limb longer than `keep` would round otherwise: a's top `keep` limbs
// lie one unit below a tie at prec bits and b's are exactly 1/2, so the cut product rounds
// down; a's and b's next limbs (all ones) lift the longer cut product above the tie.
void tie_straddling_operands(bigfloat_t *a, bigfloat_t *b, std::mt19937_64 &rng, size_t limbs,
                             uint64_t keep, uint64_t prec) {
    std::vector<limb_t> ma = random_mantissa(rng, limbs, Pattern::Random);
    std::vector<limb_t> mb = random_mantissa(rng, limbs, Pattern::Random);
    const size_t low = limbs - keep;
    const uint64_t round_bit = 64 * keep - prec - 1; // within the cut, counted from its bottom
    for (uint64_t bit = 0; bit <= round_bit; bit++) {
        limb_t &w = ma[low + bit / 64];
        const limb_t one = (limb_t)1 << (bit % 64);
        w = bit == round_bit ? w & ~one : w | one;
    }
    for (size_t i = 0; i < low; i++) ma[i] = ~(limb_t)0;
    for (size_t i = low; i < limbs; i++) mb[i] = 0;
    mb.back() = (limb_t)1 << 63;
    mb[low - 1] = ~(limb_t)0;
    Big x = from_limbs(ma, 0), y = from_limbs(mb, 0);
    bigfloat_set(a, &x);
    bigfloat_set(b, &y);
}

// 200-limb operands are cut to 99 limbs at 6333 bits (a schoolbook product) and to 100 limbs
// at 6334 bits (a transform product): the result is that of the operands cut there, and
// neither a shorter nor a longer cut gives it.
TEST(MulFaithful, OperandsAreCutToWhatThePrecisionNeeds) {
    std::mt19937_64 rng = test_rng(17);
    for (auto [prec, keep] : {std::pair<uint64_t, uint64_t>{6333, 99}, {6334, 100}, {125, 2},
                              {126, 3}}) {
        SCOPED_TRACE("prec " + std::to_string(prec));
        Big a, b, r;
        int attempts = 0;
        for (;;) {
            ASSERT_LT(++attempts, 200) << "no operands tell a shorter cut apart";
            random_record(&a, rng, 200, 0, Pattern::Random);
            random_record(&b, rng, 200, 0, Pattern::Random);
            Big fewer = cut_product(&a, &b, keep - 1, prec);
            Big want = cut_product(&a, &b, keep, prec);
            if (!same_record(&want, &fewer)) break;
        }
        Big want = cut_product(&a, &b, keep, prec);
        int st = bigfloat_mul(&r, &a, &b, prec, RND_F);
        EXPECT_TRUE(same_record(&r, &want)) << describe(&r);
        EXPECT_EQ(check_product(&r, st, &a, &b, prec, RND_F), "");
        st = bigfloat_mul(&r, &a, &b, prec, RND_N);
        EXPECT_EQ(check_product(&r, st, &a, &b, prec, RND_N), "");

        tie_straddling_operands(&a, &b, rng, 200, keep, prec);
        Big more = cut_product(&a, &b, keep + 1, prec);
        want = cut_product(&a, &b, keep, prec);
        ASSERT_FALSE(same_record(&want, &more));
        st = bigfloat_mul(&r, &a, &b, prec, RND_F);
        EXPECT_TRUE(same_record(&r, &want)) << describe(&r);
        EXPECT_EQ(check_product(&r, st, &a, &b, prec, RND_F), "");
    }
}

// A cut product can fall below a power of two that the exact product reaches. At precision 1
// with subnormals and the exact product in [2^(e_min - 1), 2^e_min), the cut one lies below
// 2^(e_min - 1), where no bit of precision is left: it still rounds to 2^(e_min - 1), and the
// status is that of the exact product, inexact without underflow. An exact product that is
// below 2^(e_min - 1) as well does underflow.
TEST(MulFaithful, CutProductBelowAPowerOfTwoReportsTheExactStatus) {
    const uint32_t flags = RND_F | FLAG_SUBNORMAL | FLAG_EXP_RANGE(58); // e_min = -5
    const limb_t TOP = (limb_t)1 << 63;
    // 2^-3 (1 + 2^-127) * 2^-3 (1 - 2^-128) = 2^-6 (1 + 2^-128 - 2^-255).
    Big a = from_limbs({1, TOP}, -2), b = from_limbs({~(limb_t)0, ~(limb_t)0}, -3);
    Big two_m6 = from_limbs({TOP}, -5), r;
    EXPECT_EQ(bigfloat_mul(&r, &a, &b, 1, flags), ST_INEXACT);
    EXPECT_TRUE(same_record(&r, &two_m6)) << describe(&r);
    Big ra = a, rb = b;
    EXPECT_EQ(bigfloat_mul(&ra, &ra, &b, 1, flags), ST_INEXACT);
    EXPECT_TRUE(same_record(&ra, &two_m6)) << describe(&ra);
    EXPECT_EQ(bigfloat_mul(&rb, &a, &rb, 1, flags), ST_INEXACT);
    EXPECT_TRUE(same_record(&rb, &two_m6)) << describe(&rb);
    // 2^-3 * 2^-3 (1 - 2^-128) is below 2^-6: an underflow.
    Big c = from_limbs({TOP}, -2);
    EXPECT_EQ(bigfloat_mul(&r, &c, &b, 1, flags), ST_UNDERFLOW | ST_INEXACT);
    EXPECT_TRUE(same_record(&r, &two_m6)) << describe(&r);
    // Without subnormals, or at precision 2, nothing was wrong and nothing changes.
    EXPECT_EQ(bigfloat_mul(&r, &a, &b, 1, flags & ~FLAG_SUBNORMAL), ST_INEXACT);
    EXPECT_EQ(bigfloat_mul(&r, &a, &b, 2, flags), ST_INEXACT);

    // Products within 2^(-64 n) of 1/2 on either side, so that telling the exact one apart
    // takes the operands' limbs down to the last: both orders, every exponent split.
    std::mt19937_64 rng = test_rng(31);
    for (size_t na : {1, 2, 3, 5, 40, 99, 100, 101, 250}) {
        for (size_t nb : {1, 2, 7, 64, 130, 300}) {
            if (na == 1 && nb == 1) continue;
            for (int rep = 0; rep < 4; rep++) {
                const uint32_t f = RND_F | FLAG_SUBNORMAL | FLAG_EXP_RANGE(rng() % 2 ? 58 : 0);
                const int64_t emin = oracle_emin(f);
                Big x, y;
                random_record(&x, rng, na, (int64_t)(rng() % 41) - 20,
                              random_pattern(rng));
                near_reciprocal(&y, rng, &x, nb, emin - x->exponent);
                Mp exact;
                const int64_t shift = exact_product(exact, &x, &y);
                for (uint64_t prec : {1, 2, 3}) {
                    SCOPED_TRACE(testing::Message() << na << " x " << nb << " limbs, prec "
                                                    << prec << ", " << describe(&x) << " * "
                                                    << describe(&y));
                    Big p, px = x;
                    const int st = bigfloat_mul(&p, &x, &y, prec, f);
                    EXPECT_EQ(check_rounded(&p, st, exact, shift, prec, f), "");
                    EXPECT_EQ(bigfloat_mul(&px, &px, &y, prec, f), st);
                    EXPECT_TRUE(same_record(&px, &p));
                }
            }
        }
    }
}

// Operands cut to exactly prec + 2 bits can lose three quarters of a unit when the product
// lies just under a power of two: a = 1/2 + small, b = 1 - small, ones below the cut.
TEST(MulFaithful, NeighbourEvenJustUnderAPowerOfTwo) {
    const struct {
        size_t keep, limbs;
        limb_t x, y;
    } cases[] = {{1, 2, 0xed9, 0xeed7210dff}, {2, 3, 0x8f18, 0x5163b229f1},
                 {99, 200, 0x1bb, 0xadb52a43ab}};
    for (const auto &c : cases) {
        std::vector<limb_t> ma(c.limbs, ~(limb_t)0), mb(c.limbs, ~(limb_t)0);
        const size_t low = c.limbs - c.keep;
        std::fill(ma.begin() + (ptrdiff_t)low, ma.end(), 0);
        ma[low] = c.x;
        ma.back() |= (limb_t)1 << 63;
        mb[low] = ~(limb_t)0 - c.y;
        Big a = from_limbs(ma, 0), b = from_limbs(mb, 0), r;
        const uint64_t prec = 64 * c.keep - 2;
        int st = bigfloat_mul(&r, &a, &b, prec, RND_F);
        EXPECT_EQ(check_product(&r, st, &a, &b, prec, RND_F), "") << "prec " << prec;
    }
}

// ---- Random operands against MPFR --------------------------------------------------------------

size_t random_len(std::mt19937_64 &rng) {
    unsigned k = rng() % 10;
    if (k < 5) return 1 + rng() % 8;
    if (k < 8) return 9 + rng() % 91;
    return 100 + rng() % 300;
}

uint64_t random_prec(std::mt19937_64 &rng, size_t limbs) {
    static const uint64_t edges[] = {1, 2, 53, 62, 63, 64, 65, 126, 127, 128, 129, 190, 191};
    switch (rng() % 8) {
    case 0: return edges[rng() % (sizeof edges / sizeof edges[0])];
    case 1: return 1 + rng() % 300;
    case 2: return 64 * (1 + rng() % 400) - 3 + rng() % 5;
    case 3: return 1 + rng() % 30000;
    case 4: return (uint64_t)PREC_INF;
    default: return 1 + rng() % (128 * limbs);
    }
}

TEST(MulRandom, AgainstMpfrInEveryModeAndAliasing) {
    std::mt19937_64 rng = test_rng(9001);
    int failures = 0;
    const uint64_t cases = scaled(4000, 150000);
    for (uint64_t i = 0; i < cases && failures < 10; i++) {
        const size_t na = random_len(rng), nb = rng() % 4 ? random_len(rng) : na;
        const uint64_t prec = random_prec(rng, na > nb ? na : nb);
        Big a, b;
        random_record(&a, rng, na, (int64_t)(rng() % 2001) - 1000,
                      random_pattern(rng));
        random_record(&b, rng, nb, (int64_t)(rng() % 2001) - 1000,
                      random_pattern(rng));
        for (uint32_t mode : ALL_MODES) {
            Big r, ra = a, rb = b, sq = a, sq_sep;
            int st = bigfloat_mul(&r, &a, &b, prec, mode);
            std::string err = check_product(&r, st, &a, &b, prec, mode);
            int st_a = bigfloat_mul(&ra, &ra, &b, prec, mode);
            int st_b = bigfloat_mul(&rb, &a, &rb, prec, mode);
            if (err.empty() && !(same_record(&ra, &r) && st_a == st))
                err = "result = a differs: " + describe(&ra);
            if (err.empty() && !(same_record(&rb, &r) && st_b == st))
                err = "result = b differs: " + describe(&rb);
            int st_sep = bigfloat_mul(&sq_sep, &a, &a, prec, mode);
            int st_sq = bigfloat_mul(&sq, &sq, &sq, prec, mode);
            if (err.empty()) err = check_product(&sq_sep, st_sep, &a, &a, prec, mode);
            if (err.empty() && !(same_record(&sq, &sq_sep) && st_sq == st_sep))
                err = "squaring in place differs: " + describe(&sq);
            if (!err.empty()) {
                ADD_FAILURE() << err << "\n  case " << i << ": " << describe(&a) << " * "
                              << describe(&b) << " prec " << prec << " mode " << mode
                              << "\n  got " << describe(&r) << " status " << st;
                failures++;
            }
        }
    }
}

// ---- Random operands across the exponent range -----------------------------------------------

// Exponents of two factors whose product lands near e_max (on either side), near e_min, at
// e_min itself (a product of mantissas next to 1/2 then straddles 2^(e_min - 1)), below e_min,
// anywhere in the range, or of two factors each anywhere in the range.
void range_factors(std::mt19937_64 &rng, int64_t emin, int64_t emax, uint64_t prec,
                   int64_t *ea, int64_t *eb) {
    if (rng() % 6 == 0) {
        *ea = range_exponent(rng, emin, emax, prec);
        *eb = range_exponent(rng, emin, emax, prec);
        return;
    }
    const uint64_t below = (prec == (uint64_t)PREC_INF ? 300 : prec) + 70;
    int64_t t;
    switch (rng() % 6) {
    case 0: t = emax + 2 - (int64_t)(rng() % 6); break;
    case 1: t = emin + 2 - (int64_t)(rng() % 6); break;
    case 2: t = emin; break;
    case 3: t = emin - 1 - (int64_t)(rng() % below); break;
    default: t = range_exponent(rng, emin, emax, prec); break;
    }
    *ea = t / 2 + (int64_t)(rng() % 1001) - 500;
    *eb = t - *ea;
}

TEST(MulRandom, AcrossTheExponentRangeWithStatuses) {
    std::mt19937_64 rng = test_rng(20261223);
    int failures = 0;
    const uint64_t cases = scaled(3000, 150000);
    for (uint64_t i = 0; i < cases && failures < 10; i++) {
        const uint32_t range = random_range_flags(rng);
        const int64_t emax = oracle_emax(range), emin = oracle_emin(range);
        const size_t na = random_len(rng), nb = rng() % 4 ? random_len(rng) : na;
        const uint64_t prec = rng() % 3 ? random_prec(rng, na > nb ? na : nb) : 1 + rng() % 4;
        int64_t ea, eb;
        range_factors(rng, emin, emax, prec, &ea, &eb);
        Big a, b;
        random_record(&a, rng, na, ea, random_pattern(rng));
        if (rng() % 4 == 0)
            near_reciprocal(&b, rng, &a, nb, eb);
        else
            random_record(&b, rng, nb, eb, random_pattern(rng));
        Mp x;
        const int64_t shift = exact_product(x, &a, &b);
        for (uint32_t mode : ALL_MODES) {
            const uint32_t flags = range | mode;
            Big r, rb = b;
            const int st = bigfloat_mul(&r, &a, &b, prec, flags);
            std::string err = check_rounded(&r, st, x, shift, prec, flags);
            const int st_b = bigfloat_mul(&rb, &a, &rb, prec, flags);
            if (err.empty() && !(same_record(&rb, &r) && st_b == st))
                err = "result = b differs: " + describe(&rb);
            if (!err.empty()) {
                ADD_FAILURE() << err << "\n  case " << i << ": " << describe(&a) << " * "
                              << describe(&b) << " prec " << prec << " flags 0x" << std::hex
                              << flags << std::dec << "\n  got " << describe(&r) << " status "
                              << st;
                failures++;
            }
        }
    }
}

} // namespace
