// The one place that decides kalvex's exit status and prints its messages: the other parts of
// the program return what happened (options, plan, memory, output) or report progress through
// an observer (pi, report). Every message starts with "kalvex: ".
#include "run.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cleanup.h"
#include "libvesk.h"
#include "memory.h"
#include "mpn/residue.h"
#include "options.h"
#include "output.h"
#include "pi.h"
#include "plan.h"
#include "report.h"

static const int STATUS_SUCCESS = 0;
static const int STATUS_FAILURE = 1; // the usage text and every failure
static const int STATUS_SELF_CHECK = 2; // a wrong result caught by libvesk's self-checks

// "9.1 TiB" and the like: bytes in the largest binary unit that keeps the number below 1024.
static std::string format_bytes(double bytes) {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB"};
    int u = 0;
    while (bytes >= 1024 && u < 7) {
        bytes /= 1024;
        u++;
    }
    char text[32];
    std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return text;
}

// What bounds the memory, as the refusal ends: "this machine has 23.5 GiB", "the memory limit
// is 78.1 MiB (ulimit -v)".
static std::string describe_bound(const memory_bound_t &bound) {
    using source_t = memory_bound_t::source_t;
    const std::string size = format_bytes(bound.bytes);
    switch (bound.source) {
    case source_t::physical: return "this machine has " + size;
    case source_t::address_space: return "the memory limit is " + size + " (ulimit -v)";
    case source_t::data_segment: return "the memory limit is " + size + " (ulimit -d)";
    case source_t::control_group:
        return "the memory limit is " + size + " (cgroup, " + bound.limit_file + ")";
    }
    return size;
}

// A run that cannot complete is refused before anything is computed: true after its message.
// The longest product comes first, as no machine could make such a run.
static bool refused(const options_t &options, const plan_t &plan) {
    if (!plan.fits_longest_product) {
        std::fprintf(stderr,
                     "kalvex: %s digits exceed the longest product the arithmetic can form "
                     "(at most %lld digits)\n",
                     options.count_text.c_str(), (long long)largest_plannable_digits());
        return true;
    }
    const memory_bound_t bound = usable_memory();
    if (bound.bytes > 0 && plan.peak_memory_bytes > bound.bytes) {
        const std::string threads =
            plan.threads > 1 ? " with " + std::to_string(plan.threads) + " threads" : "";
        std::fprintf(stderr, "kalvex: %lld digits need about %s of memory%s; %s\n",
                     (long long)plan.n_digits, format_bytes(plan.peak_memory_bytes).c_str(),
                     threads.c_str(), describe_bound(bound).c_str());
        return true;
    }
    return false;
}

static void print_output_failure(const std::string &path, const output_failure_t &failure) {
    std::fprintf(stderr, "kalvex: %s: %s\n", output_name(path).c_str(),
                 std::strerror(failure.error));
}

// libvesk's allocations run out only during the computation, while the progress line may be
// shown: the message starts on a clean line.
static void out_of_memory(uint64_t size) {
    undo_early_end();
    std::fprintf(stderr, "kalvex: out of memory: an allocation of %llu bytes (%.1f MiB) failed\n",
                 (unsigned long long)size, (double)size / 1048576.0);
    std::exit(STATUS_FAILURE);
}

// A product or the base conversion came out wrong: a fault of the hardware (or a bug), which
// no digit may survive. Ends like a run out of memory, with its own status.
static void self_check_failed(const char *what) {
    undo_early_end();
    if (std::strcmp(what, "product") == 0)
        std::fputs("kalvex: a product failed its self-check\n", stderr);
    else
        std::fprintf(stderr, "kalvex: the %s failed its self-check\n", what);
    std::exit(STATUS_SELF_CHECK);
}

// The self-checks are always on. Test hooks, no part of the interface: KALVEX_TEST_FAULT=product
// or =conversion corrupts the next checked product or digit conversion, which the check must
// catch; KALVEX_TEST_NO_SELF_CHECK=1 turns the checks off, to measure what they cost.
static void enable_self_checks() {
    const char *off = std::getenv("KALVEX_TEST_NO_SELF_CHECK");
    if (!(off && std::strcmp(off, "1") == 0)) bigfloat_set_self_check(self_check_failed);
    const char *fault = std::getenv("KALVEX_TEST_FAULT");
    if (!fault) return;
    if (std::strcmp(fault, "product") == 0) vesk::self_check_fault(vesk::SELF_CHECK_FAULT_PRODUCT);
    if (std::strcmp(fault, "conversion") == 0)
        vesk::self_check_fault(vesk::SELF_CHECK_FAULT_CONVERSION);
}

// The request of an options-only command line: the status, after its text.
static int answer_request(request_t request) {
    switch (request) {
    case request_t::usage: std::puts(usage_text); return STATUS_FAILURE;
    case request_t::help: std::puts(usage_text); return STATUS_SUCCESS;
    case request_t::version: std::puts(version_text); return STATUS_SUCCESS;
    case request_t::compute: break;
    }
    return STATUS_FAILURE;
}

// -t 0: a thread for each core this process may run on, by its affinity (which taskset and
// containers narrow), not the machine's count.
static int threads_to_use(int requested) {
    if (requested > 0) return requested;
    cpu_set_t cores;
    long count = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 0;
    if (count <= 0) count = sysconf(_SC_NPROCESSORS_ONLN); // a mask beyond cpu_set_t's size
    if (count < 1) count = 1;
    return count > BIGFLOAT_MAX_THREADS ? BIGFLOAT_MAX_THREADS : (int)count;
}

static int compute_and_write(const options_t &options, const plan_t &plan) {
    install_stop_handlers();
    bigfloat_set_threads(plan.threads);
    bigfloat_set_oom_handler(out_of_memory);
    enable_self_checks();
    run_report report(options.verbose);
    const pi_text text = compute_pi(plan, options.radix, report);
    const std::optional<std::string> &path = options.output_path;
    if (path) {
        if (std::optional<output_failure_t> failure =
                write_output(*path, text.data(), text.size())) {
            print_output_failure(*path, *failure);
            return STATUS_FAILURE;
        }
    }
    return STATUS_SUCCESS;
}

int kalvex_run(int argc, char **argv) {
    const options_t options = parse_options(argc, argv);
    if (options.request != request_t::compute) return answer_request(options.request);
    const plan_t plan = make_plan(options.n_digits, threads_to_use(options.threads));
    if (refused(options, plan)) return STATUS_FAILURE;
    const std::optional<std::string> &path = options.output_path;
    if (path) {
        if (std::optional<output_failure_t> failure = check_output_path(*path)) {
            print_output_failure(*path, *failure);
            return STATUS_FAILURE;
        }
    }
    return compute_and_write(options, plan);
}
