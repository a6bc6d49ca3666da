// The NTT engine's packing and CRT reconstruction at product lengths of 10^4 to 10^6 limbs,
// with the parameters ntt_mul chooses for them (the whole product at the same lengths is in
// bench_ntt). Packing is timed for all moduli at once (operand a) and for one modulus (operand
// b of a long product); the reconstruction reads a real convolution's residues. The per-K
// benchmarks time both for each moduli count at 2^16 positions with the widest chunk that
// count allows, and report the time per coefficient ("coef" is seconds per coefficient).
// The threaded benchmarks take the setting of bigfloat_set_threads as their last argument: the
// packing and reconstruction from 10^5 to 10^7 limbs, and whole products of 10^6 and 10^7 limbs
// against FLINT 3's flint_mpn_mul with as many threads, when the build is given FLINT 3.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#ifdef VESK_BENCH_FLINT3
#include <flint/mpn_extras.h>
#include <flint/thread_support.h>
#endif

#include "libvesk.h"
#include "ntt/ntt.h"

using namespace vesk;

namespace {

std::vector<limb_t> random_limbs(uint64_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<limb_t> v(n);
    for (limb_t &x : v) x = rng();
    return v;
}

struct product_setup_t {
    ntt_params_t p;
    uint64_t len;
    int first_mod;
};

product_setup_t setup(uint64_t product_len) {
    product_setup_t s;
    ntt_choose_params(product_len, &s.p);
    s.len = (uint64_t)1 << s.p.len_log2;
    s.first_mod = NTT_MODULUS_COUNT - s.p.mod_count;
    return s;
}

void set_counters(benchmark::State &state, uint64_t product_len, const ntt_params_t &p) {
    state.counters["mods"] = p.mod_count;
    state.counters["chunk"] = p.chunk_bits;
    state.counters["log2"] = p.len_log2;
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)product_len);
}

// The thread setting of a benchmark's argument `arg`, put back to one when it ends.
struct threads_setting_t {
    threads_setting_t(const benchmark::State &state, int arg) {
        bigfloat_set_threads((int)state.range(arg));
#ifdef VESK_BENCH_FLINT3
        flint_set_num_threads((int)state.range(arg));
#endif
    }
    ~threads_setting_t() {
        bigfloat_set_threads(1);
#ifdef VESK_BENCH_FLINT3
        flint_set_num_threads(1);
#endif
    }
};

void BM_limbs_to_residues(benchmark::State &state) {
    uint64_t product_len = (uint64_t)state.range(0);
    bool all_moduli = state.range(1) != 0;
    threads_setting_t threads(state, 2);
    product_setup_t s = setup(product_len);
    std::vector<limb_t> a = random_limbs(product_len / 2, 1);
    int n = all_moduli ? s.p.mod_count : 1;
    double *buf = (double *)vesk_alloc_aligned((uint64_t)n * s.len * sizeof(double));
    // Once before the clock, so that few iterations of a long array do not time its page faults.
    limbs_to_residues(buf, s.len, a.data(), a.size(), s.p.chunk_bits, s.first_mod, n);
    for (auto _ : state) {
        limbs_to_residues(buf, s.len, a.data(), a.size(), s.p.chunk_bits, s.first_mod, n);
        benchmark::ClobberMemory();
    }
    set_counters(state, product_len, s.p);
    vesk_free_aligned(buf);
}

void BM_residues_to_limbs(benchmark::State &state) {
    uint64_t product_len = (uint64_t)state.range(0);
    threads_setting_t threads(state, 1);
    product_setup_t s = setup(product_len);
    uint64_t half = product_len / 2;
    std::vector<limb_t> a = random_limbs(half, 2), b = random_limbs(product_len - half, 3);
    double *buf_a = (double *)vesk_alloc_aligned((uint64_t)s.p.mod_count * s.len * sizeof(double));
    double *buf_b = (double *)vesk_alloc_aligned(s.len * sizeof(double));
    limbs_to_residues(buf_a, s.len, a.data(), a.size(), s.p.chunk_bits, s.first_mod,
                      s.p.mod_count);
    for (int j = 0; j < s.p.mod_count; j++) {
        limbs_to_residues(buf_b, s.len, b.data(), b.size(), s.p.chunk_bits, s.first_mod + j, 1);
        ntt_convolve(buf_a + (uint64_t)j * s.len, buf_b, s.p.len_log2, s.p.len_log2,
                     s.first_mod + j);
    }
    std::vector<limb_t> dst(product_len);
    for (auto _ : state) {
        residues_to_limbs(dst.data(), product_len, buf_a, s.p.len_log2, s.p.chunk_bits,
                          s.p.mod_count);
        benchmark::ClobberMemory();
    }
    set_counters(state, product_len, s.p);
    vesk_free_aligned(buf_a);
    vesk_free_aligned(buf_b);
}

