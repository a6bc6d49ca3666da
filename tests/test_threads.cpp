// Several threads at once, each on its own records: products of every kind (schoolbook,
// Karatsuba, NTT over a range of transform lengths), divisions, square roots, text
// conversions both ways and the pi series, compared afterwards with the same work done in one
// thread. The threads start together before the engine has built any twiddle array, so the
// arrays of every length are built while other threads want them too; run under
// ThreadSanitizer (the tsan preset), this is the check that the library shares no unguarded
// state between operations on distinct records. It runs again with the thread setting at 4,
// so that the threads share the library's pool too, and with the allocator keeping large
// blocks for reuse.
//
// The threaded test must be the first NTT use of its process, so it comes first in this file
// and nothing here multiplies before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <latch>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "oracle.h"

#undef mpn_mul // gmp.h's; the limb layer's own comes next
#include "const/pi_series.h"
#include "mpn/mpn.h"
#include "mpn/residue.h"
#include "ntt/ntt.h"

using namespace vesk;

namespace {

const int THREADS = 4;

// Operand lengths in limbs: schoolbook, Karatsuba and the NTT on both sides of each switch of mpn.h
// products whose transforms run from 2^7 to 2^16 points.
const uint64_t SIZES[] = {1,    2,    3,    7,    16,   27,    28,    41,    64,
                          99,   100,  140,  210,  330,  500,   760,   1150,  1700,
                          2600, 3900, 5900, 8800, 13000, 20000, 30000, 45000};
const size_t SIZE_COUNT = sizeof SIZES / sizeof SIZES[0];
// Divisions and text conversions cost several products each: they stop at these lengths.
const uint64_t DIV_LIMBS_MAX = 8800;
const uint64_t TEXT_LIMBS_MAX = 3900;

// What an operation left behind: its status and result record, or its text.
struct Outcome {
    std::string what;
    int status = 0;
    int sign = 0;
    int64_t exponent = 0;
    std::vector<limb_t> limbs;
    std::string text;

