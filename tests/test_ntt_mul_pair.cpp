// Two products with one operand (mpn_mul_pair, and the kept spectrum beneath it) against GMP:
// both results limb for limb, between guard limbs, for lengths on both sides of the NTT's
// switch and across the transform lengths where the spectrum changes its layout; and single
// long products in the pool's threads, whose moduli go two at a time.
#include <initializer_list>

#include "ntt_product.h"

namespace {

struct PairCase {
    uint64_t x1n, x2n, yn;
};

std::vector<limb_t> gmp_product(const std::vector<limb_t> &a, const std::vector<limb_t> &b) {
    return a.size() >= b.size() ? gmp_mpn_product(a.data(), a.size(), b.data(), b.size())
                                : gmp_mpn_product(b.data(), b.size(), a.data(), a.size());
}

// mpn_mul_pair of random operands into separate guarded arrays, against two GMP products.
void expect_pair(const PairCase &c, Pattern pat, std::mt19937_64 &rng) {
    SCOPED_TRACE(testing::Message() << c.x1n << ", " << c.x2n << " x " << c.yn << " limbs, pattern "
                                    << (int)pat);
    std::vector<limb_t> x1 = random_mantissa(rng, c.x1n, pat), x2 = random_mantissa(rng, c.x2n, pat);
    std::vector<limb_t> y = random_mantissa(rng, c.yn, pat);
    GuardedLimbs r1(c.x1n + c.yn, rng() % 8), r2(c.x2n + c.yn, rng() % 8);
    vesk::mpn_mul_pair(r1.data(), x1.data(), c.x1n, r2.data(), x2.data(), c.x2n, y.data(), c.yn);
    EXPECT_TRUE(r1.guards_intact() && r2.guards_intact()) << "a write outside a result";
    EXPECT_TRUE(r1.limbs() == gmp_product(x1, y)) << "x1 * y";
    EXPECT_TRUE(r2.limbs() == gmp_product(x2, y)) << "x2 * y";
}

// Below the NTT, one product below it, just past the switch, and then the three layouts of a
// spectrum: packed for all moduli at once, one modulus at a time in one kernel, rows and
// columns. Unequal products may or may not share, as the cost model finds; lengths far apart,
// or x in pieces against a short y, never do.
const PairCase PAIR_CASES[] = {
    {3, 5, 2},          {40, 30, 60},        {99, 400, 400},     {400, 99, 400},
    {240, 240, 240},    {250, 245, 240},     {3000, 2900, 3100}, {3000, 3000, 3100},
    {9000, 8800, 9100}, {40000, 39000, 41000}, {62000, 61000, 64000}, {70000, 69000, 72000},
    {20000, 700, 20000}, {30000, 30000, 1000},
};

TEST(NttMulPair, BothProductsMatchGmp) {
    std::mt19937_64 rng(31);
    for (const PairCase &c : PAIR_CASES)
        for (Pattern pat : {Pattern::Random, Pattern::AllOnes})
            expect_pair(c, pat, rng);
}

// Equal products always gain from sharing (five transforms instead of six at the same
// parameters); products mpn_mul forms below the NTT, or in pieces, never share; nor do products
// whose spectrum would take more memory than the caller allows.
TEST(NttMulPair, WhenPairsShare) {
    vesk::ntt_params_t p;
    const auto shares = [&](const PairCase &c, uint64_t max_doubles) {
        return vesk::ntt_pair_shares(c.x1n, c.x2n, c.yn, max_doubles, &p);
    };
    for (const PairCase &c : {PairCase{240, 240, 240}, PairCase{3000, 3000, 3100},
                              PairCase{9000, 9000, 9100}, PairCase{62000, 62000, 64000}}) {
        SCOPED_TRACE(testing::Message() << c.x1n << " x " << c.yn);
        ASSERT_TRUE(shares(c, UINT64_MAX));
        const uint64_t need = vesk::ntt_spectrum_doubles(p);
        EXPECT_GT(need, vesk::ntt_product_doubles(c.x1n + c.yn)) << "two vectors a modulus";
        EXPECT_TRUE(shares(c, need));
        EXPECT_FALSE(shares(c, need / 4));
    }
    // Each product one limb short of the transform's switch.
    const uint64_t below_switch = (vesk::MUL_NTT_MIN_PRODUCT_LIMBS - 1) / 2;
    for (const PairCase &c : {PairCase{99, 400, 400}, PairCase{below_switch, below_switch, below_switch},
                              PairCase{20000, 700, 20000}, PairCase{30000, 30000, 1000}})
        EXPECT_FALSE(shares(c, UINT64_MAX)) << c.x1n << " x " << c.yn;
}

// The moduli in groups of the pool's threads, and long transforms whose rows the threads split,
// two moduli at once from four threads on.
TEST(NttMulPair, ProductsInThreadsMatchGmp) {
    std::mt19937_64 rng(32);
    for (int threads : {3, 4}) {
        bigfloat_set_threads(threads);
        for (const PairCase &c : {PairCase{3000, 3000, 3100}, PairCase{40000, 39000, 41000},
                                  PairCase{62000, 61000, 64000}})
            expect_pair(c, Pattern::AllOnes, rng);
    }
    bigfloat_set_threads(1);
}

struct planned_case {
    uint64_t an, bn;
    const vesk::ntt_plan_t &plan;
};

// Each case at setting 4: all-ones operands into a separate array, random ones in place of a.
void expect_planned_products_in_four_threads(std::initializer_list<planned_case> cases,
                                             std::mt19937_64 &rng) {
    bigfloat_set_threads(4);
    for (const planned_case &c : cases) {
        expect_planned_product(c.an, c.bn, Pattern::AllOnes, rng, c.plan);
        expect_ntt_product_in_place(c.an, c.bn, Pattern::Random, rng, c.plan);
    }
    bigfloat_set_threads(1);
}

// One long product in four threads or more runs two moduli at once, each with b's residues
// and scratch of its own: the first group's in the result's array as far as they fit, the rest
// apart. Whole products of 2^21 points, the shortest that do (the result's array holds part of
// b's rows), and products in 2^21 + 2^20 points, each into a separate array and in place of a.
TEST(NttMulPair, LongProductsInThreadsMatchGmp) {
    std::mt19937_64 rng(35);
    vesk::ntt_plan_t whole3, whole5, truncated;
    ASSERT_TRUE(vesk::ntt_cut_plan(720000, 704000, 3, 21, &whole3));
    ASSERT_TRUE(vesk::ntt_cut_plan(480000, 480000, 5, 21, &whole5));
    ASSERT_TRUE(vesk::ntt_truncated_plan(1120000, 1104000, false, 3, 1, &truncated));
    ASSERT_TRUE(whole3.pieces == 1 && whole5.pieces == 1 && truncated.p.len_log2 == 21);
    expect_planned_products_in_four_threads(
        {{720000, 704000, whole3}, {480000, 480000, whole5}, {1120000, 1104000, truncated}}, rng);
}

// Below 2^21 points a product takes the second group's vectors only where the memory in use
// leaves room within the most in use at once: a block allocated and freed first makes that room.
TEST(NttMulPair, ShorterProductsInThreadsWithRoomMatchGmp) {
    std::mt19937_64 rng(36);
    vesk::ntt_plan_t whole17, whole20, truncated;
    ASSERT_TRUE(vesk::ntt_cut_plan(30000, 30000, 5, 17, &whole17));
    ASSERT_TRUE(vesk::ntt_cut_plan(360000, 352000, 3, 20, &whole20));
    ASSERT_TRUE(vesk::ntt_truncated_plan(560000, 552000, false, 3, 1, &truncated));
    ASSERT_TRUE(whole17.pieces == 1 && whole20.pieces == 1 && truncated.p.len_log2 == 20);
    vesk_keep_large_blocks(1);
    vesk_free_aligned(vesk_alloc_aligned((uint64_t)256 << 20));
    expect_planned_products_in_four_threads(
        {{30000, 30000, whole17}, {360000, 352000, whole20}, {560000, 552000, truncated}}, rng);
    vesk_keep_large_blocks(1);
}

// The operands may be one array: x1 = x2, and y = x1 (a square, which is not shared).
TEST(NttMulPair, OperandsMayBeOneArray) {
    std::mt19937_64 rng(33);
    const uint64_t n = 2000;
    std::vector<limb_t> a = random_mantissa(rng, n, Pattern::Random);
    std::vector<limb_t> b = random_mantissa(rng, n - 10, Pattern::Random);
    const std::vector<limb_t> ab = gmp_mpn_product(a.data(), n, b.data(), n - 10);
    const std::vector<limb_t> aa = gmp_mpn_product(a.data(), n, a.data(), n);
    std::vector<limb_t> r1(2 * n - 10), r2(2 * n - 10), s1(2 * n), s2(2 * n - 10);
    vesk::mpn_mul_pair(r1.data(), a.data(), n, r2.data(), a.data(), n, b.data(), n - 10);
    EXPECT_TRUE(r1 == ab && r2 == ab) << "x1 = x2";
    vesk::mpn_mul_pair(s1.data(), a.data(), n, s2.data(), b.data(), n - 10, a.data(), n);
    EXPECT_TRUE(s1 == aa && s2 == ab) << "x1 = y";
}

// A product in place of x (x at rp + y_len) against a kept spectrum, and one spectrum serving
// more products than two.
TEST(NttMulPair, SpectrumProductInPlaceOfX) {
    std::mt19937_64 rng(34);
    for (uint64_t n : {300, 12000}) {
        SCOPED_TRACE(n);
        vesk::ntt_params_t p;
        ASSERT_TRUE(vesk::ntt_pair_shares(n, n, n, UINT64_MAX, &p));
        std::vector<limb_t> y = random_mantissa(rng, n, Pattern::Random);
        vesk::ntt_spectrum_t s;
        vesk::ntt_spectrum_make(&s, p, y.data(), n);
        EXPECT_FALSE(vesk::ntt_spectrum_holds(s, 8 * n)) << "far beyond the parameters";
        for (uint64_t xn : {n, n - 7, n / 2}) { // y is the longer one, which GMP wants first
            ASSERT_TRUE(vesk::ntt_spectrum_holds(s, xn));
            std::vector<limb_t> x = random_mantissa(rng, xn, Pattern::AllOnes);
            GuardedLimbs r(xn + n, rng() % 8);
            std::copy(x.begin(), x.end(), r.data() + n);
            vesk::ntt_spectrum_mul(r.data(), r.data() + n, xn, s);
            EXPECT_TRUE(r.guards_intact()) << "a write outside the result";
            EXPECT_TRUE(r.limbs() == gmp_mpn_product(y.data(), n, x.data(), xn)) << xn;
        }
        vesk::ntt_spectrum_free(&s);
    }
}

} // namespace
