// The resources a run needs, checked before it starts, so that a request far beyond the machine
// fails at once with a message instead of after hours of computing (or in the middle of the
// arithmetic's out-of-memory stop).
//
// Peak resident memory measured on the release build (decimal and hexadecimal runs alike):
//   10^5 digits 3.2 MB, 10^6 13.7 MB, 3*10^6 45.4 MB, 10^7 92.6 MB, 2*10^7 162 MB,
//   4*10^7 258 MB, 8*10^7 438 MB.
// Above a few million digits that is the transform's twiddle tables (about 24 MB, built once)
// plus 5 to 7 bytes a digit, the figure moving with where the transform lengths fall between
// powers of two. 10 bytes a digit plus 32 MiB lies above every measurement by 40% or more.
#include "resources.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "libvesk.h"

static const double PEAK_BYTES_PER_DIGIT = 10.0;
static const double PEAK_FIXED_BYTES = 32.0 * 1048576.0;
static const double LOG2_10 = 3.321928094887362;
// The working precision is 64 bits above the target, and the text conversion and the division
// work a few limbs above that; the margin covers both.
static const double WORKING_EXTRA_BITS = 64.0;
static const uint64_t PRODUCT_MARGIN_LIMBS = 16;

double peak_memory_estimate(double n_digits) {
    return PEAK_BYTES_PER_DIGIT * n_digits + PEAK_FIXED_BYTES;
}

double physical_memory_bytes() {
    long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return (double)pages * (double)page_size;
}

bool fits_longest_product(int64_t n_digits) {
    double bits = std::ceil((double)n_digits * LOG2_10) + WORKING_EXTRA_BITS;
    double limbs = std::ceil(bits / 64) + (double)PRODUCT_MARGIN_LIMBS;
    return 2 * limbs <= (double)BIGFLOAT_MAX_PRODUCT_LIMBS;
}

int64_t largest_transformable_digits() {
    int64_t lo = 50, hi = INT64_MAX; // fits(lo), !fits(hi)
    while (hi - lo > 1) {
        int64_t mid = lo + (hi - lo) / 2;
        if (fits_longest_product(mid)) lo = mid;
        else hi = mid;
    }
    return lo;
}

void format_bytes(char *out, int size, double bytes) {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB"};
    int u = 0;
    while (bytes >= 1024 && u < 7) {
        bytes /= 1024;
        u++;
    }
    std::snprintf(out, (size_t)size, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
}

void refuse_oversized_run(int64_t n_digits) {
    double need = peak_memory_estimate((double)n_digits), have = physical_memory_bytes();
    if (have > 0 && need > have) {
        char need_text[32], have_text[32];
        format_bytes(need_text, sizeof need_text, need);
        format_bytes(have_text, sizeof have_text, have);
        std::fprintf(stderr, "kalvex: %lld digits need about %s of memory; this machine has %s\n",
                     (long long)n_digits, need_text, have_text);
        std::exit(1);
    }
    if (!fits_longest_product(n_digits)) {
        std::fprintf(stderr,
                     "kalvex: %lld digits exceed the longest product the arithmetic can form "
                     "(at most %lld digits)\n",
                     (long long)n_digits, (long long)largest_transformable_digits());
        std::exit(1);
    }
}
