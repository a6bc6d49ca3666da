// Throughput of the NTT engine: the cyclic convolution modulo one prime, 2^10 to 2^24 points
// (single kernels up to 2^16, columns and rows above), and the whole limb product at product
// lengths of 10^3 to 10^6 limbs, balanced, as a square, and with one operand of 1000 limbs;
// and every candidate plan of a few shapes, each by itself (BM_ntt_plan).
// The _threads variants run one long convolution, or one product, under a thread setting.
// The convolution's result and y's spectrum are valid residues again, so each iteration
// convolves the previous one's output without a refill.
#include <benchmark/benchmark.h>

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
    ->ArgsProduct({{20, 22, 24}, {1, 2, 4}})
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
    ->ArgsProduct({{1000000, 10000000}, {1, 2, 4}})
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
    {10000000, 100000, false},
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

BENCHMARK_MAIN();
