// Every failure a user of kalvex can meet, run against the built binary: each ends with a
// message on standard error that starts with "kalvex: " and a non-zero status, and leaves no
// output file that could pass for a complete one, nor harms an earlier file of that name.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "memory.h"
#include "plan.h"
#include "process.h"

namespace {

// ulimit -v and the shadow memory of AddressSanitizer or ThreadSanitizer do not mix: an
// instrumented binary dies at start-up under any small limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool UNDER_ASAN = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
const bool UNDER_ASAN = true;
#else
const bool UNDER_ASAN = false;
#endif
#else
const bool UNDER_ASAN = false;
#endif

bool starts_with(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }
bool ends_with(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_directory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void write_text(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

const char EARLIER[] = "an earlier file";
const std::vector<std::string> ONLY_PI_TXT = {"pi.txt"};

// The output file is written only after the computation, so a run whose memory runs out has
// left nothing, and an earlier file of that name stands. The address-space limit is lowered
// while the series runs, below what the process already uses, as no limit set at the start
// could do it: the refusal before the run would catch it. On a terminal, the message replaces
// the progress line instead of running on after it.
TEST(Failures, MemoryRunningOutDuringTheRun) {
    if (UNDER_ASAN) GTEST_SKIP() << "address-space limits break the sanitizer runtime";
    for (on_terminal terminal : {on_terminal::none, on_terminal::err}) {
        SCOPED_TRACE(terminal == on_terminal::err ? "on a terminal" : "to a pipe");
        const std::string dir = make_temp_dir();
        write_text(dir + "/pi.txt", EARLIER);
        running_program run(KALVEX_BIN, {"-v", "10000000", "pi.txt"}, dir, terminal);
        // The progress line, or the step report's label when there is no terminal.
        ASSERT_TRUE(run.wait_for(terminal == on_terminal::err ? "kalvex: chud_bs" : "chud_bs"));
        const struct rlimit tight = {1 << 20, 1 << 20};
        ASSERT_EQ(prlimit(run.pid(), RLIMIT_AS, &tight, nullptr), 0);
        const process_result r = run.finish();
        EXPECT_EQ(r.status, 1);
        const std::vector<std::string> lines = terminal_lines(r.err);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_TRUE(starts_with(lines[0], "kalvex: out of memory: an allocation of ")) << r.err;
        EXPECT_TRUE(ends_with(lines[0], " MiB) failed")) << r.err;
        EXPECT_TRUE(ends_with(r.err, "\n"));
        EXPECT_EQ(directory_entries(dir), ONLY_PI_TXT);
        EXPECT_EQ(read_file(dir + "/pi.txt"), EARLIER);
    }
}

TEST(Failures, OutputThatCannotBeWritten) {
    const std::string dir = make_temp_dir();
    write_text(dir + "/plain", "");
    struct Case {
        std::string path, message;
    } cases[] = {
        {"/dev/full", "kalvex: /dev/full: No space left on device\n"},
        {dir + "/missing/pi.txt", "kalvex: " + dir + "/missing/pi.txt: No such file or directory\n"},
        {dir, "kalvex: " + dir + ": Is a directory\n"},
        {"plain/pi.txt", "kalvex: plain/pi.txt: Not a directory\n"},
        {"", "kalvex: : No such file or directory\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        process_result r = run_program(KALVEX_BIN, {"1000", c.path}, dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
    }
    EXPECT_EQ(directory_entries(dir), std::vector<std::string>{"plain"});
    EXPECT_TRUE(file_exists("/dev/full"));

    // Found before computing: a run of 10^8 digits would take far longer than the CPU limit.
    for (const Case &c : {cases[1], cases[2], cases[3]}) {
        SCOPED_TRACE(c.path);
        process_result r = run_program(KALVEX_BIN, {"100000000", c.path}, dir, "ulimit -t 2;");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
    }
}

// A directory that the user may not write to: refused before computing, whether the file is
// new or would replace one (root may write anywhere, so root runs kalvex as nobody).
TEST(Failures, DirectoryThatMayNotBeWritten) {
    std::vector<std::string> as_user;
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "root, and no setpriv";
        as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    const std::string dir = make_temp_dir();
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/ro").c_str(), 0755), 0);
    write_text(dir + "/ro/old.txt", EARLIER);
    ASSERT_EQ(chmod((dir + "/ro/old.txt").c_str(), 0666), 0);
    ASSERT_EQ(chmod((dir + "/ro").c_str(), 0555), 0);
    for (const char *path : {"ro/pi.txt", "ro/old.txt"}) {
        SCOPED_TRACE(path);
        std::vector<std::string> args = as_user;
        for (const char *a : {KALVEX_BIN, "100000000", path}) args.push_back(a);
        process_result r = run_program(args[0], {args.begin() + 1, args.end()}, dir,
                                       "ulimit -t 2;");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("kalvex: ") + path + ": Permission denied\n");
    }
    EXPECT_EQ(directory_entries(dir + "/ro"), std::vector<std::string>{"old.txt"});
    EXPECT_EQ(read_file(dir + "/ro/old.txt"), EARLIER);
}

// A file-size limit makes the write fail after part of the text is on disk (the disk filling
// up, in effect): the signal it raises must not kill the process, the failure is reported, the
// part written is removed and an earlier file of that name is left as it was.
TEST(Failures, FileSizeLimit) {
    for (bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "replacing a file" : "a new file");
        const std::string dir = make_temp_dir();
        if (earlier) write_text(dir + "/pi.txt", EARLIER);
        process_result r = run_program(KALVEX_BIN, {"1000000", "pi.txt"}, dir, "ulimit -f 100;");
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "kalvex: pi.txt: File too large\n");
        EXPECT_EQ(directory_entries(dir), earlier ? ONLY_PI_TXT : std::vector<std::string>{});
        if (earlier) {
            EXPECT_EQ(read_file(dir + "/pi.txt"), EARLIER);
        }
    }
}

// A count beyond the longest product, 64 bits or infinity included, is refused before any
// computing (the CPU-time limit would kill a run that started), whatever memory the machine has.
TEST(Failures, CountBeyondTheLongestProduct) {
    const std::string most = std::to_string(largest_plannable_digits());
    for (const char *count : {"1e19", "1e30", "inf", "9223372036854775807", "9.2e18",
                              "0x7ffffffffffffc00", "1e13"}) {
        SCOPED_TRACE(count);
        const std::string dir = make_temp_dir();
        process_result r = run_program(KALVEX_BIN, {"-v", count, "pi.txt"}, dir, "ulimit -t 5;");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("kalvex: ") + count +
                             " digits exceed the longest product the arithmetic can form (at "
                             "most " + most + " digits)\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(directory_entries(dir), std::vector<std::string>{});
    }
}

// A count within the longest product but beyond the machine's memory.
TEST(Failures, CountBeyondPhysicalMemory) {
    if (usable_memory().source != memory_bound_t::source_t::physical)
        GTEST_SKIP() << "a memory limit below the machine's memory applies to this test";
    const double digits = 8e12;
    if (10 * digits < 2 * physical_memory_bytes()) GTEST_SKIP() << "a machine this large";
    process_result r = run_program(KALVEX_BIN, {"8e12", "pi.txt"}, make_temp_dir(),
                                   "ulimit -t 5;");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(starts_with(r.err, "kalvex: 8000000000000 digits need about 72.8 TiB of memory; "
                                   "this machine has "))
        << r.err;
    EXPECT_TRUE(ends_with(r.err, "iB\n")) << r.err;
}

// Limits on the process hold the run back as the machine's memory does, and the message names
// the one that did.
TEST(Failures, CountBeyondAMemoryLimit) {
    if (UNDER_ASAN) GTEST_SKIP() << "address-space limits break the sanitizer runtime";
    struct Case {
        const char *prefix, *bound;
    } cases[] = {
        {"ulimit -v 80000;", "the memory limit is 78.1 MiB (ulimit -v)"},
        {"ulimit -d 80000;", "the memory limit is 78.1 MiB (ulimit -d)"},
        {"ulimit -d 100000; ulimit -v 90000;", "the memory limit is 87.9 MiB (ulimit -v)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prefix);
        process_result r = run_program(KALVEX_BIN, {"-v", "10000000", "/dev/null"}, ".",
                                       std::string(c.prefix) + " ulimit -t 5;");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("kalvex: 10000000 digits need about 127.4 MiB of memory; ") +
                             c.bound + "\n");
        EXPECT_EQ(r.out, "");
    }
}

// More threads raise the estimate: a count that one thread could run is refused with eight.
TEST(Failures, ThreadsCountInTheMemoryEstimate) {
    if (UNDER_ASAN) GTEST_SKIP() << "address-space limits break the sanitizer runtime";
    process_result r = run_program(KALVEX_BIN, {"-t", "8", "10000000", "/dev/null"}, ".",
                                   "ulimit -v 200000; ulimit -t 5;");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kalvex: 10000000 digits need about 247.1 MiB of memory with 8 threads; "
                     "the memory limit is 195.3 MiB (ulimit -v)\n");
    EXPECT_EQ(r.out, "");
}

