// Residues modulo p = 2^61 - 1 and the self-checks on them. As 2^61 = 1 (mod p), a product by a
// power of two is a rotation of 61 bits, and 2^64 = 8 makes a limb at position i weigh 8^i,
// which repeats every 61 limbs (8^61 = 2^183 = 1). So the limbs are summed in columns, a pass
// of plain vector additions that runs at the speed of the memory, and only the column sums
// are reduced and weighed.
#include "mpn/residue.h"

#include "base/pool.h"

#include <immintrin.h>

#include <cstdlib>
#include <cstring>

using namespace vesk;

std::atomic<bigfloat_check_fn> vesk::self_check_handler{nullptr};

// The fault that the test hook asked for, 0 when none.
static std::atomic<int> pending_fault{0};

static const uint64_t RESIDUE_PERIOD = 61;

// t mod p, for any t.
static uint64_t reduce(u128 t) {
    const u128 s = (u128)((uint64_t)t & RESIDUE_PRIME) + (t >> 61); // below 2^68
    uint64_t r = ((uint64_t)s & RESIDUE_PRIME) + (uint64_t)(s >> 61); // below 2^62
    r = (r & RESIDUE_PRIME) + (r >> 61);                              // at most p
    return r == RESIDUE_PRIME ? 0 : r;
}

// x * 2^s for x < p and 0 <= s < 61: a rotation within 61 bits, which keeps x below p.
static uint64_t rotate61(uint64_t x, unsigned s) {
    if (s == 0) return x;
    return ((x << s) & RESIDUE_PRIME) | (x >> (61 - s));
}

uint64_t vesk::residue_mul(uint64_t a, uint64_t b) { return reduce((u128)a * b); }

uint64_t vesk::residue_mul_pow2(uint64_t x, int64_t k) {
    int64_t s = k % 61;
    if (s < 0) s += 61;
    return rotate61(x, (unsigned)s);
}

// The limbs go to 244 columns, four vectors' worth of the period: column c sums the low and
// the high 32-bit halves of the limbs at positions c mod 244 apart, so the sums take additions
// alone (no carries) and stay in 64 bits for 2^32 rows. Two rows are added per pass over the
// columns, which halves the traffic of the sums.
static const uint64_t COLUMNS = 4 * RESIDUE_PERIOD;
static const uint64_t COLUMN_VECTORS = RESIDUE_PERIOD;
// The limbs one run of column sums takes, far below the 2^32 rows where a sum could wrap.
static const uint64_t RUN_LIMBS = COLUMNS << 31;

struct column_sums_t {
    __m256i low[COLUMN_VECTORS], high[COLUMN_VECTORS];
};

static void add_rows(column_sums_t *sums, const limb_t *x, uint64_t rows) {
    const __m256i low_half = _mm256_set1_epi64x(0xffffffff);
    for (; rows >= 2; rows -= 2, x += 2 * COLUMNS) {
        for (uint64_t v = 0; v < COLUMN_VECTORS; v++) {
            const __m256i y0 = _mm256_loadu_si256((const __m256i *)(x + 4 * v));
            const __m256i y1 = _mm256_loadu_si256((const __m256i *)(x + COLUMNS + 4 * v));
            const __m256i low = _mm256_add_epi64(_mm256_and_si256(y0, low_half),
                                                 _mm256_and_si256(y1, low_half));
            const __m256i high = _mm256_add_epi64(_mm256_srli_epi64(y0, 32),
                                                  _mm256_srli_epi64(y1, 32));
            sums->low[v] = _mm256_add_epi64(sums->low[v], low);
            sums->high[v] = _mm256_add_epi64(sums->high[v], high);
        }
    }
    if (rows == 0) return;
    for (uint64_t v = 0; v < COLUMN_VECTORS; v++) {
        const __m256i y = _mm256_loadu_si256((const __m256i *)(x + 4 * v));
        sums->low[v] = _mm256_add_epi64(sums->low[v], _mm256_and_si256(y, low_half));
        sums->high[v] = _mm256_add_epi64(sums->high[v], _mm256_srli_epi64(y, 32));
    }
}

// x[0 .. n) mod p for n <= RUN_LIMBS.
static uint64_t run_residue(const limb_t *x, uint64_t n) {
    column_sums_t sums;
    for (uint64_t v = 0; v < COLUMN_VECTORS; v++)
        sums.low[v] = sums.high[v] = _mm256_setzero_si256();
    const uint64_t rows = n / COLUMNS;
    add_rows(&sums, x, rows);
    uint64_t low[COLUMNS], high[COLUMNS];
    std::memcpy(low, sums.low, sizeof low);
    std::memcpy(high, sums.high, sizeof high);
    for (uint64_t i = rows * COLUMNS, c = 0; i < n; i++, c++) {
        low[c] += x[i] & 0xffffffff;
        high[c] += x[i] >> 32;
    }
    u128 sum = 0; // 61 terms below 2^61
    for (uint64_t k = 0; k < RESIDUE_PERIOD; k++) {
        u128 column = 0; // the columns k, k + 61, ... weigh alike: 8^k = 2^(3k mod 61)
        for (uint64_t c = k; c < COLUMNS; c += RESIDUE_PERIOD)
            column += ((u128)high[c] << 32) + low[c];
        sum += rotate61(reduce(column), (unsigned)(3 * k % 61));
    }
    return reduce(sum);
}

