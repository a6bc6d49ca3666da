// The transforms: the natural-order kernel and the convolution's in-place kernel (in its own
// order) against the scalar reference kernel at every length (and the reference against a naive
// transform), the column step of long convolutions, the twiddle powers, and the cyclic
// convolution against naive and exact (GMP) references, with its second array whole or in two
// pieces, on random data and on data at the ends of [-m, m) (and -0.0) that stress the kernels'
// ranges; and the split convolutions under thread settings above one, against one thread.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "libvesk.h"
#include "ntt_reference.h"

using namespace vesk;

namespace {

const Pattern ALL_PATTERNS[] = {Pattern::Random,        Pattern::RandomExtremes,
                                Pattern::AllTop,        Pattern::Alternating,
                                Pattern::NegativeZeros, Pattern::AllNegativeZero};

const ntt_context &ctx = ntt_ctx();

class NttTransform : public ::testing::Test {};

void copy_into(Residues &dst, const Residues &src) {
    for (uint64_t j = 0; j < src.n; j++)
        dst[j] = src.p[j];
}

#define EXPECT_RESIDUES(x, want, m, context)                                                       \
    do {                                                                                           \
        std::string what_;                                                                         \
        EXPECT_EQ(first_mismatch(x, want, m, &what_), -1) << context << ": " << what_;             \
    } while (0)

std::vector<uint64_t> scaled(const std::vector<uint64_t> &x, uint64_t s, uint64_t m) {
    std::vector<uint64_t> r(x.size());
    for (size_t j = 0; j < x.size(); j++)
        r[j] = (uint64_t)((unsigned __int128)x[j] * s % m);
    return r;
}

uint64_t bit_reverse(uint64_t j, int bits) {
    uint64_t r = 0;
    for (int b = 0; b < bits; b++, j >>= 1)
        r = (r << 1) | (j & 1);
    return r;
}

uint64_t pow_mod(uint64_t a, uint64_t e, uint64_t m) {
    uint64_t r = 1;
    for (; e; e >>= 1, a = (uint64_t)((unsigned __int128)a * a % m))
        if (e & 1)
            r = (uint64_t)((unsigned __int128)r * a % m);
    return r;
}

} // namespace

// The reference kernel itself, against the definition.
TEST_F(NttTransform, ReferenceKernelMatchesNaiveTransform) {
    std::mt19937_64 rng(20);
    for (int k = 1; k <= 9; k++) {
        uint64_t n = (uint64_t)1 << k;
        for (int i = 0; i < NTT_MODULUS_COUNT; i++) {
            uint64_t m = ctx.prime[i].m;
            std::vector<uint64_t> x(n);
            for (uint64_t &v : x)
                v = rng() % m;
            for (int d = 0; d < 2; d++) {
                uint64_t w = ctx.prime[i].roots[d][k];
                EXPECT_EQ(reference_transform(x, w, m), naive_transform(x, w, m))
                    << "k " << k << ", modulus " << i << ", direction " << d;
            }
        }
    }
}

// One case of a kernel test: a length 2^k, a pattern, its values, a modulus and a direction,
// with the reference transform of the values.
struct KernelCase {
    int k;
    Pattern p;
    const std::vector<int64_t> &v;
    int i, d;
    uint64_t m;
    const std::vector<uint64_t> &want;
    std::string name() const {
        return "k " + std::to_string(k) + ", modulus " + std::to_string(i) + ", direction " +
               std::to_string(d) + ", " + pattern_name(p);
    }
};

// check(c) for every kernel length from k_min on, each with one pattern in turn (all of them up
// to 2^10), every modulus and both directions.
template <class Check> void for_each_kernel_case(std::mt19937_64 &rng, int k_min, const Check &check) {
    const ntt_context &ctx = ntt_ctx();
    for (int k = k_min; k <= NTT_KERNEL_LOG2_MAX; k++) {
        for (Pattern p : ALL_PATTERNS) {
            if (k > 10 && p != ALL_PATTERNS[k % 6])
                continue;
            std::vector<int64_t> v = pattern_values(p, (uint64_t)1 << k, rng);
            for (int i = 0; i < NTT_MODULUS_COUNT; i++) {
                uint64_t m = ctx.prime[i].m;
                for (int d = 0; d < 2; d++) {
                    auto want = reference_transform(reduce_all(v, m), ctx.prime[i].roots[d][k], m);
                    check(KernelCase{k, p, v, i, d, m, want});
                }
            }
        }
    }
}

