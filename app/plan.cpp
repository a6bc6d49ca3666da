// The digit count sets pi's precision by log2(10); the working precision carries 64 guard bits
// above it, the final multiplication 32; the series needs as many terms as the final precision
// holds of the bits each term adds, and 10 more.
//
// The memory estimate: peak resident memory measured on the release build (decimal and
// hexadecimal runs alike) was
//   10^5 digits 3.2 MB, 10^6 13.7 MB, 3*10^6 45.4 MB, 10^7 92.6 MB, 2*10^7 162 MB,
//   4*10^7 258 MB, 8*10^7 438 MB.
// Above a few million digits that is the transform's twiddle tables (about 24 MB, built once)
// plus 5 to 7 bytes a digit, the figure moving with where the transform lengths fall between
// powers of two. 10 bytes a digit plus 32 MiB lies above every measurement by 40% or more.
// More threads keep more subtrees of the series and their products at once, and each thread
// has a malloc arena of its own, which holds up to 8 MiB beyond what is in use (pi.cpp): at
// 10^7 digits the peak with 2 to 8 threads was 1.1 to 1.5 times the one-thread peak, so the
// estimate takes half as much again, and 8 MiB a thread beyond the first.
//
// The longest product: the operands of a product are at most the working precision, and the
// text conversion and the division work a few limbs above that; PRODUCT_MARGIN_LIMBS covers
// both. The check is made in double precision, as the digit count may be anything up to 2^63.
#include "plan.h"

#include <cmath>

#include "const/pi_series.h"
#include "libvesk.h"

using namespace vesk;

static const double LOG2_10 = 3.321928094887362;
static const uint64_t WORKING_GUARD_BITS = 64;
static const uint64_t FINAL_GUARD_BITS = 32;
static const int64_t EXTRA_SERIES_TERMS = 10;
static const uint64_t PRODUCT_MARGIN_LIMBS = 16;
static const double PEAK_BYTES_PER_DIGIT = 10.0;
static const double PEAK_FIXED_BYTES = 32.0 * 1048576.0;
static const double PEAK_THREADS_FACTOR = 1.5;
static const double PEAK_BYTES_PER_EXTRA_THREAD = 8.0 * 1048576.0;

// ceil(n_digits * log2(10)) as a double, exact for every digit count that can be planned.
static double target_bits_of(int64_t n_digits) { return std::ceil((double)n_digits * LOG2_10); }

static bool fits_longest_product(int64_t n_digits) {
    double working_bits = target_bits_of(n_digits) + (double)WORKING_GUARD_BITS;
    double limbs = std::ceil(working_bits / 64) + (double)PRODUCT_MARGIN_LIMBS;
    return 2 * limbs <= (double)BIGFLOAT_MAX_PRODUCT_LIMBS;
}

plan_t make_plan(int64_t n_digits, int threads) {
    plan_t p = {};
    p.n_digits = n_digits;
    p.threads = threads;
    p.peak_memory_bytes = PEAK_BYTES_PER_DIGIT * (double)n_digits + PEAK_FIXED_BYTES;
    if (threads > 1)
        p.peak_memory_bytes = PEAK_THREADS_FACTOR * p.peak_memory_bytes +
                              PEAK_BYTES_PER_EXTRA_THREAD * (double)(threads - 1);
    p.fits_longest_product = fits_longest_product(n_digits);
    if (!p.fits_longest_product) return p;
    p.target_bits = (uint64_t)target_bits_of(n_digits);
    p.working_bits = p.target_bits + WORKING_GUARD_BITS;
    p.final_bits = p.target_bits + FINAL_GUARD_BITS;
    p.series_terms =
        (int64_t)std::ceil((double)(int64_t)p.final_bits / CHUDNOVSKY_BITS_PER_TERM) +
        EXTRA_SERIES_TERMS;
    p.decimal_digits = (uint64_t)n_digits + 1;
    p.hex_digits = p.target_bits / 4;
    return p;
}

int64_t largest_plannable_digits() {
    int64_t lo = 50, hi = INT64_MAX; // fits(lo), !fits(hi)
    while (hi - lo > 1) {
        int64_t mid = lo + (hi - lo) / 2;
        if (fits_longest_product(mid)) lo = mid;
        else hi = mid;
    }
    return lo;
}