static uint64_t residue_in_runs(const limb_t *x, uint64_t n) {
    uint64_t r = 0;
    for (uint64_t start = 0; start < n; start += RUN_LIMBS) {
        const uint64_t count = n - start < RUN_LIMBS ? n - start : RUN_LIMBS;
        const uint64_t weighed = residue_mul_pow2(run_residue(x + start, count), 3 * (start % 61));
        r = reduce((u128)r + weighed);
    }
    return r;
}

// Under threads a long array is summed in blocks, one per thread, each weighed by its start as
// a run is: the checks of the longest products would otherwise hold the other threads up.
static const uint64_t BLOCK_LIMBS_MIN = (uint64_t)1 << 16;
static const int BLOCKS_MAX = 64;

uint64_t vesk::limbs_residue(const limb_t *x, uint64_t n) {
    const uint64_t threads = (uint64_t)pool_threads(), most = n / BLOCK_LIMBS_MIN;
    uint64_t blocks = threads < most ? threads : most;
    if (blocks > BLOCKS_MAX) blocks = BLOCKS_MAX;
    if (blocks <= 1) return residue_in_runs(x, n);
    uint64_t part[BLOCKS_MAX];
    parallel_invoke((int64_t)blocks, [&](int64_t b) {
        const uint64_t lo = n * (uint64_t)b / blocks, hi = n * (uint64_t)(b + 1) / blocks;
        part[b] = residue_mul_pow2(residue_in_runs(x + lo, hi - lo), 3 * (lo % 61));
    });
    uint64_t r = 0;
    for (uint64_t b = 0; b < blocks; b++) r = reduce((u128)r + part[b]);
    return r;
}

uint64_t vesk::radix_limbs_residue(const limb_t *digits, uint64_t n, limb_t radix) {
    const uint64_t weight = reduce(radix);
    uint64_t r = 0;
    for (uint64_t i = n; i-- > 0;) r = reduce((u128)r * weight + digits[i]);
    return r;
}

// Flips a bit of x[0 .. n) when the test hook asked for this kind of fault, once.
static void inject_fault(int kind, limb_t *x, uint64_t n) {
    if (pending_fault.load(std::memory_order_relaxed) != kind || n == 0) return;
    int expected = kind;
    if (pending_fault.compare_exchange_strong(expected, 0)) x[n / 2] ^= 1;
}

[[noreturn]] static void self_check_failed(const char *what) {
    if (bigfloat_check_fn on_failure = self_check_handler.load()) on_failure(what);
    std::abort(); // a handler that returns leaves a wrong result to go on with
}

void vesk::check_product_slow(limb_t *rp, uint64_t rn, const limb_t *ap, uint64_t an,
                              const limb_t *bp, uint64_t bn) {
    const uint64_t ra = limbs_residue(ap, an);
    const uint64_t rb = ap == bp && an == bn ? ra : limbs_residue(bp, bn); // a square
    inject_fault(SELF_CHECK_FAULT_PRODUCT, rp, rn);
    if (limbs_residue(rp, rn) != residue_mul(ra, rb)) self_check_failed("product");
}

static bool digits_below(const limb_t *digits, uint64_t n, limb_t radix) {
    limb_t largest = 0;
    for (uint64_t i = 0; i < n; i++) largest = digits[i] > largest ? digits[i] : largest;
    return largest < radix;
}

void vesk::check_conversion(limb_t *digits, uint64_t n, limb_t radix, const limb_t *bin,
                            uint64_t bin_n, int64_t bin_shift) {
    if (self_check_handler.load(std::memory_order_relaxed) == nullptr) return;
    inject_fault(SELF_CHECK_FAULT_CONVERSION, digits, n);
    const uint64_t expected = residue_mul_pow2(limbs_residue(bin, bin_n), bin_shift);
    if (!digits_below(digits, n, radix) || radix_limbs_residue(digits, n, radix) != expected)
        self_check_failed("base conversion");
}

void vesk::self_check_fault(int kind) { pending_fault.store(kind); }

bigfloat_check_fn bigfloat_set_self_check(bigfloat_check_fn on_failure) {
    return self_check_handler.exchange(on_failure);
}
