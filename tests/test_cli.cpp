// kalvex's command line and the plan it derives from the digit count, then its usage text,
// --help, --version, verbose report and output (files of every kind, standard output), run
// against the built binary, and pi's digits at small sizes against MPFR.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "options.h"
#include "plan.h"
#include "process.h"

namespace {

// A step line: a label padded to 20 columns, then "(S.sss s)".
bool is_step_line(const std::string &line) {
    if (line.size() < 27 || line.compare(line.size() - 3, 3, " s)") != 0 || line[20] != '(')
        return false;
    const std::string seconds = line.substr(21, line.size() - 24);
    const size_t dot = seconds.find('.');
    if (dot == std::string::npos || dot == 0 || seconds.size() - dot != 4) return false;
    for (size_t i = 0; i < seconds.size(); i++)
        if (i != dot && !std::isdigit((unsigned char)seconds[i])) return false;
    return true;
}

const std::string USAGE =
    "usage: kalvex [options] n_digits [output_file]\n\nOptions:\n"
    "-b : output in binary (hexa) instead of base 10\n-v : dump computation steps\n"
    "-t N : compute with N threads (0: one per available core)\n";

const std::string SOURCE_DIR =
    std::string(TEST_DATA_DIR).substr(0, std::string(TEST_DATA_DIR).rfind("/tests/data"));

process_result kalvex(const std::vector<std::string> &args, const std::string &cwd = ".") {
    return run_program(KALVEX_BIN, args, cwd);
}

TEST(Plan, DerivedFromDigits) {
    struct Case {
        int64_t digits;
        uint64_t prec, W, F;
        int64_t N;
        uint64_t decimal, hex;
    } cases[] = {
        {50, 167, 231, 199, 15, 51, 41},
        {100, 333, 397, 365, 18, 101, 83},
        {1000, 3322, 3386, 3354, 82, 1001, 830},
        {1000000, 3321929, 3321993, 3321961, 70525, 1000001, 830482},
        {1204120, 4000001, 4000065, 4000033, 84918, 1204121, 1000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.digits);
        plan_t p = make_plan(c.digits);
        EXPECT_EQ(p.n_digits, c.digits);
        EXPECT_TRUE(p.fits_longest_product);
        EXPECT_EQ(p.target_bits, c.prec);
        EXPECT_EQ(p.working_bits, c.W);
        EXPECT_EQ(p.final_bits, c.F);
        EXPECT_EQ(p.series_terms, c.N);
        EXPECT_EQ(p.decimal_digits, c.decimal);
        EXPECT_EQ(p.hex_digits, c.hex);
        // 10 bytes a digit and 32 MiB; with more threads half as much again and 8 MiB for
        // each one beyond the first.
        EXPECT_EQ(p.peak_memory_bytes, 10.0 * (double)c.digits + 33554432.0);
        EXPECT_EQ(p.threads, 1);
        const plan_t four = make_plan(c.digits, 4);
        EXPECT_EQ(four.threads, 4);
        EXPECT_EQ(four.peak_memory_bytes, 1.5 * p.peak_memory_bytes + 3 * 8388608.0);
        EXPECT_EQ(four.working_bits, p.working_bits);
    }
}

TEST(CommandLine, DigitCountParsing) {
    struct Case {
        std::vector<const char *> args;
        int64_t digits;
        const char *count_text;
        int radix;
        bool verbose;
        const char *path;
    } cases[] = {
        {{"kalvex", "10"}, 50, "10", 10, false, nullptr},
        {{"kalvex", "1000", "out"}, 1000, "1000", 10, false, "out"},
        {{"kalvex", "100", "-v"}, 100, "100", 10, false, "-v"},
        {{"kalvex", "100", "--help"}, 100, "100", 10, false, "--help"},
        {{"kalvex", "-x", "100"}, 50, "", 10, false, "100"},
        {{"kalvex", "-1e300"}, 50, "-1e300", 10, false, nullptr},
        {{"kalvex", "-inf"}, 50, "-inf", 10, false, nullptr},
        {{"kalvex", "nan"}, 50, "nan", 10, false, nullptr},
        {{"kalvex", "0x100"}, 256, "0x100", 10, false, nullptr},
        {{"kalvex", " 123.9xyz"}, 123, "123.9", 10, false, nullptr},
        {{"kalvex", "-b", "-b", "-v", "-v", "100", "o", "ignored"}, 100, "100", 16, true, "o"},
        {{"kalvex", "-bv", "100"}, 50, "", 10, false, "100"},
        {{"kalvex", "100", "-"}, 100, "100", 10, false, "-"},
        // Counts beyond 64 bits are the largest one, which no plan fits.
        {{"kalvex", "1e19"}, INT64_MAX, "1e19", 10, false, nullptr},
        {{"kalvex", "1e300"}, INT64_MAX, "1e300", 10, false, nullptr},
        {{"kalvex", "inf"}, INT64_MAX, "inf", 10, false, nullptr},
        {{"kalvex", "-v", "9223372036854775807"}, INT64_MAX, "9223372036854775807", 10, true,
         nullptr}, // 2^63 after strtod
        {{"kalvex", "0x7ffffffffffffc00"}, 9223372036854774784, "0x7ffffffffffffc00", 10, false,
         nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args[1]);
        const options_t o = parse_options((int)c.args.size(), c.args.data());
        EXPECT_EQ(o.request, request_t::compute);
        EXPECT_EQ(o.n_digits, c.digits);
        EXPECT_EQ(o.count_text, c.count_text);
        EXPECT_EQ(o.radix, c.radix);
        EXPECT_EQ(o.verbose, c.verbose);
        if (c.path) {
            ASSERT_TRUE(o.output_path.has_value());
            EXPECT_EQ(*o.output_path, c.path);
        } else {
            EXPECT_FALSE(o.output_path.has_value());
        }
    }
}

// -t takes the next argument as the thread count, decimal digits up to the library's limit
// (0: one a core); anything else there, or nothing, is the usage text as a failure, unless
// --help or --version is asked for too.
TEST(CommandLine, ThreadCount) {
    struct Good {
        std::vector<const char *> args;
        int threads;
        int radix;
        const char *path;
    } good[] = {
        {{"kalvex", "100"}, 1, 10, nullptr},
        {{"kalvex", "-t", "4", "100"}, 4, 10, nullptr},
        {{"kalvex", "-t", "0", "100", "out"}, 0, 10, "out"},
        {{"kalvex", "-t", "007", "100"}, 7, 10, nullptr},
        {{"kalvex", "-t", "1024", "100"}, 1024, 10, nullptr},
        {{"kalvex", "-t", "1", "-b", "-t", "3", "100"}, 3, 16, nullptr},
        {{"kalvex", "100", "-t", "4"}, 1, 10, "-t"},
    };
    for (auto &c : good) {
        SCOPED_TRACE(c.args.size() > 2 ? c.args[2] : c.args[1]);
        const options_t o = parse_options((int)c.args.size(), c.args.data());
        EXPECT_EQ(o.request, request_t::compute);
        EXPECT_EQ(o.threads, c.threads);
        EXPECT_EQ(o.radix, c.radix);
        EXPECT_EQ(o.n_digits, 100);
        EXPECT_EQ(o.output_path.has_value(), c.path != nullptr);
        if (c.path && o.output_path) {
            EXPECT_EQ(*o.output_path, c.path);
        }
    }

    // "-t 100" takes 100 as the count and leaves no digit count.
    const std::vector<std::vector<std::string>> bad = {
        {"-t"},
        {"-t", "100"},
        {"-t", "-1", "100"},
        {"-t", "x", "100"},
        {"-t", "1.5", "100"},
        {"-t", "", "100"},
        {"-t", " 4", "100"},
        {"-t", "4x", "100"},
        {"-t", "+4", "100"},
        {"-t", "1025", "100"},
        {"-t", "99999999999999999999", "100"},
        {"-v", "-t", "-v", "100"},
    };
    const std::string dir = make_temp_dir();
    for (const std::vector<std::string> &args : bad) {
        std::string trace;
        for (const std::string &a : args) trace += "'" + a + "' ";
        SCOPED_TRACE(trace);
        std::vector<const char *> argv = {"kalvex"};
        for (const std::string &a : args) argv.push_back(a.c_str());
        EXPECT_EQ(parse_options((int)argv.size(), argv.data()).request, request_t::usage);
        process_result r = kalvex(args, dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, USAGE);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(directory_entries(dir), std::vector<std::string>{});

    const char *help[] = {"kalvex", "-t", "x", "--help"};
    EXPECT_EQ(parse_options(4, help).request, request_t::help);
}

// Every thread count gives the same digits as one thread.
TEST(Output, EveryThreadCountGivesTheSameDigits) {
    const std::string dir = make_temp_dir();
    for (const char *radix : {"", "-b"}) {
        for (const char *digits : {"1000", "100000", "1000000"}) {
            SCOPED_TRACE(std::string(radix) + " " + digits);
            std::string one;
            for (const char *threads : {"1", "2", "3", "4", "7", "0"}) {
                std::vector<std::string> args = {"-t", threads, digits, "pi.txt"};
                if (*radix) args.insert(args.begin(), radix);
                ASSERT_EQ(kalvex(args, dir).status, 0) << threads;
                const std::string text = read_file(dir + "/pi.txt");
                if (one.empty()) one = text;
                EXPECT_TRUE(text == one) << threads << " threads";
            }
            if (std::string(digits) == "1000") {
                EXPECT_EQ(one, *radix ? mpfr_pi_text(16, 3322 / 4) : mpfr_pi_text(10, 1001));
            }
        }
    }
}

// The version names the project's version, which the man page's header repeats.
TEST(CommandLine, VersionMatchesTheManPage) {
    const std::string version = version_text;
    ASSERT_EQ(version.rfind("kalvex ", 0), 0u) << version;
    EXPECT_NE(version.find_first_of("0123456789"), std::string::npos) << version;
    const std::string man = read_file(SOURCE_DIR + "/app/kalvex.1");
    EXPECT_NE(man.find("\"" + version + "\""), std::string::npos) << man.substr(0, 80);
}

// Without a digit count: the usage text, as a failure; --help: the same text, as a success;
// --version. Nothing on standard error.
TEST(CommandLine, RequestsWithoutADigitCount) {
    struct Case {
        std::vector<std::string> args;
        request_t request;
        int status;
        std::string out;
    } cases[] = {
        {{}, request_t::usage, 1, USAGE},
        {{"-v"}, request_t::usage, 1, USAGE},
        {{"-b", "-v"}, request_t::usage, 1, USAGE},
        {{"-v", "-v", "-b"}, request_t::usage, 1, USAGE},
        {{"--help"}, request_t::help, 0, USAGE},
        {{"-v", "--help", "100", "pi.txt"}, request_t::help, 0, USAGE},
        {{"--version"}, request_t::version, 0, version_text + std::string("\n")},
        {{"-b", "--version", "--help"}, request_t::version, 0, version_text + std::string("\n")},
    };
    const std::string dir = make_temp_dir();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        std::vector<const char *> argv = {"kalvex"};
        for (const std::string &a : c.args) argv.push_back(a.c_str());
        EXPECT_EQ(parse_options((int)argv.size(), argv.data()).request, c.request);

        process_result r = kalvex(c.args, dir);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(usage_text + std::string("\n"), USAGE);
    EXPECT_EQ(directory_entries(dir), std::vector<std::string>{});
}

TEST(Output, FilesHoldExactlyTheDigits) {
    std::string dir = make_temp_dir();
    process_result r = kalvex({"100", "result.txt"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir + "/result.txt"), mpfr_pi_text(10, 101));

    // The 50th decimal is 0 although the 51st is 5: truncated, not rounded.
    r = kalvex({"50", "out.txt"}, dir);
    std::string fifty = read_file(dir + "/out.txt");
    EXPECT_EQ(fifty, "3.14159265358979323846264338327950288419716939937510");

    r = kalvex({"-b", "100", "hex.txt"}, dir);
    EXPECT_EQ(r.status, 0);
    std::string hex = read_file(dir + "/hex.txt");
    EXPECT_EQ(hex.size(), 84u); // "3." and 82 hexadecimal digits: floor(333 / 4) in all
    EXPECT_EQ(hex, mpfr_pi_text(16, 83));

    // An option after the digit count is the output path.
    r = kalvex({"100", "-v"}, dir);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir + "/-v").size(), 102u);

