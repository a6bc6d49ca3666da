// Throughput of the NTT engine: the cyclic convolution modulo one prime, 2^10 to 2^24 points
// (single kernels up to 2^16, columns and rows above), and the whole limb product at product
// lengths of 10^3 to 10^6 limbs, balanced, as a square, and with one operand of 1000 limbs;
// and every candidate plan of a few shapes, each by itself (BM_ntt_plan), the data to fit the
// cost model to. The _threads variants run one long convolution, or one product, under a
// thread setting. The convolution's result and y's spectrum are valid residues again, so each
// iteration convolves the previous one's output without a refill. At the end, per point against
// FLINT 3's small-prime FFT when the build has it, and the column pass alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "libvesk.h"
#include "ntt/ntt.h"

using namespace vesk;

static void time_convolve(benchmark::State &state, int k) {
    uint64_t n = (uint64_t)1 << k;
    const int i = 0;
    uint64_t m = ntt_ctx().prime[i].m;
    double *x = (double *)vesk_alloc_aligned(n * sizeof(double));
    double *y = (double *)vesk_alloc_aligned(n * sizeof(double));
    std::mt19937_64 rng(k);
    for (uint64_t j = 0; j < n; j++) {
        x[j] = (double)(rng() % m);
        y[j] = (double)(rng() % m);
    }
    ntt_convolve(x, y, k, k, i); // builds the twiddle arrays outside the timing
    for (auto _ : state) {
        ntt_convolve(x, y, k, k, i);
        benchmark::DoNotOptimize(x);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)n);
    state.counters["time_per_point"] = benchmark::Counter(
        (double)n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    vesk_free_aligned(x);
    vesk_free_aligned(y);
}

static void BM_ntt_convolve(benchmark::State &state) { time_convolve(state, (int)state.range(0)); }
BENCHMARK(BM_ntt_convolve)->DenseRange(10, 24)->Unit(benchmark::kMicrosecond);

static void BM_ntt_convolve_threads(benchmark::State &state) {
    const int before = bigfloat_set_threads((int)state.range(1));
    time_convolve(state, (int)state.range(0));
    bigfloat_set_threads(before);
}
BENCHMARK(BM_ntt_convolve_threads)
    ->ArgsProduct({{20, 22, 24}, {1, 2, 4, 8}})
    ->ArgNames({"log2", "threads"})
    ->Unit(benchmark::kMicrosecond);

static std::vector<limb_t> random_limbs(uint64_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<limb_t> v(n);
    for (limb_t &x : v) x = rng();
    return v;
}

// ntt_mul into rp of a and b, whose lengths add up to the product length.
static void time_product(benchmark::State &state, uint64_t a_len, uint64_t b_len, bool square) {
    const uint64_t product_len = a_len + b_len;
    std::vector<limb_t> a = random_limbs(a_len, 4), b = random_limbs(b_len, 5), r(product_len);
    const limb_t *bp = square ? a.data() : b.data();
    ntt_mul(r.data(), a.data(), a_len, bp, b_len); // builds the twiddle arrays
    for (auto _ : state) {
        ntt_mul(r.data(), a.data(), a_len, bp, b_len);
        benchmark::ClobberMemory();
    }
    ntt_params_t p;
    ntt_choose_params(product_len, &p);
    state.counters["mods"] = p.mod_count;
    state.counters["log2"] = p.len_log2;
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)product_len);
}

static void BM_ntt_mul(benchmark::State &state) {
    const uint64_t product_len = (uint64_t)state.range(0), half = product_len / 2;
    time_product(state, product_len - half, half, false);
}
static void BM_ntt_mul_square(benchmark::State &state) {
    const uint64_t half = (uint64_t)state.range(0) / 2;
    time_product(state, half, half, true);
}
static void BM_ntt_mul_by_1000(benchmark::State &state) {
    time_product(state, (uint64_t)state.range(0) - 1000, 1000, false);
}
BENCHMARK(BM_ntt_mul)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->ArgName("limbs")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ntt_mul_square)->Arg(10000)->Arg(1000000)->ArgName("limbs")
    ->Unit(benchmark::kMicrosecond);
