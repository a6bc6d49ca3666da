// Command line, run parameters, timing report and output file of kalvex.
//
// The digit count is read with strtod and clamped to at least 50; the precisions follow from it
// by log2(10) and the series term count by the 47.11 bits that each Chudnovsky term adds.
#include "cli.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int verbose = 0;
int64_t step_start_ms = 0;

const char *const usage_text =
    "usage: kalvex [options] n_digits [output_file]\n\nOptions:\n"
    "-b : output in binary (hexa) instead of base 10\n-v : dump computation steps";

[[noreturn]] static void usage_exit() {
    std::puts(usage_text);
    std::exit(1);
}

// strtod's value truncated toward zero; NaN, infinities and values outside int64 give INT64_MIN.
static int64_t digits_from_text(const char *text) {
    double v = std::strtod(text, nullptr);
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return INT64_MIN;
    return (int64_t)v;
}

command_line_t read_command_line(int argc, char **argv) {
    verbose = 0;
    if (argc <= 1) usage_exit();
    command_line_t cl = {0, nullptr, 10};
    int i = 1;
    for (;; i++) {
        if (i >= argc) usage_exit();
        if (std::strcmp(argv[i], "-b") == 0) {
            cl.radix = 16;
        } else if (std::strcmp(argv[i], "-v") == 0) {
            verbose = 1;
        } else {
            break;
        }
        if (i + 1 >= argc) usage_exit();
    }
    int64_t n = digits_from_text(argv[i]);
    cl.n_digits = n < 50 ? 50 : n;
    if (i + 1 < argc) cl.output_path = argv[i + 1];
    return cl;
}

run_parameters_t derive_run_parameters(int64_t n_digits) {
    run_parameters_t p;
    p.prec_bits = (uint64_t)std::ceil((double)n_digits * 3.321928094887362);
    p.W = p.prec_bits + 64;
    p.F = p.prec_bits + 32;
    p.N = (int64_t)std::ceil((double)(int64_t)p.F / 47.11041313821584) + 10;
    return p;
}

int64_t get_time_ms() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

void step_start(const char *label) {
    std::printf("%-20s", label);
    std::fflush(stdout);
    step_start_ms = get_time_ms();
}

void step_end() { std::printf("(%0.3f s)\n", (double)(get_time_ms() - step_start_ms) / 1000); }

void report_total(int64_t start_ms, int64_t end_ms) {
    std::printf("%-20s(%0.3f s)\n", "total", (double)(end_ms - start_ms) / 1000);
}

// A path that cannot be written is better found before the computation than after it. Only
// what can be told without creating the file is checked: a directory, a file that may not be
// written, a missing or unwritable directory to hold it. The messages are those of opening it.
void check_output_path(const char *path) {
    struct stat st;
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) errno = EISDIR;
        else if (access(path, W_OK) == 0) return;
        std::perror(path);
        std::exit(1);
    }
    if (errno != ENOENT) {
        std::perror(path);
        std::exit(1);
    }
    const char *slash = std::strrchr(path, '/');
    std::string dir = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        std::perror(path);
        std::exit(1);
    }
}

[[noreturn]] static void output_failed(const char *path, int err) {
    std::fprintf(stderr, "kalvex: cannot write %s: %s\n", path, std::strerror(err));
    std::exit(1);
}

void write_output_file(const char *path, const char *text, uint64_t length) {
    FILE *f = std::fopen(path, "wb");
    if (!f) {
        std::perror(path);
        std::exit(1);
    }
    // A short write or a failed close (a full disk shows up at either) must not leave a file
    // that looks complete: report it, remove what was written (a regular file only: never a
    // device such as /dev/full) and fail.
    struct stat st;
    bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
    size_t written = std::fwrite(text, 1, (size_t)length, f);
    int err = written == length ? 0 : (errno ? errno : EIO);
    if (std::fclose(f) != 0 && err == 0) err = errno ? errno : EIO;
    if (err != 0) {
        if (regular) std::remove(path);
        output_failed(path, err);
    }
}