    bool operator==(const Outcome &o) const {
        return what == o.what && status == o.status && sign == o.sign &&
               exponent == o.exponent && limbs == o.limbs && text == o.text;
    }
};

Outcome outcome(std::string what, int status, const bigfloat_t *r) {
    Outcome o;
    o.what = std::move(what);
    o.status = status;
    o.sign = r->sign;
    o.exponent = r->exponent;
    o.limbs.assign(r->limbs, r->limbs + r->limb_count);
    return o;
}

// FNV-1a of the bytes of n doubles, to keep a long array's outcome short.
std::string digest(const double *x, uint64_t n) {
    uint64_t h = 14695981039346656037u;
    const unsigned char *p = (const unsigned char *)x;
    for (uint64_t j = 0; j < n * sizeof(double); j++)
        h = (h ^ p[j]) * 1099511628211u;
    return std::to_string(h);
}

// The twiddle arrays of every length, fetched from the longest down or from the shortest up.
void fetch_twiddles(std::vector<Outcome> &out, bool longest_first) {
    for (int j = 1; j <= NTT_KERNEL_LOG2_MAX; j++) {
        const int k = longest_first ? NTT_KERNEL_LOG2_MAX + 1 - j : j;
        for (int i = 0; i < NTT_MODULUS_COUNT; i++)
            for (int d = 0; d < 2; d++) {
                Outcome o;
                o.what = "twiddles " + std::to_string(k);
                o.text = digest(ntt_ctx().twiddles(k, d, i), (uint64_t)1 << (k - 1));
                out.push_back(std::move(o));
            }
    }
}

// One cyclic convolution of 2^k random residues modulo prime i, k > 18: the four-step split.
void long_convolution(std::vector<Outcome> &out, std::mt19937_64 &rng, int k, int i) {
    const uint64_t n = (uint64_t)1 << k, m = ntt_ctx().prime[i].m;
    double *x = (double *)vesk_alloc_aligned(2 * n * sizeof(double)), *y = x + n;
    for (uint64_t j = 0; j < 2 * n; j++)
        x[j] = (double)(rng() % m);
    ntt_convolve(x, y, k, k, i);
    Outcome o;
    o.what = "convolution 2^" + std::to_string(k) + " modulo " + std::to_string(i);
    o.text = digest(x, n);
    out.push_back(std::move(o));
    vesk_free_aligned(x);
}

// The series over a few hundred terms, long enough to split into pieces under a setting
// above 1.
void series(std::vector<Outcome> &out, int t) {
    const int64_t n_terms = 300 + 150 * t;
    const uint64_t prec = 20000 + 1000 * (uint64_t)t;
    Big P, Q, G;
    chud_bs(&P, &Q, &G, 0, n_terms, false, prec);
    out.push_back(outcome("series P " + std::to_string(n_terms), 0, &P));
    out.push_back(outcome("series Q " + std::to_string(n_terms), 0, &Q));
}

std::string label(const char *op, uint64_t n, uint64_t m = 0) {
    return std::string(op) + " " + std::to_string(n) + (m ? "x" + std::to_string(m) : "");
}

// The work of thread t, the same whichever thread runs it. Each thread starts at a different
// place in SIZES and wraps around, so that different threads want different lengths first;
// half of them first fetch the twiddle arrays of every length directly.
std::vector<Outcome> workload(int t) {
    std::vector<Outcome> out;
    std::mt19937_64 rng = test_rng(1000 + (uint64_t)t);
    if (t % 2)
        fetch_twiddles(out, t % 4 == 1);
    const uint32_t modes[] = {RND_N, RND_Z, RND_D, RND_U, RND_NA, RND_F};
    const int radices[] = {10, 16, 3, 36};
    for (size_t s = 0; s < SIZE_COUNT; s++) {
        const uint64_t n = SIZES[(s + t * SIZE_COUNT / THREADS) % SIZE_COUNT];
        const uint32_t mode = modes[(s + t) % 6];
        const Pattern pattern = (Pattern)((s + t) % (int)Pattern::Count);
        Big a, b, c, r;
        random_record(&a, rng, n, (int64_t)(rng() % 200) - 100, pattern);
        random_record(&b, rng, n, (int64_t)(rng() % 200) - 100, Pattern::Random);
        const uint64_t short_len = n / 5 + 1;
        random_record(&c, rng, short_len, 3, Pattern::LongRuns);

        out.push_back(outcome(label("exact product", n),
                              bigfloat_mul(&r, &a, &b, PREC_INF, RND_N), &r));
        const uint64_t prec = 64 * n - 17 + rng() % 30;
        out.push_back(outcome(label("rounded product", n),
                              bigfloat_mul(&r, &a, &b, prec, mode), &r));
        out.push_back(outcome(label("unbalanced product", n, short_len),
                              bigfloat_mul(&r, &a, &c, PREC_INF, RND_N), &r));
        Big sq = a;
        out.push_back(outcome(label("square in place", n),
                              bigfloat_mul(&sq, &sq, &sq, 64 * n, mode), &sq));
        if (n <= DIV_LIMBS_MAX) {
            out.push_back(outcome(label("quotient", n),
                                  bigfloat_div(&r, &a, &b, 64 * n + 5, mode), &r));
            Big root = a;
            root->sign = 0;
            out.push_back(outcome(label("square root in place", n),
                                  bigfloat_sqrt(&root, &root, 64 * n - 3, mode), &root));
        }
        if (n <= TEXT_LIMBS_MAX) {
            const int radix = radices[(s + t) % 4];
            const uint64_t digits = 10 + 16 * n;
            char *text = nullptr;
            uint64_t len = bigfloat_to_text(&text, &a, radix, digits);
            Outcome o;
            o.what = label("text", n) + " radix " + std::to_string(radix);
            o.text.assign(text, len);
            out.push_back(std::move(o));
            out.push_back(outcome(label("text read back", n) + " radix " + std::to_string(radix),
                                  bigfloat_set_str(&r, text, radix, 64 * n, mode), &r));
            bigfloat_release(text);
        }
    }
    series(out, t);
    long_convolution(out, rng, NTT_KERNEL_LOG2_MAX + 1 + t % 2, t % NTT_MODULUS_COUNT);
    if (t % 2 == 0)
        fetch_twiddles(out, t % 4 == 0);
    return out;
}

void expect_same(const std::vector<Outcome> &got, const std::vector<Outcome> &want, int t) {
    ASSERT_EQ(got.size(), want.size()) << "thread " << t;
    for (size_t j = 0; j < got.size(); j++)
        EXPECT_TRUE(got[j] == want[j]) << "thread " << t << ", " << want[j].what
                                       << " (threaded: " << got[j].what << ")";
}

// The workloads in THREADS threads at once under the given thread setting, each compared with
// the same work in one thread under the default setting.
void expect_threads_give_single_thread_results(int setting) {
    const int previous = bigfloat_set_threads(setting);
    std::vector<std::vector<Outcome>> threaded(THREADS);
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([t, &start, &threaded] {
            start.arrive_and_wait();
            threaded[t] = workload(t);
        });
    for (std::thread &th : threads)
        th.join();
    bigfloat_set_threads(previous);

    for (int t = 0; t < THREADS; t++)
        expect_same(threaded[t], workload(t), t);
}

TEST(Threads, DistinctRecordsInSeveralThreadsGiveTheSingleThreadResults) {
    for (int k = 1; k <= NTT_KERNEL_LOG2_MAX; k++)
        ASSERT_FALSE(ntt_ctx().twiddles_built(k))
            << "the threaded test must be the first NTT use of its process";
    expect_threads_give_single_thread_results(1);
}

TEST(Threads, TheSameWithThePoolAtFourThreads) { expect_threads_give_single_thread_results(4); }

// Freed blocks of a megabyte and more (the longer products' work space, the long convolutions)
// go from thread to thread: none may be handed out twice, or to a request it is too short for.
TEST(Threads, TheSameWithLargeBlocksKeptForReuse) {
    vesk_keep_large_blocks(1); // from nothing kept, counting afresh
    expect_threads_give_single_thread_results(4);
}

// The NTT products above cover a range of transform lengths, so that the twiddle arrays of
// many lengths were built concurrently.
TEST(Threads, ProductsSpanManyTransformLengths) {
    std::set<int> lengths;
    for (uint64_t n : SIZES) {
        ntt_params_t p;
        if (n >= MUL_NTT_MIN_LIMBS && ntt_choose_params(2 * n, &p))
            lengths.insert(p.len_log2);
    }
    EXPECT_LE(*lengths.begin(), 7);
    EXPECT_GE(*lengths.rbegin(), 16);
    EXPECT_EQ((int)lengths.size(), *lengths.rbegin() - *lengths.begin() + 1) << "a gap";
}

// Under threads a long array's residue is summed in blocks that start anywhere in the period
// of 61 limbs; the weights of their starts must make it the residue of the whole.
TEST(Threads, ResiduesOfLongArraysInBlocks) {
    std::mt19937_64 rng(test_seed(63));
    SCOPED_TRACE(seed_trace(test_seed(63)));
    const unsigned long prime = (1ul << 61) - 1;
    for (uint64_t n : {(uint64_t)1 << 17, ((uint64_t)1 << 18) + 3 * 61 + 5, (uint64_t)1000003}) {
        const std::vector<limb_t> x = random_mantissa(rng, n, Pattern::Random);
        mpz_t z;
        mpz_init(z);
        mpz_import(z, n, -1, sizeof(limb_t), 0, 0, x.data());
        const uint64_t expected = mpz_fdiv_ui(z, prime);
        mpz_clear(z);
        for (int threads : {1, 2, 3, 8}) {
            const int previous = bigfloat_set_threads(threads);
            EXPECT_EQ(limbs_residue(x.data(), n), expected) << n << " limbs, " << threads;
            bigfloat_set_threads(previous);
        }
    }
}

} // namespace
