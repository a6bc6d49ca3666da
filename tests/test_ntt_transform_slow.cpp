// Long cyclic convolutions, split into columns and rows up to 2^22 points, against the exact
// convolution computed by Kronecker substitution with GMP, for every modulus, on random data and
// on data at the ends of [-m, m).
#include <gtest/gtest.h>

#include "ntt_reference.h"

TEST(NttTransformSlow, LongConvolutionsMatchExactConvolution) {
    std::mt19937_64 rng(31);
    struct {
        int k;
        Pattern p;
    } cases[] = {{17, Pattern::Random},         {18, Pattern::Random},
                 {20, Pattern::Random},         {20, Pattern::RandomExtremes},
                 {20, Pattern::NegativeZeros},  {21, Pattern::Random},
                 {21, Pattern::Alternating},    {22, Pattern::Random},
                 {22, Pattern::RandomExtremes}, {22, Pattern::AllTop}};
    for (auto c : cases) EXPECT_EQ(convolution_mismatch(c.k, c.p, rng), "");
}
