// Short limb products, 10 to 5000 limbs: libvesk's mpn_mul against GMP's mpn_mul / mpn_sqr and,
// when the build is given FLINT 3, flint_mpn_mul / flint_mpn_sqr, on the same random operands.
// Balanced products, squares (one operand), and unbalanced shapes; each benchmark's arguments
// are the two lengths, longer first, and a square is marked by a third argument of 1. The
// schoolbook products alone against GMP's mpn_mul_basecase report the time per limb product.
//
//   taskset -c 7 bench_mul_short --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <gmp.h>

#include <random>
#include <vector>

#include "libvesk.h"

#ifdef VESK_BENCH_FLINT3
#include <flint/mpn_extras.h>
#endif

static void gmp_mul(limb_t *rp, const limb_t *ap, uint64_t an, const limb_t *bp, uint64_t bn) {
    if (ap == bp && an == bn)
        mpn_sqr(rp, ap, (mp_size_t)an);
    else
        mpn_mul(rp, ap, (mp_size_t)an, bp, (mp_size_t)bn);
}

// GMP's schoolbook product itself, below its Toom switches: not in gmp.h, but exported.
extern "C" void __gmpn_mul_basecase(mp_ptr, mp_srcptr, mp_size_t, mp_srcptr, mp_size_t);

#undef mpn_mul // gmp.h's; the name is libvesk's below
#include "mpn/basecase.h"
#include "mpn/mpn.h"

namespace {

struct operands {
    uint64_t a_len, b_len;
    std::vector<limb_t> a, b, product;
    const limb_t *bp;
    explicit operands(benchmark::State &state)
        : a_len((uint64_t)state.range(0)), b_len((uint64_t)state.range(1)), a(a_len), b(b_len),
          product(a_len + b_len) {
        std::mt19937_64 rng(a_len * 1000003 + b_len);
        for (auto &x : a) x = rng();
        for (auto &x : b) x = rng();
        bp = state.range(2) ? a.data() : b.data();
        state.counters["limbs"] = (double)(a_len + b_len);
    }
};

template <typename Mul> void run(benchmark::State &state, Mul mul) {
    operands op(state);
    for (auto _ : state) {
        mul(op.product.data(), op.a.data(), op.a_len, op.bp, op.b_len);
        benchmark::DoNotOptimize(op.product.data());
        benchmark::ClobberMemory();
    }
}

void BM_vesk(benchmark::State &state) { run(state, vesk::mpn_mul); }
void BM_gmp(benchmark::State &state) { run(state, gmp_mul); }

#ifdef VESK_BENCH_FLINT3
void flint_mul(limb_t *rp, const limb_t *ap, uint64_t an, const limb_t *bp, uint64_t bn) {
    if (ap == bp && an == bn)
        flint_mpn_sqr(rp, ap, (mp_size_t)an);
    else
        flint_mpn_mul(rp, ap, (mp_size_t)an, bp, (mp_size_t)bn);
}
void BM_flint(benchmark::State &state) { run(state, flint_mul); }
#endif

void shapes(benchmark::internal::Benchmark *b) {
    const int64_t sizes[] = {10,  16,  20,  24,  30,   40,   50,   70,   100,  150,
                             200, 250, 300, 400, 500, 700, 1000, 1500, 2000, 3000, 5000};
    for (int64_t n : sizes) b->Args({n, n, 0});
    for (int64_t n : sizes) b->Args({n, n, 1});
    for (int64_t n : {30, 50, 100, 300, 1000, 2000}) {
        b->Args({2 * n, n, 0});
        b->Args({10 * n, n, 0});
    }
    // Around the NTT switch: the shorter operand at 100 to 250 limbs, the longer 2 to 30 times.
    for (int64_t n : {150, 200, 250})
        for (int64_t ratio : {2, 5, 10}) b->Args({ratio * n, n, 0});
    for (int64_t n : {3000, 10000}) b->Args({n, 100, 0});
    // A long operand against 60 to 99 limbs, where the NTT also takes the product.
    for (int64_t n : {60, 80})
        for (int64_t a_len : {1000, 3000}) b->Args({a_len, n, 0});
    b->Unit(benchmark::kMicrosecond);
}

// The schoolbook products alone, as time per limb product: the rows unrolled for the longer
// operand's length, the rows that serve any length, and GMP's.
void count_products(benchmark::State &state) {
    state.counters["products"] = benchmark::Counter(
        (double)(state.range(0) * state.range(1)) * (double)state.iterations(),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_basecase(benchmark::State &state) {
    run(state, vesk::mul_basecase);
    count_products(state);
}
void BM_basecase_rows(benchmark::State &state) {
    run(state, vesk::mul_basecase_rows);
    count_products(state);
}
void BM_gmp_basecase(benchmark::State &state) {
    run(state, [](limb_t *rp, const limb_t *ap, uint64_t an, const limb_t *bp, uint64_t bn) {
        __gmpn_mul_basecase(rp, ap, (mp_size_t)an, bp, (mp_size_t)bn);
    });
    count_products(state);
}

void basecase_shapes(benchmark::internal::Benchmark *b) {
    for (int64_t n : {4, 8, 12, 16, 20, 25, 31, 40, 60}) b->Args({n, n, 0});
    for (int64_t n : {8, 13, 22, 30}) b->Args({n, n - 1, 0});
    b->Args({31, 5, 0})->Args({1000, 16, 0});
    b->Unit(benchmark::kNanosecond);
}

BENCHMARK(BM_basecase)->Apply(basecase_shapes);
BENCHMARK(BM_basecase_rows)->Apply(basecase_shapes);
BENCHMARK(BM_gmp_basecase)->Apply(basecase_shapes);

BENCHMARK(BM_vesk)->Apply(shapes);
BENCHMARK(BM_gmp)->Apply(shapes);
#ifdef VESK_BENCH_FLINT3
BENCHMARK(BM_flint)->Apply(shapes);
#endif

} // namespace

BENCHMARK_MAIN();