    // -x is the digit count (reading as 0, so 50) and 100 the path.
    r = kalvex({"-x", "100"}, dir);
    EXPECT_EQ(read_file(dir + "/100"), fifty);

    // Without a path nothing is printed or written.
    r = kalvex({"10"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
}

TEST(Output, ThousandDigitsInBothRadices) {
    std::string dir = make_temp_dir();
    ASSERT_EQ(kalvex({"1000", "d.txt"}, dir).status, 0);
    EXPECT_EQ(read_file(dir + "/d.txt"), mpfr_pi_text(10, 1001));
    ASSERT_EQ(kalvex({"-b", "1000", "h.txt"}, dir).status, 0);
    EXPECT_EQ(read_file(dir + "/h.txt"), mpfr_pi_text(16, 3322 / 4));
}

TEST(Output, UnwritablePathsFail) {
    std::string dir = make_temp_dir();
    process_result r = kalvex({"50", dir + "/missing/dir/out.txt"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kalvex: " + dir + "/missing/dir/out.txt: No such file or directory\n");

    // A full disk: the write or the close fails, which must not pass for success.
    r = kalvex({"50", "/dev/full"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kalvex: /dev/full: No space left on device\n");
}

// "-" writes the digits to standard output, after the step report when there is one, and a
// standard output that cannot take them is a failure like any other.
TEST(Output, StandardOutput) {
    const std::string digits = mpfr_pi_text(10, 101);
    running_program plain(KALVEX_BIN, {"100", "-"}, ".", on_terminal::none);
    process_result r = plain.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, digits);
    EXPECT_EQ(r.err, "");

    running_program verbose(KALVEX_BIN, {"-v", "100", "-"}, ".", on_terminal::none);
    r = verbose.finish();
    EXPECT_EQ(r.status, 0);
    ASSERT_GT(r.out.size(), digits.size());
    const std::string report = r.out.substr(0, r.out.size() - digits.size());
    EXPECT_EQ(r.out.substr(report.size()), digits);
    EXPECT_EQ(report.substr(0, 7), "chud_bs");
    ASSERT_EQ(report.back(), '\n');
    const std::string last_line = report.substr(report.rfind('\n', report.size() - 2) + 1);
    EXPECT_EQ(last_line.substr(0, 5), "total");
    EXPECT_TRUE(is_step_line(last_line.substr(0, last_line.size() - 1))) << last_line;

    r = run_program(KALVEX_BIN, {"100", "-"}, ".", "exec >/dev/full;");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kalvex: standard output: No space left on device\n");
}

mode_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A regular file is replaced whole, keeping its permissions, or created with those the umask
// leaves; a symbolic link keeps pointing at the file it names; a device or a FIFO is written
// in place and stays what it is; nothing else is left in the directory.
TEST(Output, EveryKindOfFile) {
    const std::string dir = make_temp_dir(), digits = mpfr_pi_text(10, 101);
    struct Case {
        const char *umask;
        const char *path;
        mode_t mode;
    } created[] = {{"022", "a.txt", 0644}, {"077", "b.txt", 0600}, {"027", "c.txt", 0640}};
    for (const Case &c : created) {
        SCOPED_TRACE(c.umask);
        process_result r = run_program(KALVEX_BIN, {"100", c.path}, dir,
                                       std::string("umask ") + c.umask + ";");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir + "/" + c.path), digits);
        EXPECT_EQ(mode_of(dir + "/" + c.path) & 07777, c.mode);
    }
    // b.txt (0600) replaced under a umask that would have given 0644 to a new file.
    ASSERT_EQ(kalvex({"200", "b.txt"}, dir).status, 0);
    EXPECT_EQ(read_file(dir + "/b.txt"), mpfr_pi_text(10, 201));
    EXPECT_EQ(mode_of(dir + "/b.txt") & 07777, 0600u);

    ASSERT_EQ(symlink("a.txt", (dir + "/link.txt").c_str()), 0);
    ASSERT_EQ(kalvex({"300", "link.txt"}, dir).status, 0);
    char target[16] = {};
    EXPECT_EQ(readlink((dir + "/link.txt").c_str(), target, sizeof target - 1), 5);
    EXPECT_STREQ(target, "a.txt");
    EXPECT_EQ(read_file(dir + "/a.txt"), mpfr_pi_text(10, 301));

    process_result r = kalvex({"100", "/dev/null"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(S_ISCHR(mode_of("/dev/null")));

    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    r = run_program("/bin/sh", {"-c", "cat fifo > from_fifo & '" + std::string(KALVEX_BIN) +
                                          "' 100 fifo; status=$?; wait; exit $status"},
                    dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir + "/from_fifo"), digits);
    EXPECT_TRUE(S_ISFIFO(mode_of(dir + "/fifo")));

    const std::vector<std::string> entries = {"a.txt", "b.txt", "c.txt", "fifo", "from_fifo",
                                              "link.txt"};
    EXPECT_EQ(directory_entries(dir), entries);
}

TEST(Verbose, StepReport) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> labels;
    } cases[] = {
        {{"-v", "1000"}, {"chud_bs", "div", "sqrt", "final mul", "base conversion", "total"}},
        {{"-b", "-v", "1000"}, {"chud_bs", "div", "sqrt", "final mul", "total"}},
    };
    for (const Case &c : cases) {
        process_result r = kalvex(c.args);
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> lines;
        size_t pos = 0, nl;
        while ((nl = r.out.find('\n', pos)) != std::string::npos) {
            lines.push_back(r.out.substr(pos, nl - pos));
            pos = nl + 1;
        }
        EXPECT_EQ(pos, r.out.size()) << "output ends without a newline";
        ASSERT_EQ(lines.size(), c.labels.size()) << r.out;
        for (size_t i = 0; i < lines.size(); i++) {
            EXPECT_TRUE(is_step_line(lines[i])) << lines[i];
            EXPECT_EQ(lines[i].substr(0, c.labels[i].size()), c.labels[i]);
            EXPECT_EQ(lines[i].find_first_not_of(' ', c.labels[i].size()), 20u) << lines[i];
        }
    }
}

} // namespace
