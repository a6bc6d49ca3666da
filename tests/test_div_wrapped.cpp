// The wrapped product that the Newton steps of division and the square root use, against GMP:
// a * b mod 2^(64 N) - 1 for lengths of several parameter choices, squares, operands of all
// ones (the largest coefficients, and the modulus itself, whose product is zero), and with the
// moduli in groups among threads.
#include <gmp.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "libvesk.h"
#include "ntt/ntt.h"
#include "support/random.h"

using namespace vesk;

namespace {

std::vector<limb_t> expected_wrapped(const std::vector<limb_t> &a, const std::vector<limb_t> &b,
                                     uint64_t N) {
    mpz_t za, zb, m;
    mpz_inits(za, zb, m, nullptr);
    mpz_import(za, a.size(), -1, sizeof(limb_t), 0, 0, a.data());
    mpz_import(zb, b.size(), -1, sizeof(limb_t), 0, 0, b.data());
    mpz_ui_pow_ui(m, 2, 64 * N);
    mpz_sub_ui(m, m, 1);
    mpz_mul(za, za, zb);
    mpz_mod(za, za, m);
    std::vector<limb_t> r(N, 0);
    mpz_export(r.data(), nullptr, -1, sizeof(limb_t), 0, 0, za);
    mpz_clears(za, zb, m, nullptr);
    return r;
}

enum class Fill { Random, AllOnes };

std::vector<limb_t> operand(std::mt19937_64 &rng, uint64_t n, Fill f) {
    std::vector<limb_t> x(n);
    for (limb_t &l : x) l = f == Fill::AllOnes ? ~(limb_t)0 : rng();
    return x;
}

struct WrapCase {
    uint64_t min_limbs;
    int threads;
};

const WrapCase WRAP_CASES[] = {
    {100, 1},    {300, 1},   {432, 1},    {2000, 1}, {9000, 1},
    {40000, 1},  {150000, 1}, {9000, 3},  {150000, 2}, {150000, 4},
};

TEST(WrappedProduct, MatchesGmpModuloTheWrap) {
    std::mt19937_64 rng = test_rng(0x3a7);
    for (const WrapCase &c : WRAP_CASES) {
        ntt_params_t p;
        const uint64_t N = ntt_wrapped_params(c.min_limbs, &p);
        ASSERT_GE(N, c.min_limbs);
        bigfloat_set_threads(c.threads);
        for (Fill f : {Fill::Random, Fill::AllOnes}) {
            // Both operands full length, and a shorter one against a full one.
            for (uint64_t bn : {N, N / 3 + 1}) {
                const std::vector<limb_t> a = operand(rng, N, f), b = operand(rng, bn, f);
                std::vector<limb_t> r(N);
                ntt_mul_wrapped(r.data(), a.data(), N, b.data(), bn, p);
                EXPECT_EQ(r, expected_wrapped(a, b, N)) << N << " " << bn;
            }
            const std::vector<limb_t> a = operand(rng, N, f);
            std::vector<limb_t> r(N);
            ntt_mul_wrapped(r.data(), a.data(), N, a.data(), N, p);
            EXPECT_EQ(r, expected_wrapped(a, a, N)) << N << " square";
        }
        bigfloat_set_threads(1);
    }
}

} // namespace
