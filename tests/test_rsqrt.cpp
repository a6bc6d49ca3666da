// Reciprocal square root: the starting table against its rule, the table-only starts of the
// values the program and the edge cases use, faithfulness against MPFR's directed results for
// random operands and precisions, and the special values.
#include <gtest/gtest.h>

#include <cmath>

#include "oracle.h"
#include "vesk_internal.h"

namespace {

Big from_double(double x) {
    Mp m(64);
    mpfr_set_d(m, x, MPFR_RNDN);
    Big r;
    from_mpfr(&r, m);
    return r;
}

// c = round(2048 / sqrt(i)) exactly: (c - 1/2)^2 < 2048^2 / i < (c + 1/2)^2, in integers.
bool is_rounded_rule(unsigned i, unsigned c) {
    const uint64_t target = 4ull * 2048 * 2048;
    return (uint64_t)(2 * c - 1) * (2 * c - 1) * i < target &&
           target < (uint64_t)(2 * c + 1) * (2 * c + 1) * i;
}

TEST(RsqrtTable, FollowsItsRule) {
    for (unsigned i = 64; i < 256; i++) {
        const unsigned entry = rsqrt_table[i - 64];
        const unsigned c = entry == 0 ? 256 : entry;
        EXPECT_TRUE(is_rounded_rule(i, c)) << "i = " << i << " entry " << entry;
        if (i > 64) {
            EXPECT_GE(entry, 128u);
            EXPECT_LE(entry, 254u);
        }
    }
    const unsigned rows[][2] = {{64, 0},    {65, 254},  {100, 205}, {127, 182},
                                {128, 181}, {156, 164}, {200, 145}, {255, 128}};
    for (const auto &row : rows) EXPECT_EQ(rsqrt_table[row[0] - 64], row[1]) << row[0];
}

// At 7 bits or fewer the result is the table's entry truncated, without Newton steps.
TEST(Rsqrt, TableStarts) {
    struct Case {
        double a;
        uint64_t prec;
        double want;
    };
    const Case cases[] = {
        {10005, 7, 0.640625 / 64}, {10005, 6, 0.640625 / 64}, {0.25, 7, 2.0}, {0.25, 1, 2.0},
        {1, 7, 1.0},               {2, 7, 0.703125},          {2, 6, 0.703125}, {2, 1, 0.5},
        {3, 3, 0.5},               {0.5, 7, 1.40625},
    };
    for (const Case &c : cases) {
        Big a = from_double(c.a), r;
        bigfloat_rsqrt(&r, &a, c.prec);
        Mp want(64);
        mpfr_set_d(want, c.want, MPFR_RNDN);
        EXPECT_TRUE(same_value(&r, want)) << c.a << " at " << c.prec << ": " << describe(&r);
        EXPECT_EQ(r->limb_count, 1u);
    }
}

// r is 1/sqrt(a) rounded down or up at prec bits.
testing::AssertionResult rsqrt_faithful(const bigfloat_t *a, uint64_t prec) {
    Big r;
    bigfloat_rsqrt(&r, a, prec);
    const std::string inv = invariant_error(&r, prec);
    if (!inv.empty()) return testing::AssertionFailure() << inv;
    if (r->sign == 0 && is_faithful_op(&r, mpfr_rec_sqrt, a, (mpfr_prec_t)prec))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "1/sqrt(a) not faithful at " << prec
                                       << " bits: " << describe(&r) << "\na = " << describe(a);
}

TEST(Rsqrt, FaithfulForRandomOperandsAndPrecisions) {
    const uint64_t precs[] = {1,   2,   6,   7,   8,   9,   16,   52,   53,   64,   100,
                              127, 128, 129, 500, 999, 1003, 4096, 9999, 20000, 50000};
    std::mt19937_64 rng(31);
    for (uint64_t prec : precs) {
        const int reps = prec > 5000 ? 3 : 40;
        for (int rep = 0; rep < reps; rep++) {
            Big a;
            random_record(&a, rng, 1 + rng() % (prec / 64 + 3), (int64_t)(rng() % 2001) - 1000,
                          (Pattern)(rng() % (int)Pattern::Count));
            a->sign = 0;
            ASSERT_TRUE(rsqrt_faithful(&a, prec));
        }
    }
    for (int rep = 0; rep < 300; rep++) {
        Big a;
        random_record(&a, rng, 1 + rng() % 60, (int64_t)(rng() % 101) - 50,
                      (Pattern)(rng() % (int)Pattern::Count));
        a->sign = 0;
        ASSERT_TRUE(rsqrt_faithful(&a, 1 + rng() % 3000));
    }
}

// Operands whose reciprocal square root is exact (a x^2 = 1 at every level, so the correction
// term is zero), and the program's own operand.
TEST(Rsqrt, ExactRootsAndTheProgramsOperand) {
    for (double a : {1.0, 0.25, 4.0, 0x1p-200, 0x1p+300})
        for (uint64_t prec : {8u, 64u, 1000u}) {
            Big x = from_double(a), r;
            bigfloat_rsqrt(&r, &x, prec);
            Mp want(64);
            mpfr_set_d(want, 1 / std::sqrt(a), MPFR_RNDN);
            EXPECT_TRUE(same_value(&r, want)) << a << " at " << prec << ": " << describe(&r);
        }
    Big a(10005);
    for (uint64_t prec : {8u, 100u, 3386u, 33000u}) EXPECT_TRUE(rsqrt_faithful(&a, prec));
}

TEST(Rsqrt, SpecialValues) {
    struct Case {
        Big a;
        int64_t want_exponent;
    };
    Big pos_zero, neg_zero, pos_inf, neg_inf, nan, neg_five(5);
    bigfloat_set_zero(&neg_zero, 1);
    bigfloat_set_inf(&pos_inf, 0);
    bigfloat_set_inf(&neg_inf, 1);
    bigfloat_set_nan(&nan);
    neg_five->sign = 1;
    const Case cases[] = {{pos_zero, EXP_INF}, {neg_zero, EXP_INF}, {pos_inf, EXP_ZERO},
                          {neg_inf, EXP_NAN},  {nan, EXP_NAN},      {neg_five, EXP_NAN}};
    for (const Case &c : cases) {
        Big r(99); // a result that held limbs must release them
        bigfloat_rsqrt(&r, &c.a, 64);
        EXPECT_EQ(r->exponent, c.want_exponent) << describe(&c.a);
        EXPECT_EQ(r->sign, 0) << describe(&c.a);
        EXPECT_EQ(r->limb_count, 0u);
        EXPECT_EQ(r->limbs, nullptr);
    }
}

TEST(RsqrtDeath, ResultMustNotBeTheOperand) {
    Big a(7);
    EXPECT_DEATH(bigfloat_rsqrt(&a, &a, 64), "libvesk: consistency check failed: r != a");
}

} // namespace