// The memory hierarchy of this process's control groups (v1's memory controller, or v2 with
// memory enabled for children) and its group there, or nothing.
struct cgroup_place {
    std::string dir, limit_file;
};
std::optional<cgroup_place> own_memory_cgroup() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        const size_t a = line.find(':'), b = line.find(':', a + 1);
        const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        const std::string v1 = "/sys/fs/cgroup/memory" + path;
        if (("," + controllers + ",").find(",memory,") != std::string::npos && is_directory(v1))
            return cgroup_place{v1, "memory.limit_in_bytes"};
        const std::string v2 = "/sys/fs/cgroup" + path;
        if (controllers.empty() && read_file(v2 + "/cgroup.subtree_control").find("memory") !=
                                       std::string::npos)
            return cgroup_place{v2, "memory.max"};
    }
    return std::nullopt;
}

// A control group's memory limit: kalvex runs in a new group made for the test.
TEST(Failures, CountBeyondTheControlGroupLimit) {
    const std::optional<cgroup_place> parent = own_memory_cgroup();
    if (!parent) GTEST_SKIP() << "no control group hierarchy that limits memory";
    const std::string group = parent->dir + "/kalvex_test_" + std::to_string(getpid());
    if (mkdir(group.c_str(), 0755) != 0)
        GTEST_SKIP() << "cannot make a control group in " << parent->dir << ": "
                     << std::strerror(errno);
    std::ofstream(group + "/" + parent->limit_file) << 64 * 1048576 << std::flush;
    process_result r = run_program(KALVEX_BIN, {"10000000", "/dev/null"}, ".",
                                   "echo $$ > '" + group + "/cgroup.procs' && ulimit -t 5;");
    EXPECT_EQ(rmdir(group.c_str()), 0) << std::strerror(errno);
    if (r.err.find("cgroup.procs") != std::string::npos)
        GTEST_SKIP() << "cannot join the control group: " << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kalvex: 10000000 digits need about 127.4 MiB of memory; the memory limit "
                     "is 64.0 MiB (cgroup, " + group + "/" + parent->limit_file + ")\n");
}

