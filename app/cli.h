// kalvex's command line, run parameters, wall clock, step report and output file.
#pragma once

#include <cstdint>

extern int verbose;
extern int64_t step_start_ms;

struct command_line_t {
    int64_t n_digits;        // requested decimal digits, at least 50
    const char *output_path; // null when no output file was named
    int radix;               // 10, or 16 with -b
};

struct run_parameters_t {
    uint64_t prec_bits; // target precision of pi in bits
    uint64_t W;         // working precision of every step but the last
    uint64_t F;         // precision of the final multiplication
    int64_t N;          // number of series terms
};

extern const char *const usage_text;

// Reads the command line; prints the usage text and exits with status 1 when it names no
// digit count. Sets verbose.
command_line_t read_command_line(int argc, char **argv);
run_parameters_t derive_run_parameters(int64_t n_digits);

int64_t get_time_ms();
void step_start(const char *label);
void step_end();
void report_total(int64_t start_ms, int64_t end_ms);

// Stops with the path and the system's reason (status 1) when the output file cannot be
// written, as far as that can be told before it is opened.
void check_output_path(const char *path);

// Writes the text to path; on any failure (open, write, close) reports the path and the
// system's error on standard error, removes the partial file and exits with status 1.
void write_output_file(const char *path, const char *text, uint64_t length);
