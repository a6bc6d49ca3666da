// The decimal text of a pi-like value of 10^5, 10^6 and 10^7 digits: bigfloat_to_text on pi
// held to the bits those digits need, and, when the build is given FLINT 3, arb_get_str on the
// same value (an exact ball of the same mantissa), which rounds its last digit instead of
// truncating it. Each pair converts the same bits to the same number of digits, with 1, 2
// and 4 threads (bigfloat_set_threads, flint_set_num_threads); peak_MB is the most memory
// libvesk held at once during a conversion beyond the value itself.
//
//   bench_conv --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>

#include "libvesk.h"

#ifdef VESK_BENCH_FLINT3
#include <flint/arb.h>
#endif

namespace {

// The allocator behind libvesk, counting the bytes it holds and their peak.
std::atomic<int64_t> bytes_held{0}, bytes_peak{0};

void *counting_realloc(void *block, size_t size) {
    const int64_t before = block ? (int64_t)malloc_usable_size(block) : 0;
    void *result = nullptr;
    if (size == 0) free(block);
    else result = realloc(block, size);
    if (size != 0 && !result) return nullptr;
    const int64_t after = result ? (int64_t)malloc_usable_size(result) : 0;
    const int64_t held = bytes_held.fetch_add(after - before) + after - before;
    int64_t peak = bytes_peak.load();
    while (held > peak && !bytes_peak.compare_exchange_weak(peak, held)) {
    }
    return result;
}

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
    bigfloat_set_threads((int)state.range(1));
    bigfloat_set_allocator(counting_realloc);
    bytes_peak.store(bytes_held.load());
    const int64_t base = bytes_held.load();
    for (auto _ : state) {
        char *text = nullptr;
        benchmark::DoNotOptimize(bigfloat_to_text(&text, &pi.x, 10, digits));
        bigfloat_release(text);
    }
    state.counters["peak_MB"] = (double)(bytes_peak.load() - base) / 1e6;
    bigfloat_set_allocator(nullptr);
    bigfloat_set_threads(1);
}

#ifdef VESK_BENCH_FLINT3
void BM_arb_get_str(benchmark::State &state) {
    const uint64_t digits = (uint64_t)state.range(0);
    pi_value pi(digits);
    flint_set_num_threads((int)state.range(1));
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
    flint_set_num_threads(1);
}
#endif

void digit_counts(benchmark::internal::Benchmark *b) {
    b->ArgNames({"digits", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
    for (int64_t threads : {1, 2, 4})
        for (int64_t digits : {100000, 1000000, 10000000}) b->Args({digits, threads});
}

BENCHMARK(BM_bigfloat_to_text)->Apply(digit_counts);
#ifdef VESK_BENCH_FLINT3
BENCHMARK(BM_arb_get_str)->Apply(digit_counts);
#endif

} // namespace

BENCHMARK_MAIN();