// The natural-order kernel at every length, out of place and in place.
TEST_F(NttTransform, KernelMatchesReferenceKernelAtEveryLength) {
    std::mt19937_64 rng(21);
    for_each_kernel_case(rng, 3, [&](const KernelCase &c) {
        uint64_t n = (uint64_t)1 << c.k;
        Residues in(n), tmp(n), out(n), same(n);
        write_pattern(in, c.v, c.p, c.m, rng);
        copy_into(same, in);
        ntt_kernel(out.p, in.p, tmp.p, c.k, c.d, c.i);
        ntt_kernel(same.p, same.p, tmp.p, c.k, c.d, c.i);
        EXPECT_RESIDUES(out, c.want, c.m, c.name());
        EXPECT_RESIDUES(same, c.want, c.m, c.name() + ", in place");
    });
}

// The convolution's own forward kernel at every length it takes, in its order and its wider
// range.
TEST_F(NttTransform, InPlaceKernelMatchesReferenceKernelInItsOrder) {
    std::mt19937_64 rng(29);
    for_each_kernel_case(rng, 4, [&](const KernelCase &c) {
        uint64_t n = (uint64_t)1 << c.k;
        Residues x(n);
        write_pattern(x, c.v, c.p, c.m, rng);
        ntt_forward_inplace(x.p, c.k, c.d, c.i);
        int64_t bad = -1;
        for (uint64_t j = 0; j < n && bad < 0; j++) {
            uint64_t g = j / 16, col = j / 4 % 4, q = j % 4;
            uint64_t f = bit_reverse(16 * g + 4 * q + col, c.k);
            double val = x.p[j];
            if (!(std::fabs(val) < 3.0 * (double)c.m) ||
                reduce_signed((i128)(int64_t)val, c.m) != c.want[f])
                bad = (int64_t)j;
        }
        EXPECT_EQ(bad, -1) << c.name();
    });
}

TEST_F(NttTransform, KernelForwardThenInverseScalesByLength) {
    std::mt19937_64 rng(22);
    for (int k = 3; k <= NTT_KERNEL_LOG2_MAX; k++) {
        uint64_t n = (uint64_t)1 << k;
        for (Pattern p : {Pattern::Random, Pattern::RandomExtremes}) {
            std::vector<int64_t> v = pattern_values(p, n, rng);
            for (int i = 0; i < NTT_MODULUS_COUNT; i++) {
                uint64_t m = ctx.prime[i].m;
                Residues x(n), tmp(n);
                write_pattern(x, v, p, m, rng);
                ntt_kernel(x.p, x.p, tmp.p, k, 0, i);
                ntt_kernel(x.p, x.p, tmp.p, k, 1, i);
                EXPECT_RESIDUES(x, scaled(reduce_all(v, m), n % m, m), m,
                                "k " + std::to_string(k) + ", modulus " + std::to_string(i) + ", " +
                                    pattern_name(p));
            }
        }
    }
}

// n = 4 and 20 reach the tail that steps by g^4; 512 is what the column step passes at least.
TEST_F(NttTransform, MulPowersMultipliesEntryRByGToTheR) {
    std::mt19937_64 rng(23);
    for (int i = 0; i < NTT_MODULUS_COUNT; i++) {
        uint64_t m = ctx.prime[i].m;
        uint64_t gs[] = {1, m - 1, ctx.prime[i].roots[0][20], ctx.prime[i].roots[1][39], rng() % m};
        for (uint64_t n : {4, 20, 512}) {
            for (uint64_t g : gs) {
                for (Pattern p : {Pattern::Random, Pattern::RandomExtremes}) {
                    std::vector<int64_t> v = pattern_values(p, n, rng);
                    Residues x(n);
                    write_pattern(x, v, p, m, rng);
                    std::vector<uint64_t> want = reduce_all(v, m);
                    for (uint64_t r = 0; r < n; r++)
                        want[r] = (uint64_t)((unsigned __int128)want[r] * pow_mod(g, r, m) % m);
                    ntt_mul_powers(x.p, n, g, i);
                    EXPECT_RESIDUES(x, want, m,
                                    "n " + std::to_string(n) + ", modulus " + std::to_string(i) +
                                        ", g " + std::to_string(g) + ", " + pattern_name(p));
                }
            }
        }
    }
}

