// kalvex's command line, read into options: kalvex [-b] [-v] [-t threads] n_digits
// [output_file], or kalvex --help, or kalvex --version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

enum class request_t {
    compute, // a digit count was given
    usage,   // none was, or -t had no valid count: the usage text, as a failure
    help,    // --help: the usage text, as a success
    version, // --version
};

struct options_t {
    request_t request = request_t::compute;
    int64_t n_digits = 50;                  // the decimal digits asked for, at least 50
    std::string count_text;                 // the part of the digit count that reads as a number
    int radix = 10;                         // 10, or 16 with -b
    bool verbose = false;                   // -v: the step report on standard output
    int threads = 1;                        // -t: 1 .. BIGFLOAT_MAX_THREADS, or 0 for one a
                                            // core that the process may run on
    std::optional<std::string> output_path; // none: the digits are computed and discarded;
                                            // "-": standard output
};

// What kalvex prints on standard output, followed by a newline, when no digit count is given
// and for --help.
extern const char usage_text[];
// What --version prints, followed by a newline: "kalvex" and the project's version.
extern const char version_text[];

// Reads argv[1] .. argv[argc - 1]. Options come first and may repeat (the last -t counts);
// --help or --version among them is the request, whatever else is given. -t takes the next
// argument, decimal digits alone reading 0 .. BIGFLOAT_MAX_THREADS; anything else there (or
// nothing) makes the request the usage text. The first other argument is the digit count, the
// next one (whatever it looks like) the output path, and later ones are ignored. The digit count
// is read by strtod and truncated toward zero: a count below 50 (negative infinity included),
// NaN and a text that reads as no number give 50; a count of 2^63 or more (infinity included)
// gives INT64_MAX, which is beyond any plan.
options_t parse_options(int argc, const char *const *argv);