// The widest chunk for K moduli at 2^len_log2 positions, as the product would take it.
unsigned widest_chunk_for(int mod_count, int len_log2) {
    int cap = ntt_ctx().product_bits[NTT_MODULUS_COUNT - mod_count];
    unsigned w = (unsigned)(cap - len_log2) / 2;
    return w < CHUNK_BITS_MAX ? w : CHUNK_BITS_MAX;
}

void set_per_coefficient(benchmark::State &state, uint64_t n_coef, unsigned chunk_bits) {
    state.counters["chunk"] = chunk_bits;
    state.counters["coef"] = benchmark::Counter(
        (double)n_coef, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_pack_per_k(benchmark::State &state) {
    const int mod_count = (int)state.range(0), len_log2 = 16;
    const uint64_t len = (uint64_t)1 << len_log2;
    const unsigned chunk_bits = widest_chunk_for(mod_count, len_log2);
    std::vector<limb_t> a = random_limbs(len * chunk_bits / 64, 4);
    double *buf = (double *)vesk_alloc_aligned((uint64_t)mod_count * len * sizeof(double));
    for (auto _ : state) {
        limbs_to_residues(buf, len, a.data(), a.size(), chunk_bits,
                          NTT_MODULUS_COUNT - mod_count, mod_count);
        benchmark::ClobberMemory();
    }
    set_per_coefficient(state, len, chunk_bits);
    vesk_free_aligned(buf);
}

void BM_rebuild_per_k(benchmark::State &state) {
    const int mod_count = (int)state.range(0), len_log2 = 16;
    const uint64_t len = (uint64_t)1 << len_log2;
    const unsigned chunk_bits = widest_chunk_for(mod_count, len_log2);
    double *buf = (double *)vesk_alloc_aligned((uint64_t)mod_count * len * sizeof(double));
    std::mt19937_64 rng(5);
    for (int j = 0; j < mod_count; j++) {
        const uint64_t m = ntt_ctx().prime[NTT_MODULUS_COUNT - mod_count + j].m;
        for (uint64_t i = 0; i < len; i++)
            buf[(uint64_t)j * len + i] = (double)(int64_t)(rng() % (2 * m)) - (double)m;
    }
    std::vector<limb_t> dst(len * chunk_bits / 64);
    for (auto _ : state) {
        residues_to_limbs(dst.data(), dst.size(), buf, len_log2, chunk_bits, mod_count);
        benchmark::ClobberMemory();
    }
    set_per_coefficient(state, len, chunk_bits);
    vesk_free_aligned(buf);
}

// Whole balanced products, the operands' limbs random.
void BM_ntt_mul(benchmark::State &state) {
    const uint64_t n = (uint64_t)state.range(0);
    threads_setting_t threads(state, 1);
    std::vector<limb_t> a = random_limbs(n, 6), b = random_limbs(n, 7), r(2 * n);
    for (auto _ : state) {
        ntt_mul(r.data(), a.data(), n, b.data(), n);
        benchmark::ClobberMemory();
    }
}

#ifdef VESK_BENCH_FLINT3
void BM_flint_mpn_mul(benchmark::State &state) {
    const uint64_t n = (uint64_t)state.range(0);
    threads_setting_t threads(state, 1);
    std::vector<limb_t> a = random_limbs(n, 6), b = random_limbs(n, 7), r(2 * n);
    for (auto _ : state) {
        flint_mpn_mul(r.data(), a.data(), (mp_size_t)n, b.data(), (mp_size_t)n);
        benchmark::ClobberMemory();
    }
}
#endif

} // namespace

BENCHMARK(BM_pack_per_k)->DenseRange(3, NTT_MODULUS_COUNT)->ArgName("K")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rebuild_per_k)->DenseRange(3, NTT_MODULUS_COUNT)->ArgName("K")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_limbs_to_residues)
    ->ArgsProduct({{10000}, {1, 0}, {1}})
    ->ArgsProduct({{100000, 1000000, 10000000}, {1, 0}, {1, 2, 4}})
    ->ArgNames({"limbs", "all_mods", "threads"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_residues_to_limbs)
    ->ArgsProduct({{10000}, {1}})
    ->ArgsProduct({{100000, 1000000, 10000000}, {1, 2, 4}})
    ->ArgNames({"limbs", "threads"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_ntt_mul)
    ->ArgsProduct({{1000000, 10000000}, {1, 2, 4}})
    ->ArgNames({"limbs", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#ifdef VESK_BENCH_FLINT3
BENCHMARK(BM_flint_mpn_mul)
    ->ArgsProduct({{1000000, 10000000}, {1, 2, 4}})
    ->ArgNames({"limbs", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif

BENCHMARK_MAIN();
