// Long randomized runs of division, reciprocal and reciprocal square root against MPFR: many
// large quotients around the method switch in every mode, dense sweeps of precisions for the
// Newton recursions (whose guard bits only show their worth over many operands), and the
// precisions of a million-digit run.
#include <gtest/gtest.h>

#include "div_check.h"
#include "oracle.h"
#include "vesk_internal.h"

namespace {

TEST(DivSlow, LargeOperandsAroundTheSwitch) {
    std::mt19937_64 rng(2024);
    const Pattern patterns[] = {Pattern::Random, Pattern::AllOnes, Pattern::LongRuns};
    for (int rep = 0; rep < 400; rep++) {
        Big a, b;
        random_record(&a, rng, 1 + rng() % 420, (int64_t)(rng() % 200) - 100, patterns[rng() % 3]);
        random_record(&b, rng, 295 + rng() % 60, (int64_t)(rng() % 200) - 100, patterns[rng() % 3]);
        const uint64_t prec = rng() % 2 ? 1 + rng() % 1000 : 18000 + rng() % 6000;
        for (uint32_t mode : ALL_MODES) ASSERT_TRUE(div_matches(&a, &b, prec, mode));
    }
}

testing::AssertionResult faithful_result(const bigfloat_t *r, bool faithful) {
    if (faithful) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << describe(r);
}

testing::AssertionResult recip_ok(const bigfloat_t *a, uint64_t prec) {
    Big r;
    bigfloat_recip(&r, a, prec);
    return faithful_result(&r, is_faithful_op(&r, mpfr_recip, a, (mpfr_prec_t)prec))
           << " for 1/a at " << prec << ", a = " << describe(a);
}

testing::AssertionResult rsqrt_ok(const bigfloat_t *a, uint64_t prec) {
    Big r;
    bigfloat_rsqrt(&r, a, prec);
    return faithful_result(&r, is_faithful_op(&r, mpfr_rec_sqrt, a, (mpfr_prec_t)prec))
           << " for 1/sqrt(a) at " << prec << ", a = " << describe(a);
}

TEST(RecipSlow, DenseSweepOfPrecisions) {
    std::mt19937_64 rng(606);
    for (int rep = 0; rep < 30000; rep++) {
        Big a;
        const uint64_t prec = 1 + rng() % 2500;
        random_record(&a, rng, 1 + rng() % (prec / 64 + 3), (int64_t)(rng() % 200) - 100,
                      (Pattern)(rng() % (int)Pattern::Count));
        ASSERT_TRUE(recip_ok(&a, prec));
    }
}

TEST(RsqrtSlow, DenseSweepOfPrecisions) {
    std::mt19937_64 rng(707);
    for (int rep = 0; rep < 30000; rep++) {
        Big a;
        const uint64_t prec = 1 + rng() % 2500;
        random_record(&a, rng, 1 + rng() % (prec / 64 + 3), (int64_t)(rng() % 200) - 100,
                      (Pattern)(rng() % (int)Pattern::Count));
        a->sign = 0;
        ASSERT_TRUE(rsqrt_ok(&a, prec));
    }
}

// The precisions of a run of a million digits: 1/sqrt(10005) at the working precision, and a
// reciprocal of a long operand.
TEST(NewtonSlow, MillionDigitPrecisions) {
    const uint64_t prec = 3321993;
    Big a(10005);
    ASSERT_TRUE(rsqrt_ok(&a, prec));
    std::mt19937_64 rng(1);
    Big b;
    random_record(&b, rng, prec / 64 + 10, 7, Pattern::Random);
    ASSERT_TRUE(recip_ok(&b, prec));
}

} // namespace