// The refusal's threshold is the estimate itself, and the estimate is an upper bound of the
// real need: a run given just the estimated address space (which counts more than the
// resident memory) passes the refusal and completes; one given a little less is refused.
TEST(Failures, MemoryEstimateCoversTheRun) {
    if (UNDER_ASAN) GTEST_SKIP() << "address-space limits break the sanitizer runtime";
    for (double digits : {1e5, 1e6, 3e6}) {
        SCOPED_TRACE(digits);
        const double estimate_kib = make_plan((int64_t)digits).peak_memory_bytes / 1024;
        const std::string count = std::to_string((long)digits);
        const long enough = (long)std::ceil(estimate_kib), short_of_it = (long)estimate_kib - 64;
        process_result r =
            run_program(KALVEX_BIN, {count}, ".", "ulimit -v " + std::to_string(enough) + ";");
        EXPECT_EQ(r.status, 0) << enough << " KiB: " << r.err;
        r = run_program(KALVEX_BIN, {count}, ".",
                        "ulimit -v " + std::to_string(short_of_it) + ";");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(starts_with(r.err, "kalvex: " + count + " digits need about ")) << r.err;
    }
}

TEST(Failures, LongestProductBoundsTheDigitCount) {
    int64_t largest = largest_plannable_digits();
    EXPECT_GT(largest, (int64_t)1000000000000);
    EXPECT_LT(largest, (int64_t)10000000000000);
    EXPECT_TRUE(make_plan(largest).fits_longest_product);
    EXPECT_FALSE(make_plan(largest + 1).fits_longest_product);
    EXPECT_FALSE(make_plan(INT64_MAX).fits_longest_product);
    // A plan that cannot be made says so and derives nothing.
    EXPECT_EQ(make_plan(INT64_MAX).working_bits, 0u);
    EXPECT_EQ(make_plan(INT64_MAX).series_terms, 0);
}

} // namespace
