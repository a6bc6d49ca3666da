#include "options.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "libvesk.h"

#ifndef KALVEX_VERSION
#error "KALVEX_VERSION must be defined by the build"
#endif

const char usage_text[] =
    "usage: kalvex [options] n_digits [output_file]\n\nOptions:\n"
    "-b : output in binary (hexa) instead of base 10\n-v : dump computation steps\n"
    "-t N : compute with N threads (0: one per available core)";

const char version_text[] = "kalvex " KALVEX_VERSION;

static const int64_t MIN_DIGITS = 50;

// Reads the count into o: its value and the text it was read from.
static void read_digit_count(const char *text, options_t &o) {
    while (std::isspace((unsigned char)*text)) text++; // as strtod skips them
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    o.count_text.assign(text, (size_t)(end - text));
    if (v >= 9223372036854775808.0) {
        o.n_digits = INT64_MAX;
    } else if (v >= (double)MIN_DIGITS) {
        o.n_digits = (int64_t)v;
    } else {
        o.n_digits = MIN_DIGITS; // below 50, NaN, or no number at all
    }
}

// The thread count of -t: decimal digits, 0 .. BIGFLOAT_MAX_THREADS; false for anything else.
static bool read_thread_count(const char *text, int &threads) {
    if (!text || !*text) return false;
    int value = 0;
    for (const char *c = text; *c; c++) {
        if (*c < '0' || *c > '9') return false;
        value = 10 * value + (*c - '0');
        if (value > BIGFLOAT_MAX_THREADS) return false;
    }
    threads = value;
    return true;
}

options_t parse_options(int argc, const char *const *argv) {
    options_t o;
    bool bad_thread_count = false;
    int i = 1;
    for (; i < argc; i++) {
        if (std::strcmp(argv[i], "-b") == 0) {
            o.radix = 16;
        } else if (std::strcmp(argv[i], "-v") == 0) {
            o.verbose = true;
        } else if (std::strcmp(argv[i], "-t") == 0) {
            bad_thread_count |= !read_thread_count(i + 1 < argc ? argv[++i] : nullptr, o.threads);
        } else if (std::strcmp(argv[i], "--help") == 0) {
            o.request = request_t::help;
            return o;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            o.request = request_t::version;
            return o;
        } else {
            break;
        }
    }
    if (i >= argc || bad_thread_count) {
        o.request = request_t::usage;
        return o;
    }
    read_digit_count(argv[i], o);
    if (i + 1 < argc) o.output_path = argv[i + 1];
    return o;
}