// One strip (n2 = 16) and several, where the twists must run on across strips; one, an odd and
// an even number of column levels; raw -0.0 and values at the ends of [-m, m). Row p of the
// forward result is the columns' transform at frequency bitrev(p), times d_p^c with
// d_p = w^bitrev(p); the inverse undoes that times n1.
TEST_F(NttTransform, ColumnPassTransformsColumnsAndTwistsRows) {
    std::mt19937_64 rng(24);
    const int shapes[][2] = {{1, 4}, {2, 5}, {3, 4}, {5, 4}, {3, 6}, {4, 5}, {6, 4}};
    for (auto [k1, k2] : shapes) {
        for (Pattern p : {Pattern::Random, Pattern::AllTop, Pattern::Alternating,
                          Pattern::NegativeZeros}) {
            uint64_t n1 = (uint64_t)1 << k1, n2 = (uint64_t)1 << k2, n = n1 * n2;
            std::vector<int64_t> v = pattern_values(p, n, rng);
            for (int i = 0; i < NTT_MODULUS_COUNT; i++) {
                uint64_t m = ctx.prime[i].m;
                for (int d = 0; d < 2; d++) {
                    Residues x(n);
                    write_pattern(x, v, p, m, rng);
                    std::vector<uint64_t> canon = reduce_all(v, m), want(n);
                    uint64_t w = ctx.prime[i].roots[d][k1 + k2];
                    for (uint64_t c = 0; c < n2; c++) {
                        std::vector<uint64_t> col(n1);
                        if (d == 0) {
                            for (uint64_t r = 0; r < n1; r++)
                                col[r] = canon[r * n2 + c];
                            col = naive_transform(col, ctx.prime[i].roots[0][k1], m);
                            for (uint64_t r = 0; r < n1; r++) {
                                uint64_t f = bit_reverse(r, k1);
                                want[r * n2 + c] = mul_mod_u128(col[f], pow_mod(w, f * c, m), m);
                            }
                        } else {
                            for (uint64_t r = 0; r < n1; r++) {
                                uint64_t f = bit_reverse(r, k1);
                                col[f] = mul_mod_u128(canon[r * n2 + c], pow_mod(w, f * c, m), m);
                            }
                            col = naive_transform(col, ctx.prime[i].roots[1][k1], m);
                            for (uint64_t r = 0; r < n1; r++)
                                want[r * n2 + c] = col[r];
                        }
                    }
                    std::string context = "k1 " + std::to_string(k1) + ", k2 " +
                                          std::to_string(k2) + ", modulus " + std::to_string(i) +
                                          ", direction " + std::to_string(d) + ", " +
                                          pattern_name(p);
                    ntt_column_pass(x.p, k1, k2, d, i);
                    EXPECT_RESIDUES(x, want, m, context);
                    if (d == 0) {
                        ntt_column_pass(x.p, k1, k2, 1, i);
                        EXPECT_RESIDUES(x, scaled(canon, n1, m), m, context + ", then inverse");
                    }
                }
            }
        }
    }
}

TEST_F(NttTransform, ConvolveMatchesNaiveCyclicConvolution) {
    std::mt19937_64 rng(25);
    for (int k = 3; k <= 10; k++)
        for (Pattern p : ALL_PATTERNS) EXPECT_EQ(convolution_mismatch(k, p, rng, true), "");
}

// Lengths from the single kernel through the first split ones (2^17 to 2^19).
TEST_F(NttTransform, ConvolveMatchesExactConvolution) {
    std::mt19937_64 rng(26);
    struct {
        int k;
        Pattern p;
    } cases[] = {{11, Pattern::Random},        {12, Pattern::RandomExtremes},
                 {12, Pattern::Alternating},   {13, Pattern::Random},
                 {14, Pattern::NegativeZeros}, {15, Pattern::RandomExtremes},
                 {16, Pattern::Random},        {18, Pattern::RandomExtremes},
                 {19, Pattern::Random},        {19, Pattern::RandomExtremes}};
    for (auto c : cases) EXPECT_EQ(convolution_mismatch(c.k, c.p, rng), "");
}

// A row convolution inside a longer product scales by 2^-k_full, not by its own length.
TEST_F(NttTransform, ConvolveScalesByTheFullLength) {
    std::mt19937_64 rng(27);
    const int shapes[][2] = {{10, 13}, {19, 21}};
    for (auto [k, k_full] : shapes) {
        uint64_t n = (uint64_t)1 << k;
        std::vector<int64_t> vx = pattern_values(Pattern::Random, n, rng);
        std::vector<int64_t> vy = pattern_values(Pattern::Random, n, rng);
        std::vector<i128> exact = exact_cyclic(vx, vy);
        for (int i = 0; i < NTT_MODULUS_COUNT; i++) {
            uint64_t m = ctx.prime[i].m;
            Residues x(n), y(n);
            write_pattern(x, vx, Pattern::Random, m, rng);
            write_pattern(y, vy, Pattern::Random, m, rng);
            ntt_convolve(x.p, y.p, k, k_full, i);
            const uint64_t scale = ctx.prime[i].inv_pow2[k_full - k];
            EXPECT_RESIDUES(x, scaled(reduce_all(exact, m), scale, m), m,
                            "k " + std::to_string(k) + ", k_full " + std::to_string(k_full) +
                                ", modulus " + std::to_string(i));
        }
    }
}

