// The limb products against GMP: the schoolbook rows (the mulx path, its rows unrolled for
// balanced lengths, and the portable one) at every shape up to a few dozen limbs, and mpn_mul,
// the one size switch, at every shorter length below the NTT (balanced, in pieces, squares) and
// on both sides of each switch, each product written between guard limbs.
#include <gtest/gtest.h>

#include "ntt_product.h"
#include "oracle.h"

#include "mpn/basecase.h"

using vesk::KARATSUBA_MIN_LIMBS;
using vesk::KARATSUBA_SQR_MIN_LIMBS;
using vesk::MUL_NTT_MIN_LIMBS;
using vesk::MUL_NTT_LONG_MIN_LIMBS;
using vesk::MUL_NTT_LONG_MIN_PRODUCT_LIMBS;
using vesk::MUL_NTT_MIN_PRODUCT_LIMBS;
using vesk::SQR_NTT_MIN_LIMBS;

namespace {

// A square through the product signature: the routines under test take a == b themselves.
template <void (*sqr)(limb_t *, const limb_t *, uint64_t)>
void as_product(limb_t *rp, const limb_t *ap, uint64_t an, const limb_t *, uint64_t) {
    sqr(rp, ap, an);
}

TEST(MulBasecase, EveryShapeOfBothPathsAgainstGmp) {
    struct Case {
        const char *name;
        limb_product_fn mul, sqr;
    } const cases[] = {
        {"mulx rows, unrolled when balanced", vesk::mul_basecase, as_product<vesk::sqr_basecase>},
        {"mulx rows of any length", vesk::mul_basecase_rows, as_product<vesk::sqr_basecase>},
        {"portable rows", vesk::mul_basecase_portable, as_product<vesk::sqr_basecase_portable>},
    };
    if (!vesk::basecase_has_adx()) GTEST_LOG_(INFO) << "no ADX here: both cases run portably";
    std::mt19937_64 rng(7);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (uint64_t a_len = 1; a_len <= 40; a_len++) {
            for (uint64_t b_len = 1; b_len <= a_len; b_len++)
                for (Pattern p : {Pattern::Random, Pattern::AllOnes})
                    expect_product(c.mul, a_len, b_len, p, rng);
            for (Pattern p : {Pattern::Random, Pattern::AllOnes, Pattern::LongRuns})
                expect_product(c.sqr, a_len, a_len, p, rng, true);
        }
        for (Pattern p : {Pattern::Random, Pattern::AllOnes}) {
            expect_product(c.mul, 1001, 3, p, rng);
            expect_product(c.sqr, 203, 203, p, rng, true);
        }
    }
}

TEST(MpnMul, EveryShortLengthAgainstGmp) {
    std::mt19937_64 rng(5);
    for (uint64_t b_len = 1; b_len < MUL_NTT_MIN_LIMBS; b_len++)
        for (uint64_t a_len : {b_len, b_len + 1, 2 * b_len + 1, 3 * b_len + 7, (uint64_t)1000})
            for (Pattern p : {Pattern::Random, Pattern::AllOnes, Pattern::LongRuns})
                expect_product(vesk::mpn_mul, a_len, b_len, p, rng);
    // Balanced Karatsuba up to the NTT, where the odd splits recurse on both halves.
    for (uint64_t n = MUL_NTT_MIN_LIMBS; !vesk::mpn_mul_uses_ntt(n + 1, n, false); n++)
        for (uint64_t a_len : {n, n + 1})
            for (Pattern p : {Pattern::Random, Pattern::AllOnes})
                expect_product(vesk::mpn_mul, a_len, n, p, rng);
    for (uint64_t n = 1; n < SQR_NTT_MIN_LIMBS; n++)
        for (Pattern p : {Pattern::Random, Pattern::AllOnes, Pattern::LongRuns})
            expect_product(vesk::mpn_mul, n, n, p, rng, true);
}

// Each switch from both sides: the shapes (longer, shorter, square) just below and at it.
TEST(MpnMul, BothSidesOfEachSwitch) {
    const uint64_t product_half = MUL_NTT_MIN_PRODUCT_LIMBS / 2;
    struct Shape {
        uint64_t a_len, b_len;
        bool square;
    } const shapes[] = {
        {KARATSUBA_MIN_LIMBS - 1, KARATSUBA_MIN_LIMBS - 1, false},
        {KARATSUBA_MIN_LIMBS, KARATSUBA_MIN_LIMBS, false},
        {5000, KARATSUBA_MIN_LIMBS, false},
        {KARATSUBA_SQR_MIN_LIMBS - 1, KARATSUBA_SQR_MIN_LIMBS - 1, true},
        {KARATSUBA_SQR_MIN_LIMBS, KARATSUBA_SQR_MIN_LIMBS, true},
        // The shorter operand at the NTT's minimum, the product on either side of its own.
        {MUL_NTT_MIN_PRODUCT_LIMBS - MUL_NTT_MIN_LIMBS - 1, MUL_NTT_MIN_LIMBS, false},
        {MUL_NTT_MIN_PRODUCT_LIMBS - MUL_NTT_MIN_LIMBS, MUL_NTT_MIN_LIMBS, false},
        {5000, MUL_NTT_LONG_MIN_LIMBS - 1, false},
        {5000, MUL_NTT_LONG_MIN_LIMBS, false},
        // The shorter operand between both minimums, the product on either side of the long one.
        {MUL_NTT_LONG_MIN_PRODUCT_LIMBS - MUL_NTT_MIN_LIMBS, MUL_NTT_MIN_LIMBS - 1, false},
        {MUL_NTT_LONG_MIN_PRODUCT_LIMBS - MUL_NTT_MIN_LIMBS + 1, MUL_NTT_MIN_LIMBS - 1, false},
        {product_half, product_half - 1, false},
        {product_half, product_half, false},
        {SQR_NTT_MIN_LIMBS - 1, SQR_NTT_MIN_LIMBS - 1, true},
        {SQR_NTT_MIN_LIMBS, SQR_NTT_MIN_LIMBS, true},
        {SQR_NTT_MIN_LIMBS - 1, SQR_NTT_MIN_LIMBS - 1, false},
    };
    std::mt19937_64 rng(6);
    for (const Shape &s : shapes)
        for (Pattern p : {Pattern::Random, Pattern::AllOnes})
            expect_product(vesk::mpn_mul, s.a_len, s.b_len, p, rng, s.square);
}

} // namespace
