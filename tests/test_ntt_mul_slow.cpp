// Long NTT products on limbs against GMP: the four-step transforms above 2^18 points, products
// of a few million limbs, squares, very unequal operands cut into pieces, products in place of
// their longer operand, and a broad sweep of product lengths through the plans.
#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "ntt_product.h"
#include "oracle.h"

namespace {

struct LengthCase {
    uint64_t a_len, b_len;
    Pattern pat;
    bool square = false;
};

const LengthCase LONG_CASES[] = {
    {300000, 250000, Pattern::Random},   // 2^19 points: the first four-step length
    {300000, 250000, Pattern::AllOnes},
    {1000000, 1000000, Pattern::Random}, // 2^21 points
    {1000000, 1000000, Pattern::AllOnes},
    {2500000, 500000, Pattern::Random},
    {3000000, 3000000, Pattern::Random}, // a product of six million limbs
    {4000000, 100, Pattern::Random},     // very unequal
    {2000000, 1500, Pattern::LongRuns},
    {1200000, 1200000, Pattern::Random, true}, // a square, 2^21 points
};

TEST(NttMulSlow, LongProductsMatchGmp) {
    std::mt19937_64 rng(31);
    for (const LengthCase &c : LONG_CASES)
        expect_ntt_product(c.a_len, c.b_len, c.pat, rng, c.square);
    for (int t = 0; t < 4; t++) {
        uint64_t b_len = 100000 + rng() % 900000, a_len = b_len + rng() % 1000000;
        expect_ntt_product(a_len, b_len, Pattern::Random, rng);
    }
}

// a in pieces with b's spectrum kept: many short convolutions, and a cut at four-step lengths,
// whose kept spectra go through the column passes; and long products in place of a.
TEST(NttMulSlow, LongCutsAndProductsInPlaceMatchGmp) {
    std::mt19937_64 rng(33);
    for (auto [a_len, b_len] : {std::pair<uint64_t, uint64_t>{10000000, 100000}, {3000000, 30000}})
        expect_ntt_product(a_len, b_len, Pattern::Random, rng);
    vesk::ntt_plan_t plan;
    ASSERT_TRUE(vesk::ntt_cut_plan(1500000, 200000, 4, 19, &plan));
    ASSERT_GE(plan.pieces, 2u);
    expect_planned_product(1500000, 200000, Pattern::AllOnes, rng, plan);
    expect_ntt_product_in_place(1500000, 200000, Pattern::Random, rng, plan);
    ASSERT_TRUE(vesk::ntt_choose_plan(1000000, 1000000, false, &plan));
    expect_ntt_product_in_place(1000000, 1000000, Pattern::Random, rng, plan);
    ASSERT_TRUE(vesk::ntt_choose_plan(1200000, 1200000, true, &plan));
    expect_ntt_product_in_place(1200000, 1200000, Pattern::Random, rng, plan);
}

TEST(NttMulSlow, SweepOfProductLengthsMatchesGmp) {
    std::mt19937_64 rng(32);
    for (int t = 0; t < 400; t++) {
        uint64_t b_len = 100 + rng() % 4000, a_len = b_len + rng() % 40000;
        expect_ntt_product(a_len, b_len, t % 4 == 0 ? Pattern::AllOnes : Pattern::Random, rng);
    }
}

} // namespace