// The product hands the convolution b's residues partly in the result's storage: rows
// [0, head_rows) in one array, the rest in another. Both pieces, each alone, and one row of a
// single kernel's length held apart, against the same convolution of one whole array (which
// the tests above hold against the exact convolution), bit for bit.
TEST_F(NttTransform, ConvolveTakesTheSecondArrayInTwoPieces) {
    std::mt19937_64 rng(28);
    struct {
        int k;
        uint64_t head_rows;
    } cases[] = {{19, 0}, {19, 1}, {19, 3}, {19, 4}, {20, 7}, {12, 0}, {12, 1}};
    for (auto c : cases) {
        const uint64_t n = (uint64_t)1 << c.k, rows = ntt_convolve_rows(c.k);
        const uint64_t row_len = ntt_convolve_row_len(c.k), split = c.head_rows * row_len;
        ASSERT_EQ(rows * row_len, n);
        std::vector<int64_t> vx = pattern_values(Pattern::Random, n, rng);
        std::vector<int64_t> vy = pattern_values(Pattern::RandomExtremes, n, rng);
        const int i = c.k % NTT_MODULUS_COUNT;
        const uint64_t m = ctx.prime[i].m;
        Residues x(n), whole(n), y(n), head(split + 8), tail(n - split + 8);
        Residues scratch(ntt_convolve_scratch_len(c.k));
        write_pattern(x, vx, Pattern::Random, m, rng);
        write_pattern(y, vy, Pattern::RandomExtremes, m, rng);
        copy_into(whole, x);
        for (uint64_t j = 0; j < n; j++)
            (j < split ? head.p[j] : tail.p[j - split]) = y.p[j];
        ntt_convolve(whole.p, y.p, c.k, c.k, i);
        ntt_convolve_in(x.p, {head.p, c.head_rows, tail.p}, c.k, c.k, i, scratch.p);
        EXPECT_EQ(std::memcmp(x.p, whole.p, n * sizeof(double)), 0)
            << "k " << c.k << ", head rows " << c.head_rows;
    }
}

// Operands whose points from live on are zero: the convolution, the spectrum and the square told
// so read only the first ntt_forward_read_len points (the rest here hold NaN, which would spread
// into every result they reached) and give, bit for bit, what the same calls on the zero-padded
// arrays give. In-cache kernels with an odd and an even number of passes above the leaves, two
// and four rows, strips of odd and even depth, b in two pieces; live at and around the half.
TEST_F(NttTransform, ZeroTopHalfIsNotRead) {
    std::mt19937_64 rng(31);
    struct {
        int k;
        uint64_t head_rows;
    } cases[] = {{5, 1}, {6, 1}, {12, 1}, {16, 1}, {17, 1}, {18, 2}, {19, 3}, {20, 1}};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (auto c : cases) {
        const uint64_t n = (uint64_t)1 << c.k, split = c.head_rows * ntt_convolve_row_len(c.k);
        const int i = c.k % NTT_MODULUS_COUNT;
        const uint64_t m = ctx.prime[i].m;
        for (uint64_t live : {n / 2 - 3, n / 2, n / 4 + 1, n / 2 + 1}) {
            const uint64_t read = ntt_forward_read_len(c.k, live);
            ASSERT_EQ(read, live <= n / 2 ? n / 2 : n);
            std::vector<int64_t> vx = pattern_values(Pattern::RandomExtremes, n, rng);
            std::vector<int64_t> vy = pattern_values(Pattern::Random, n, rng);
            Residues x(n), y(n), want_x(n), want_y(n), sq(n), want_sq(n);
            Residues head(split + 8), tail(n - split + 8), scratch(ntt_convolve_scratch_len(c.k));
            write_pattern(x, vx, Pattern::RandomExtremes, m, rng);
            write_pattern(y, vy, Pattern::Random, m, rng);
            for (uint64_t j = live; j < n; j++)
                x[j] = y[j] = 0.0;
            copy_into(want_x, x);
            copy_into(want_y, y);
            copy_into(want_sq, x);
            for (uint64_t j = read; j < n; j++)
                x[j] = y[j] = nan;
            copy_into(sq, x);
            for (uint64_t j = 0; j < n; j++)
                (j < split ? head.p[j] : tail.p[j - split]) = y.p[j];
            ntt_convolve(want_x.p, want_y.p, c.k, c.k, i);
            ntt_convolve_in(x.p, {head.p, c.head_rows, tail.p}, c.k, c.k, i, scratch.p, live,
                            live);
            ntt_square_in(want_sq.p, c.k, c.k, i, scratch.p);
            ntt_square_in(sq.p, c.k, c.k, i, scratch.p, live);
            for (uint64_t j = 0; j < n; j++)
                y.p[j] = j < split ? head.p[j] : tail.p[j - split];
            const std::string what = "k " + std::to_string(c.k) + ", live " + std::to_string(live);
            EXPECT_EQ(std::memcmp(x.p, want_x.p, n * sizeof(double)), 0) << what;
            EXPECT_EQ(std::memcmp(y.p, want_y.p, n * sizeof(double)), 0) << what << " (spectrum)";
            EXPECT_EQ(std::memcmp(sq.p, want_sq.p, n * sizeof(double)), 0) << what << " (square)";
        }
    }
}