// Balanced: both operands of the given length, as bench_mul's balanced products.
static void BM_ntt_mul_threads(benchmark::State &state) {
    const uint64_t n = (uint64_t)state.range(0);
    const int before = bigfloat_set_threads((int)state.range(1));
    time_product(state, n, n, false);
    bigfloat_set_threads(before);
}
BENCHMARK(BM_ntt_mul_threads)
    ->ArgsProduct({{500000, 1000000, 10000000}, {1, 2, 4, 8}})
    ->ArgNames({"limbs", "threads"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ntt_mul_by_1000)->Arg(100000)->Arg(1000000)->ArgName("limbs")
    ->Unit(benchmark::kMicrosecond);

// Every candidate plan of one shape side by side, to check the cost model's choice against the
// clock: the chosen plan, the whole product at a power of two for each moduli count, the lengths
// between, and the cuts into pieces. Each is named by its moduli, length and pieces, with the
// model's estimate and whether it is the one ntt_choose_plan takes. From 10^7 limbs a plan's
// time moves by several percent with the plans run before it in the same process, so a close
// call is settled by filtering to the two plans alone, in both orders.
namespace {

void time_plan(benchmark::State &state, uint64_t a_len, uint64_t b_len, bool square,
               ntt_plan_t plan) {
    std::vector<limb_t> a = random_limbs(a_len, 4), b = random_limbs(b_len, 5);
    std::vector<limb_t> r(a_len + b_len);
    const limb_t *bp = square ? a.data() : b.data();
    ntt_mul_planned(r.data(), a.data(), a_len, bp, b_len, plan);
    for (auto _ : state) {
        ntt_mul_planned(r.data(), a.data(), a_len, bp, b_len, plan);
        benchmark::ClobberMemory();
    }
    state.counters["model_ms"] = ntt_plan_cost_ns(plan, a_len, b_len) * 1e-6;
}

bool same_plan(const ntt_plan_t &x, const ntt_plan_t &y) {
    return x.p.mod_count == y.p.mod_count && x.p.len_log2 == y.p.len_log2 &&
           x.p.chunk_bits == y.p.chunk_bits && x.pieces == y.pieces && x.tail_log2 == y.tail_log2;
}

std::vector<ntt_plan_t> candidate_plans(uint64_t an, uint64_t bn, bool square) {
    std::vector<ntt_plan_t> plans;
    ntt_params_t whole;
    ntt_choose_params(an + bn, &whole);
    for (int K = 3; K <= NTT_MODULUS_COUNT; K++) {
        for (int L = whole.len_log2 - 1; L <= whole.len_log2 + 1; L++) {
            ntt_plan_t w;
            if (!ntt_cut_plan(an, bn, K, L, &w) || w.pieces != 1) continue;
            w.square = square;
            plans.push_back(w);
            break;
        }
        for (int shift = 1; shift <= 2; shift++) {
            ntt_plan_t t;
            if (ntt_truncated_plan(an, bn, square, K, shift, &t)) plans.push_back(t);
        }
        for (int L = NTT_TRANSFORM_LOG2_MIN; !square && an >= 2 * bn && L < whole.len_log2; L++) {
            ntt_plan_t c;
            if (ntt_cut_plan(an, bn, K, L, &c) && c.pieces >= 2 && c.pieces <= 64)
                plans.push_back(c);
        }
    }
    return plans;
}

std::string plan_name(uint64_t an, uint64_t bn, bool square, const ntt_plan_t &p, bool chosen) {
    std::string s = "BM_ntt_plan/" + std::to_string(an) + "/" + std::to_string(bn) +
                    (square ? "/sqr" : "/mul") + "/K" + std::to_string(p.p.mod_count) + "_L" +
                    std::to_string(p.p.len_log2);
    if (p.tail_log2) s += "+" + std::to_string(p.tail_log2);
    if (p.pieces > 1) s += "_x" + std::to_string(p.pieces);
    return s + (chosen ? "_chosen" : "");
}

struct plan_shape {
    uint64_t a_len, b_len;
    bool square;
};

const plan_shape PLAN_SHAPES[] = {
    {30000, 30000, false},     {100000, 100000, false},   {300000, 300000, false},
    {1000000, 1000000, false}, {3000000, 3000000, false}, {10000000, 10000000, false},
    {100000, 100000, true},    {1000000, 1000000, true},  {10000000, 10000000, true},
    {200000, 100000, false},   {2000000, 1000000, false}, {1000000, 100000, false},
    {10000000, 1000000, false}, {10000, 1000, false},     {100000, 1000, false},
    {10000000, 100000, false}, {10000, 10000, false}, {20000, 10000, false},
    {100000, 10000, false},
    // Near the model's crossovers, where the choice is close: balanced, 1:2, squares, and short
    // products against shorter ones.
    {40526, 40526, false}, {59334, 59334, false}, {65268, 65268, false}, {127189, 127189, false},
    {329896, 329896, false}, {642875, 642875, false}, {1252782, 1252782, false},
    {2441319, 2441319, false}, {4757441, 4757441, false}, {855667, 427833, false},
    {1667454, 833727, false}, {6965369, 3482684, false}, {13573534, 6786767, false},
    {6024, 3012, false}, {127189, 127189, true}, {2441319, 2441319, true},
    {1442, 144, false}, {11739, 1173, false}, {4114, 41, false}, {27680, 276, false},
    {3740, 374, false}, {555, 55, false}, {100, 10, false}, {12912, 1291, false},
    {1744, 174, false}, {17187, 171, false}, {194, 97, false},
};

const bool plans_registered = [] {
    for (const plan_shape &sh : PLAN_SHAPES) {
        ntt_plan_t chosen;
        ntt_choose_plan(sh.a_len, sh.b_len, sh.square, &chosen);
        for (const ntt_plan_t &p : candidate_plans(sh.a_len, sh.b_len, sh.square))
            benchmark::RegisterBenchmark(
                plan_name(sh.a_len, sh.b_len, sh.square, p, same_plan(p, chosen)).c_str(),
                [sh, p](benchmark::State &st) { time_plan(st, sh.a_len, sh.b_len, sh.square, p); })
                ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace

// Per point and transform, against FLINT 3's small-prime FFT on one prime: one forward
// transform (BM_ntt_forward, BM_flint_sd_fft; the _half variants on input whose upper half is
// zero) and a whole cyclic convolution of three transforms and the pointwise product
// (BM_ntt_conv_refilled, BM_flint_sd_conv), 2^16 to 2^25 points. Each
// iteration starts from the same residues, copied in outside the timing, so that every run sees
// valid input whatever range the previous one left.
namespace {

struct refill_t {
    uint64_t n;
    std::vector<double> x0, y0;
    double *x, *y;

    // Positions from live on are zero, as a product's operands leave them.
    refill_t(int k, uint64_t m, uint64_t live = UINT64_MAX) : n((uint64_t)1 << k), x0(n), y0(n) {
        std::mt19937_64 rng(k);
        for (uint64_t j = 0; j < n; j++) {
            x0[j] = j < live ? (double)(rng() % m) : 0.0;
            y0[j] = j < live ? (double)(rng() % m) : 0.0;
        }
        x = (double *)vesk_alloc_aligned(n * sizeof(double));
        y = (double *)vesk_alloc_aligned(n * sizeof(double));
        refill();
    }
    ~refill_t() {
        vesk_free_aligned(x);
        vesk_free_aligned(y);
    }
    void refill() {
        std::copy(x0.begin(), x0.end(), x);
        std::copy(y0.begin(), y0.end(), y);
    }
};

// Runs step() once per iteration on fresh input, timing only the step.
template <class Step> void time_refilled(benchmark::State &state, refill_t &d, const Step &step) {
    double seconds = 0;
    for (auto _ : state) {
        d.refill();
        const auto t0 = std::chrono::steady_clock::now();
        step();
        benchmark::ClobberMemory();
        const std::chrono::duration<double> t = std::chrono::steady_clock::now() - t0;
        state.SetIterationTime(t.count());
        seconds += t.count();
    }
    state.counters["ns_per_point"] = seconds * 1e9 / ((double)state.iterations() * (double)d.n);
}

// The forward transform of an input whose nonzero part is live points long.
void time_forward(benchmark::State &state, int k, uint64_t live) {
    refill_t d(k, ntt_ctx().prime[0].m, live);
    const uint64_t len = ntt_convolve_scratch_len(k);
    double *scratch = len ? (double *)vesk_alloc_aligned(len * sizeof(double)) : nullptr;
    const ntt_rows_t y = {d.y, ntt_convolve_rows(k), nullptr};
    ntt_spectrum_in(y, k, 0, scratch); // the twiddles
    time_refilled(state, d, [&] { ntt_spectrum_in(y, k, 0, scratch, live); });
    vesk_free_aligned(scratch);
}

void BM_ntt_forward(benchmark::State &state) {
    time_forward(state, (int)state.range(0), NTT_LIVE_ALL);
}

// The upper half zero, as each operand of a balanced product leaves it.
void BM_ntt_forward_half(benchmark::State &state) {
    const int k = (int)state.range(0);
    time_forward(state, k, (uint64_t)1 << (k - 1));
}

void BM_ntt_conv_refilled(benchmark::State &state) {
    const int k = (int)state.range(0);
    refill_t d(k, ntt_ctx().prime[0].m);
    ntt_convolve(d.x, d.y, k, k, 0);
    time_refilled(state, d, [&] { ntt_convolve(d.x, d.y, k, k, 0); });
}

// The column pass of a long transform alone (rows of 2^16 points), forward and inverse.
void BM_ntt_column_pass(benchmark::State &state) {
    const int k = (int)state.range(0), direction = (int)state.range(1);
    const int k1 = (int)ntt_convolve_rows(k) == 1 ? 0 : __builtin_ctzll(ntt_convolve_rows(k));
    refill_t d(k, ntt_ctx().prime[0].m);
    ntt_column_pass(d.x, k1, k - k1, direction, 0);
    time_refilled(state, d, [&] { ntt_column_pass(d.x, k1, k - k1, direction, 0); });
}
BENCHMARK(BM_ntt_column_pass)
    ->ArgsProduct({{20, 22, 23, 24, 25}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ntt_forward)->DenseRange(16, 25)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ntt_forward_half)
    ->DenseRange(16, 25)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ntt_conv_refilled)
    ->DenseRange(16, 25)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

#ifdef VESK_BENCH_FLINT3
// The header is C11: its one atomic field is read through these names.
#include <atomic>
#define _Atomic(T) std::atomic<T>
using std::atomic_load_explicit;
using std::memory_order_relaxed;
#include <flint/fft_small.h>
#undef _Atomic
#include <flint/nmod.h>

namespace {

// FLINT's own first prime of its products.
const ulong FLINT_SD_PRIME = UWORD(0x0003f00000000001);

struct flint_prime_t {
    sd_fft_ctx_t q;
    explicit flint_prime_t(int k) {
        sd_fft_ctx_init_prime(q, FLINT_SD_PRIME);
        sd_fft_ctx_fit_depth(q, (ulong)k);
    }
    ~flint_prime_t() { sd_fft_ctx_clear(q); }
};

void BM_flint_sd_fft(benchmark::State &state) {
    const int k = (int)state.range(0);
    flint_prime_t f(k);
    refill_t d(k, FLINT_SD_PRIME);
    time_refilled(state, d, [&] { sd_fft_trunc(f.q, d.x, (ulong)k, d.n, d.n); });
}

void BM_flint_sd_fft_half(benchmark::State &state) {
    const int k = (int)state.range(0);
    flint_prime_t f(k);
    refill_t d(k, FLINT_SD_PRIME, (uint64_t)1 << (k - 1));
    time_refilled(state, d, [&] { sd_fft_trunc(f.q, d.x, (ulong)k, d.n / 2, d.n); });
}

void BM_flint_sd_conv(benchmark::State &state) {
    const int k = (int)state.range(0);
    flint_prime_t f(k);
    refill_t d(k, FLINT_SD_PRIME);
    const ulong scale = nmod_inv(nmod_pow_ui(2, (ulong)k, f.q->mod), f.q->mod);
    time_refilled(state, d, [&] {
        sd_fft_trunc(f.q, d.y, (ulong)k, d.n, d.n);
        sd_fft_trunc(f.q, d.x, (ulong)k, d.n, d.n);
        sd_fft_ctx_point_mul(f.q, d.x, d.y, scale, (ulong)k);
        sd_ifft_trunc(f.q, d.x, (ulong)k, d.n);
    });
}

BENCHMARK(BM_flint_sd_fft)->DenseRange(16, 25)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_flint_sd_fft_half)
    ->DenseRange(16, 25)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_flint_sd_conv)->DenseRange(16, 25)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
#endif

BENCHMARK_MAIN();
