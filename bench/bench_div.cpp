// Division and the reciprocal square root of long operands, against MPFR (mpfr_div,
// mpfr_rec_sqrt) and, when the build is given FLINT 3, arf_div and arf_rsqrt, on the same
// random operands at the precision of their n limbs. bigfloat_div runs faithfully (as kalvex
// divides) and to nearest; the square roots take an n-limb operand and a one-limb one (kalvex's
// sqrt(10005)). The _threads variants take kalvex's shapes at 10^7 digits (a 519 000-limb
// quotient, the root of a one-limb operand) under a thread setting, FLINT under the same.
//
//   bench_div --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <gmp.h>
#include <mpfr.h>

#include <random>

#include "libvesk.h"
#include "random_operand.h"

#ifdef VESK_BENCH_FLINT3
#include <flint/arf.h>
#include <flint/thread_support.h>
#endif

namespace {

struct operands {
    uint64_t n, prec;
    bigfloat_t a, b, r;
    mpfr_t ma, mb, mr;

    // An MPFR copy of x at x's own precision.
    static void to_mpfr(mpfr_t m, const bigfloat_t *x) {
        mpz_t z;
        mpz_init(z);
        mpz_import(z, x->limb_count, -1, sizeof(limb_t), 0, 0, x->limbs);
        mpfr_init2(m, (mpfr_prec_t)(64 * x->limb_count));
        mpfr_set_z_2exp(m, z, x->exponent - (mpfr_exp_t)(64 * x->limb_count), MPFR_RNDN);
        mpz_clear(z);
    }
    operands(uint64_t limbs, uint64_t b_limbs) : n(limbs), prec(64 * limbs) {
        std::mt19937_64 rng(limbs * 1000003 + b_limbs);
        fill_random_operand(&a, n, rng);
        fill_random_operand(&b, b_limbs, rng);
        bigfloat_init(&r);
        to_mpfr(ma, &a);
        to_mpfr(mb, &b);
        mpfr_init2(mr, (mpfr_prec_t)prec);
    }
    ~operands() {
        bigfloat_free(&a);
        bigfloat_free(&b);
        bigfloat_free(&r);
        mpfr_clears(ma, mb, mr, (mpfr_ptr)nullptr);
    }
};

uint64_t limbs_of(const benchmark::State &state) { return (uint64_t)state.range(0); }

void BM_bigfloat_div_faithful(benchmark::State &state) {
    operands op(limbs_of(state), limbs_of(state));
    for (auto _ : state) {
        bigfloat_div(&op.r, &op.a, &op.b, op.prec, RND_F);
        benchmark::DoNotOptimize(op.r.limbs);
    }
}

void BM_bigfloat_div_nearest(benchmark::State &state) {
    operands op(limbs_of(state), limbs_of(state));
    for (auto _ : state) {
        bigfloat_div(&op.r, &op.a, &op.b, op.prec, RND_N);
        benchmark::DoNotOptimize(op.r.limbs);
    }
}

void BM_mpfr_div(benchmark::State &state) {
    operands op(limbs_of(state), limbs_of(state));
    for (auto _ : state) {
        mpfr_div(op.mr, op.ma, op.mb, MPFR_RNDN);
        benchmark::DoNotOptimize(op.mr->_mpfr_d);
    }
}

// The square roots take the operand b of bn limbs (state.range(1)).
void BM_bigfloat_rsqrt(benchmark::State &state) {
    operands op(limbs_of(state), (uint64_t)state.range(1));
    for (auto _ : state) {
        bigfloat_rsqrt(&op.r, &op.b, op.prec);
        benchmark::DoNotOptimize(op.r.limbs);
    }
}

void BM_mpfr_rec_sqrt(benchmark::State &state) {
    operands op(limbs_of(state), (uint64_t)state.range(1));
    for (auto _ : state) {
        mpfr_rec_sqrt(op.mr, op.mb, MPFR_RNDN);
        benchmark::DoNotOptimize(op.mr->_mpfr_d);
    }
}

// bench under a thread setting of state.range(2), the old one restored after.
template <class Bench> void with_threads(benchmark::State &state, const Bench &bench) {
    const int before = bigfloat_set_threads((int)state.range(2));
    bench(state);
    bigfloat_set_threads(before);
}

void BM_bigfloat_div_faithful_threads(benchmark::State &state) {
    with_threads(state, BM_bigfloat_div_faithful);
}
void BM_bigfloat_rsqrt_threads(benchmark::State &state) {
    with_threads(state, BM_bigfloat_rsqrt);
}

#ifdef VESK_BENCH_FLINT3
struct arf_operands {
    operands op;
    arf_t a, b, r;
    arf_operands(uint64_t n, uint64_t bn) : op(n, bn) {
        arf_init(a);
        arf_init(b);
        arf_init(r);
        arf_set_mpfr(a, op.ma);
        arf_set_mpfr(b, op.mb);
    }
    ~arf_operands() {
        arf_clear(a);
        arf_clear(b);
        arf_clear(r);
    }
};

void BM_arf_div(benchmark::State &state) {
    arf_operands x(limbs_of(state), limbs_of(state));
    for (auto _ : state) {
        arf_div(x.r, x.a, x.b, (slong)x.op.prec, ARF_RND_NEAR);
        benchmark::DoNotOptimize(x.r);
    }
}

void BM_arf_rsqrt(benchmark::State &state) {
    arf_operands x(limbs_of(state), (uint64_t)state.range(1));
    for (auto _ : state) {
        arf_rsqrt(x.r, x.b, (slong)x.op.prec, ARF_RND_NEAR);
        benchmark::DoNotOptimize(x.r);
    }
}

template <class Bench> void flint_with_threads(benchmark::State &state, const Bench &bench) {
    flint_set_num_threads((int)state.range(2));
    bench(state);
    flint_set_num_threads(1);
}

void BM_arf_div_threads(benchmark::State &state) { flint_with_threads(state, BM_arf_div); }
void BM_arf_rsqrt_threads(benchmark::State &state) { flint_with_threads(state, BM_arf_rsqrt); }
#endif

void sizes(benchmark::internal::Benchmark *b) {
    for (int64_t n : {10000, 100000, 1000000}) b->Args({n, n});
    b->Unit(benchmark::kMillisecond);
}

// The same precisions with a one-limb operand.
void sizes_short_operand(benchmark::internal::Benchmark *b) {
    for (int64_t n : {10000, 100000, 1000000}) b->Args({n, 1});
    b->Unit(benchmark::kMillisecond);
}

// kalvex's quotient and root at 10^7 digits in 1, 2 and 4 threads.
void kalvex_div_threads(benchmark::internal::Benchmark *b) {
    b->ArgsProduct({{519000}, {519000}, {1, 2, 4}})->ArgNames({"limbs", "b", "threads"});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}
void kalvex_rsqrt_threads(benchmark::internal::Benchmark *b) {
    b->ArgsProduct({{519000}, {1}, {1, 2, 4}})->ArgNames({"limbs", "b", "threads"});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_bigfloat_div_faithful)->Apply(sizes);
BENCHMARK(BM_bigfloat_div_nearest)->Apply(sizes);
BENCHMARK(BM_mpfr_div)->Apply(sizes);
BENCHMARK(BM_bigfloat_rsqrt)->Apply(sizes)->Apply(sizes_short_operand);
BENCHMARK(BM_mpfr_rec_sqrt)->Apply(sizes)->Apply(sizes_short_operand);
#ifdef VESK_BENCH_FLINT3
BENCHMARK(BM_arf_div)->Apply(sizes);
BENCHMARK(BM_arf_rsqrt)->Apply(sizes)->Apply(sizes_short_operand);
#endif
BENCHMARK(BM_bigfloat_div_faithful_threads)->Apply(kalvex_div_threads);
BENCHMARK(BM_bigfloat_rsqrt_threads)->Apply(kalvex_rsqrt_threads);
#ifdef VESK_BENCH_FLINT3
BENCHMARK(BM_arf_div_threads)->Apply(kalvex_div_threads);
BENCHMARK(BM_arf_rsqrt_threads)->Apply(kalvex_rsqrt_threads);
#endif

} // namespace

BENCHMARK_MAIN();
