// Test support: run a program with arguments in a working directory and collect its exit
// status, standard output and standard error.
#pragma once

#include <string>
#include <vector>

struct process_result {
    int status = -1; // exit status, or -1 when the program did not exit normally
    std::string out, err;
};

process_result run_program(const std::string &path, const std::vector<std::string> &args,
                           const std::string &cwd = ".", const std::string &shell_prefix = "");
// A fresh empty directory under the system's temporary directory.
std::string make_temp_dir();
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
// pi truncated to n significant digits in radix 10 or 16, as "3." and the digits after it.
std::string mpfr_pi_text(int radix, unsigned long n_significant);