// Under a thread setting above one the passes of a split convolution run in blocks on the pool.
// Each block computes what the one loop over them does, so the doubles come out the same: a
// convolution with its second array in two pieces (and that array's spectrum), a product
// against a spectrum made once, and a square, with two and four rows and with strips of columns
// (2^17 to 2^20 points), at settings 3 and 4 against the same calls on one thread.
static std::vector<double> split_convolution_results(int k, int threads) {
    const int before = bigfloat_set_threads(threads);
    const uint64_t n = (uint64_t)1 << k, split = ntt_convolve_row_len(k);
    const int i = k % NTT_MODULUS_COUNT;
    const uint64_t m = ctx.prime[i].m;
    std::mt19937_64 rng(30 + k); // the same data for every setting
    std::vector<int64_t> vx = pattern_values(Pattern::Random, n, rng);
    std::vector<int64_t> vy = pattern_values(Pattern::RandomExtremes, n, rng);
    Residues x(n), x2(n), x3(n), y(n), head(split), tail(n - split);
    Residues scratch(ntt_convolve_scratch_len(k));
    write_pattern(x, vx, Pattern::Random, m, rng);
    write_pattern(y, vy, Pattern::RandomExtremes, m, rng);
    copy_into(x2, x);
    copy_into(x3, x);
    for (uint64_t j = 0; j < n; j++)
        (j < split ? head.p[j] : tail.p[j - split]) = y.p[j];
    ntt_convolve_in(x.p, {head.p, 1, tail.p}, k, k, i, scratch.p);
    const ntt_rows_t rows = {y.p, ntt_convolve_rows(k), nullptr};
    ntt_spectrum_in(rows, k, i, scratch.p);
    ntt_convolve_spectrum_in(x2.p, rows, k, k, i, scratch.p);
    ntt_square_in(x3.p, k, k, i, scratch.p);
    bigfloat_set_threads(before);
    std::vector<double> all;
    for (const Residues *r : {&x, &head, &tail, &y, &x2, &x3})
        all.insert(all.end(), r->p, r->p + r->n);
    return all;
}

TEST_F(NttTransform, ThreadSettingsGiveTheSameSplitConvolution) {
    for (int k = 17; k <= 20; k++) {
        const std::vector<double> one = split_convolution_results(k, 1);
        for (int threads : {3, 4}) {
            const std::vector<double> many = split_convolution_results(k, threads);
            ASSERT_EQ(many.size(), one.size());
            EXPECT_EQ(std::memcmp(many.data(), one.data(), one.size() * sizeof(double)), 0)
                << "k " << k << ", threads " << threads;
        }
    }
}

TEST_F(NttTransform, ConsistencyChecksStopTooShortLengths) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Residues x(64), tmp(64);
    for (uint64_t j = 0; j < 64; j++)
        x[j] = 0;
    EXPECT_DEATH(ntt_kernel(x.p, x.p, tmp.p, 2, 0, 0), "libvesk: consistency check failed: n >= 8");
    EXPECT_DEATH(ntt_mul_powers(x.p, 1, 1, 0),
                 "libvesk: consistency check failed: n >= 2");
    EXPECT_DEATH(ntt_column_pass(x.p, 3, 3, 0, 0), "libvesk: consistency check failed: k2 >= 4");
}
