// Long randomized runs of division, reciprocal and reciprocal square root against MPFR: many
// large quotients around the method switch in every mode, dense sweeps of precisions for the
// Newton recursions (whose guard bits only show their worth over many operands), and the
// precisions of a million-digit run.
#include <gtest/gtest.h>

#include "oracle.h"
#include "vesk_internal.h"

namespace {

const uint32_t ALL_MODES[] = {RND_N, RND_Z, RND_D, RND_U, RND_NA, RND_F};

// Correctly rounded (modes 0-4) or faithful (RND_F) quotient with the right inexact bit.
testing::AssertionResult div_ok(const bigfloat_t *a, const bigfloat_t *b, uint64_t prec,
                                uint32_t mode) {
    Big r;
    const int status = bigfloat_div(&r, a, b, prec, mode);
    Mp x, y, t((mpfr_prec_t)prec + 64), q((mpfr_prec_t)prec + 65), want;
    to_mpfr(x, a);
    to_mpfr(y, b);
    const int inexact = mpfr_div(t, x, y, MPFR_RNDZ);
    mpfr_set(q, t, MPFR_RNDN);
    if (inexact) {
        if (mpfr_sgn(q.x) > 0) mpfr_nextabove(q);
        else mpfr_nextbelow(q);
    }
    bool ok = invariant_error(&r, prec).empty();
    if (mode == RND_F) {
        ok = ok && is_faithful(&r, q, (mpfr_prec_t)prec) && status == ST_INEXACT;
    } else {
        const int ternary = mpfr_round_mode(want, q, (mpfr_prec_t)prec, mode);
        ok = ok && same_value(&r, want) && status == (ternary ? ST_INEXACT : 0);
    }
    if (ok) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "a = " << describe(a) << "\nb = " << describe(b)
                                       << "\nprec " << prec << " mode " << mode << " got "
                                       << describe(&r) << " status " << status;
}

TEST(DivSlow, LargeOperandsAroundTheSwitch) {
    std::mt19937_64 rng(2024);
    const Pattern patterns[] = {Pattern::Random, Pattern::AllOnes, Pattern::LongRuns};
    for (int rep = 0; rep < 400; rep++) {
        Big a, b;
        random_record(&a, rng, 1 + rng() % 420, (int64_t)(rng() % 200) - 100, patterns[rng() % 3]);
        random_record(&b, rng, 295 + rng() % 60, (int64_t)(rng() % 200) - 100, patterns[rng() % 3]);
        const uint64_t prec = rng() % 2 ? 1 + rng() % 1000 : 18000 + rng() % 6000;
        for (uint32_t mode : ALL_MODES) ASSERT_TRUE(div_ok(&a, &b, prec, mode));
    }
}

testing::AssertionResult bracketed(const bigfloat_t *r, mpfr_srcptr lo, mpfr_srcptr hi) {
    if (same_value(r, lo) || same_value(r, hi)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << describe(r);
}

testing::AssertionResult recip_ok(const bigfloat_t *a, uint64_t prec) {
    Big r;
    bigfloat_recip(&r, a, prec);
    Mp x, lo((mpfr_prec_t)prec), hi((mpfr_prec_t)prec);
    to_mpfr(x, a);
    mpfr_ui_div(lo, 1, x, MPFR_RNDD);
    mpfr_ui_div(hi, 1, x, MPFR_RNDU);
    return bracketed(&r, lo, hi) << " for 1/a at " << prec << ", a = " << describe(a);
}

testing::AssertionResult rsqrt_ok(const bigfloat_t *a, uint64_t prec) {
    Big r;
    bigfloat_rsqrt(&r, a, prec);
    Mp x, lo((mpfr_prec_t)prec), hi((mpfr_prec_t)prec);
    to_mpfr(x, a);
    mpfr_rec_sqrt(lo, x, MPFR_RNDD);
    mpfr_rec_sqrt(hi, x, MPFR_RNDU);
    return bracketed(&r, lo, hi) << " for 1/sqrt(a) at " << prec << ", a = " << describe(a);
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
