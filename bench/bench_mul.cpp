// Exact products on the same random operands: bigfloat_mul at PREC_INF, the limb product under
// it (the NTT product, or Karatsuba below its range) without the record's rounding, GMP's
// mpz_mul and, when the build is given FLINT 3, flint_mpn_mul (its small-prime FFT). Balanced
// operands of 10^2 to 10^7 limbs, and unbalanced ones (1:2, 1:10, 1:100) from 10^3 limbs up;
// each benchmark's arguments are the two lengths, longer first. Also squares of the balanced
// sizes (bigfloat_mul of a by itself, flint_mpn_sqr), and a long product under faithful
// rounding at the precision of its operands, as Newton iterations and the series use.
//
//   bench_mul --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// bench/mul_bench.py runs it pinned and writes the table of medians and ratios.
#include <benchmark/benchmark.h>
#include <gmp.h>

#include <random>
#include <vector>

#include "libvesk.h"
#include "random_operand.h"

#ifdef VESK_BENCH_FLINT3
#include <flint/mpn_extras.h>
#endif

#undef mpn_mul // gmp.h's; the name is libvesk's below
#include "mpn/mpn.h"

namespace {

struct operands {
    uint64_t a_len, b_len;
    bigfloat_t a, b, r;
    mpz_t za, zb, zr;
    std::vector<limb_t> product;

    operands(uint64_t a_n, uint64_t b_n) : a_len(a_n), b_len(b_n), product(a_n + b_n) {
        std::mt19937_64 rng(a_n * 1000003 + b_n);
        fill_random_operand(&a, a_len, rng);
        fill_random_operand(&b, b_len, rng);
        bigfloat_init(&r);
        mpz_inits(za, zb, zr, nullptr);
        mpz_import(za, a_len, -1, sizeof(limb_t), 0, 0, a.limbs);
        mpz_import(zb, b_len, -1, sizeof(limb_t), 0, 0, b.limbs);
    }
    explicit operands(const benchmark::State &state)
        : operands((uint64_t)state.range(0), (uint64_t)state.range(1)) {}
    ~operands() {
        bigfloat_free(&a);
        bigfloat_free(&b);
        bigfloat_free(&r);
        mpz_clears(za, zb, zr, nullptr);
    }
};

void count_limbs(benchmark::State &state) {
    state.counters["limbs"] = (double)(state.range(0) + state.range(1));
}

void BM_bigfloat_mul_exact(benchmark::State &state) {
    operands op(state);
    for (auto _ : state) {
        bigfloat_mul(&op.r, &op.a, &op.b, (uint64_t)PREC_INF, RND_N);
        benchmark::DoNotOptimize(op.r.limbs);
    }
    count_limbs(state);
}

// What bigfloat_mul runs below its rounding.
void BM_limb_product(benchmark::State &state) {
    operands op(state);
    for (auto _ : state) {
        vesk::mpn_mul(op.product.data(), op.a.limbs, op.a_len, op.b.limbs, op.b_len);
        benchmark::DoNotOptimize(op.product.data());
        benchmark::ClobberMemory();
    }
    count_limbs(state);
}

void BM_mpz_mul(benchmark::State &state) {
    operands op(state);
    for (auto _ : state) {
        mpz_mul(op.zr, op.za, op.zb);
        benchmark::DoNotOptimize(op.zr->_mp_d);
    }
    count_limbs(state);
}

#ifdef VESK_BENCH_FLINT3
void BM_flint_mpn_mul(benchmark::State &state) {
    operands op(state);
    for (auto _ : state) {
        flint_mpn_mul(op.product.data(), op.a.limbs, (mp_size_t)op.a_len, op.b.limbs,
                      (mp_size_t)op.b_len);
        benchmark::DoNotOptimize(op.product.data());
        benchmark::ClobberMemory();
    }
    count_limbs(state);
}
#endif

// Squares (a * a, balanced sizes), which transform their one operand once.
void BM_bigfloat_sqr_exact(benchmark::State &state) {
    operands op(state);
    for (auto _ : state) {
        bigfloat_mul(&op.r, &op.a, &op.a, (uint64_t)PREC_INF, RND_N);
        benchmark::DoNotOptimize(op.r.limbs);
    }
    count_limbs(state);
}

#ifdef VESK_BENCH_FLINT3
void BM_flint_mpn_sqr(benchmark::State &state) {
    operands op(state);
    for (auto _ : state) {
        flint_mpn_sqr(op.product.data(), op.a.limbs, (mp_size_t)op.a_len);
        benchmark::DoNotOptimize(op.product.data());
        benchmark::ClobberMemory();
    }
    count_limbs(state);
}
#endif

void BM_bigfloat_mul_faithful(benchmark::State &state) {
    operands op(state);
    const uint64_t prec = 64 * (uint64_t)state.range(0);
    for (auto _ : state) {
        bigfloat_mul(&op.r, &op.a, &op.b, prec, RND_F);
        benchmark::DoNotOptimize(op.r.limbs);
    }
}

const int64_t balanced_sizes[] = {100,    300,    1000,    3000,    10000,
                                  30000,  100000, 300000,  1000000, 3000000, 10000000};

void balanced(benchmark::internal::Benchmark *b) {
    for (int64_t n : balanced_sizes) b->Args({n, n});
    b->Unit(benchmark::kMillisecond);
}

// The shorter operand from 10^3 limbs, the longer up to 10^7.
void unbalanced(benchmark::internal::Benchmark *b) {
    for (int64_t ratio : {2, 10, 100})
        for (int64_t n = 1000; n * ratio <= 10000000; n *= 10) b->Args({n * ratio, n});
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_bigfloat_mul_exact)->Apply(balanced)->Apply(unbalanced);
BENCHMARK(BM_limb_product)->Apply(balanced)->Apply(unbalanced);
#ifdef VESK_BENCH_FLINT3
BENCHMARK(BM_flint_mpn_mul)->Apply(balanced)->Apply(unbalanced);
#endif
BENCHMARK(BM_mpz_mul)->Apply(balanced);
BENCHMARK(BM_bigfloat_sqr_exact)->Apply(balanced);
#ifdef VESK_BENCH_FLINT3
BENCHMARK(BM_flint_mpn_sqr)->Apply(balanced);
#endif
BENCHMARK(BM_bigfloat_mul_faithful)
    ->Args({1000, 1000})
    ->Args({100000, 100000})
    ->Args({1000000, 1000000})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
