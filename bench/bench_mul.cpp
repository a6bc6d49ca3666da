// Exact products: bigfloat_mul at PREC_INF against GMP's mpz_mul on the same random operands,
// both operands of n limbs, from 10^2 to 10^7 limbs; and a long product under faithful
// rounding at the precision of its operands, as Newton iterations and the series use it.
//
//   bench_mul --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <gmp.h>

#include <random>
#include <vector>

#include "libvesk.h"

namespace {

struct operands {
    bigfloat_t a, b, r;
    mpz_t za, zb, zr;
    explicit operands(uint64_t n) {
        std::mt19937_64 rng(n);
        bigfloat_init(&a);
        bigfloat_init(&b);
        bigfloat_init(&r);
        bigfloat_resize(&a, n);
        bigfloat_resize(&b, n);
        for (uint64_t i = 0; i < n; i++) a.limbs[i] = rng(), b.limbs[i] = rng();
        a.limbs[0] |= 1;
        b.limbs[0] |= 1;
        a.limbs[n - 1] |= (limb_t)1 << 63;
        b.limbs[n - 1] |= (limb_t)1 << 63;
        a.exponent = b.exponent = 1;
        mpz_inits(za, zb, zr, nullptr);
        mpz_import(za, n, -1, sizeof(limb_t), 0, 0, a.limbs);
        mpz_import(zb, n, -1, sizeof(limb_t), 0, 0, b.limbs);
    }
    ~operands() {
        bigfloat_free(&a);
        bigfloat_free(&b);
        bigfloat_free(&r);
        mpz_clears(za, zb, zr, nullptr);
    }
};

void BM_bigfloat_mul_exact(benchmark::State &state) {
    operands op((uint64_t)state.range(0));
    for (auto _ : state) {
        bigfloat_mul(&op.r, &op.a, &op.b, (uint64_t)PREC_INF, RND_N);
        benchmark::DoNotOptimize(op.r.limbs);
    }
    state.counters["limbs"] = (double)state.range(0);
}

void BM_mpz_mul(benchmark::State &state) {
    operands op((uint64_t)state.range(0));
    for (auto _ : state) {
        mpz_mul(op.zr, op.za, op.zb);
        benchmark::DoNotOptimize(op.zr->_mp_d);
    }
    state.counters["limbs"] = (double)state.range(0);
}

void BM_bigfloat_mul_faithful(benchmark::State &state) {
    operands op((uint64_t)state.range(0));
    const uint64_t prec = 64 * (uint64_t)state.range(0);
    for (auto _ : state) {
        bigfloat_mul(&op.r, &op.a, &op.b, prec, RND_F);
        benchmark::DoNotOptimize(op.r.limbs);
    }
}

void sizes(benchmark::internal::Benchmark *b) {
    for (int64_t n : {100, 300, 1000, 3000, 10000, 30000, 100000, 300000, 1000000, 3000000,
                      10000000})
        b->Arg(n);
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_bigfloat_mul_exact)->Apply(sizes);
BENCHMARK(BM_mpz_mul)->Apply(sizes);
BENCHMARK(BM_bigfloat_mul_faithful)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
