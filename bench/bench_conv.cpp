// The decimal text of a pi-like value of 10^5, 10^6 and 10^7 digits: bigfloat_to_text on pi
// held to the bits those digits need, and, when the build is given FLINT 3, arb_get_str on the
// same value (an exact ball of the same mantissa), which rounds its last digit instead of
// truncating it. Each pair converts the same bits to the same number of digits.
//
//   bench_conv --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "libvesk.h"

#ifdef VESK_BENCH_FLINT3
#include <flint/arb.h>
#endif

namespace {

// pi rounded to the bits of `digits` decimals and 64 more, as kalvex holds it before its text.
struct pi_value {
    bigfloat_t x;
    explicit pi_value(uint64_t digits) {
        bigfloat_init(&x);
        bigfloat_const_pi(&x, (uint64_t)((double)digits * 3.3219280948873623) + 64, RND_N);
    }
    ~pi_value() { bigfloat_free(&x); }
};

void BM_bigfloat_to_text(benchmark::State &state) {
    const uint64_t digits = (uint64_t)state.range(0);
    pi_value pi(digits);
    for (auto _ : state) {
        char *text = nullptr;
        benchmark::DoNotOptimize(bigfloat_to_text(&text, &pi.x, 10, digits));
        bigfloat_release(text);
    }
}

#ifdef VESK_BENCH_FLINT3
void BM_arb_get_str(benchmark::State &state) {
    const uint64_t digits = (uint64_t)state.range(0);
    pi_value pi(digits);
    arb_t x;
    arb_init(x);
    arf_set_mpn(arb_midref(x), (nn_srcptr)pi.x.limbs, (slong)pi.x.limb_count, 0);
    arf_mul_2exp_si(arb_midref(x), arb_midref(x), pi.x.exponent - 64 * (slong)pi.x.limb_count);
    for (auto _ : state) {
        char *text = arb_get_str(x, (slong)digits, ARB_STR_NO_RADIUS);
        benchmark::DoNotOptimize(text);
        flint_free(text);
    }
    arb_clear(x);
}
#endif

void digit_counts(benchmark::internal::Benchmark *b) {
    b->Arg(100000)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_bigfloat_to_text)->Apply(digit_counts);
#ifdef VESK_BENCH_FLINT3
BENCHMARK(BM_arb_get_str)->Apply(digit_counts);
#endif

} // namespace

BENCHMARK_MAIN();
