// Long cyclic convolutions, through the four-step split up to 2^22 points, against the exact
// convolution computed by Kronecker substitution with GMP, for every modulus, on random data and
// on data at the ends of [-m, m).
#include <gtest/gtest.h>

#include "ntt_reference.h"

TEST(NttTransformSlow, LongConvolutionsMatchExactConvolution) {
    if (!ntt_tables_ready)
        ntt_init_tables();
    std::mt19937_64 rng(31);
    struct {
        int k;
        Pattern p;
    } cases[] = {{17, Pattern::Random},         {18, Pattern::Random},
                 {20, Pattern::Random},         {20, Pattern::RandomExtremes},
                 {20, Pattern::NegativeZeros},  {21, Pattern::Random},
                 {21, Pattern::Alternating},    {22, Pattern::Random},
                 {22, Pattern::RandomExtremes}, {22, Pattern::AllTop}};
    for (auto c : cases) {
        uint64_t n = (uint64_t)1 << c.k;
        std::vector<int64_t> vx = pattern_values(c.p, n, rng), vy = pattern_values(c.p, n, rng);
        std::vector<i128> exact = exact_cyclic(vx, vy);
        for (int i = 0; i < NTT_MODULUS_COUNT; i++) {
            uint64_t m = ntt_moduli[i];
            Residues x(n), y(n);
            write_pattern(x, vx, c.p, m, rng);
            write_pattern(y, vy, c.p, m, rng);
            ntt_convolve(x.p, y.p, c.k, c.k, i);
            std::string what;
            EXPECT_EQ(first_mismatch(x, reduce_all(exact, m), m, &what), -1)
                << "k " << c.k << ", modulus " << i << ", " << pattern_name(c.p) << ": " << what;
        }
    }
}
