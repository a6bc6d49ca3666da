// pi computed afresh at 10^4, 10^5 and 10^6 bits: bigfloat_const_pi's computation (a cache that
// starts empty each time) beside mpfr_const_pi with MPFR's cache freed each time; the cost of a
// call that the process's cache serves; and the series' two products with one operand, against
// one spectrum and apart.
#include <benchmark/benchmark.h>
#include <mpfr.h>

#include <random>
#include <vector>

#include "const/pi_cache.h"
#undef mpn_mul // gmp.h's, through mpfr.h; from here on the name is libvesk's
#include "mpn/mpn.h"
#include "ntt/ntt.h"

using namespace vesk;

namespace {

void BM_const_pi_vesk(benchmark::State &state) {
    const uint64_t prec = (uint64_t)state.range(0);
    bigfloat_t r;
    bigfloat_init(&r);
    for (auto _ : state) {
        pi_cache cache;
        pi_cache_init(&cache);
        benchmark::DoNotOptimize(pi_cache_round(&cache, &r, prec, RND_N, PI_FIRST_GUARD_BITS));
        pi_cache_destroy(&cache);
    }
    bigfloat_free(&r);
}

void BM_const_pi_mpfr(benchmark::State &state) {
    mpfr_t r;
    mpfr_init2(r, (mpfr_prec_t)state.range(0));
    for (auto _ : state) {
        mpfr_free_cache();
        benchmark::DoNotOptimize(mpfr_const_pi(r, MPFR_RNDN));
    }
    mpfr_clear(r);
}

// A lower precision than the one cached: one rounding.
void BM_const_pi_cached(benchmark::State &state) {
    const uint64_t prec = (uint64_t)state.range(0);
    bigfloat_t r;
    bigfloat_init(&r);
    bigfloat_const_pi(&r, 2 * prec, RND_N);
    for (auto _ : state) benchmark::DoNotOptimize(bigfloat_const_pi(&r, prec, RND_N));
    bigfloat_free(&r);
}

// A merge's pair at n limbs: x1 = P, x2 = Q a little shorter, y = Q2 a little longer, as the
// series has them.
struct pair_operands {
    std::vector<limb_t> x1, x2, y, r1, r2;
    explicit pair_operands(uint64_t n) {
        std::mt19937_64 rng(n);
        const auto fill = [&](std::vector<limb_t> &v, uint64_t len) {
            v.resize(len);
            for (limb_t &l : v) l = rng();
            v.back() |= (limb_t)1 << 63;
        };
        fill(x1, n);
        fill(x2, n - n / 8);
        fill(y, n + n / 16);
        r1.resize(x1.size() + y.size());
        r2.resize(x2.size() + y.size());
    }
};

void BM_pair_shared(benchmark::State &state) {
    pair_operands o((uint64_t)state.range(0));
    for (auto _ : state)
        mpn_mul_pair(o.r1.data(), o.x1.data(), o.x1.size(), o.r2.data(), o.x2.data(),
                     o.x2.size(), o.y.data(), o.y.size());
    ntt_params_t p;
    state.counters["shared"] =
        ntt_pair_shares(o.x1.size(), o.x2.size(), o.y.size(), UINT64_MAX, &p);
}

void BM_pair_apart(benchmark::State &state) {
    pair_operands o((uint64_t)state.range(0));
    for (auto _ : state) {
        mpn_mul(o.r1.data(), o.y.data(), o.y.size(), o.x1.data(), o.x1.size());
        mpn_mul(o.r2.data(), o.y.data(), o.y.size(), o.x2.data(), o.x2.size());
    }
}

BENCHMARK(BM_pair_shared)->RangeMultiplier(4)->Range(256, 1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_pair_apart)->RangeMultiplier(4)->Range(256, 1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_const_pi_vesk)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_const_pi_mpfr)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_const_pi_cached)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
