// The progress line: shown on standard error only when it is a terminal, cleared at the end,
// and leaving the step report and the output file as they are, even when standard output is
// the same terminal. Also what the computation tells its observer, from which the line is
// drawn: the steps in order, and the series' work that the line's share is measured against.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "const/pi_series.h"
#include "pi.h"
#include "plan.h"
#include "process.h"
#include "steps.h"

using namespace vesk;

namespace {

const char CLEAR_LINE[] = "\r\033[K";

// Records what the computation reports.
struct recorder : pi_observer {
    std::vector<pi_step> steps;
    int64_t series_total = -1, nodes_terms = 0, leaves = 0, nodes_before_series = 0;
    bool ended = false, reported_after_end = false;
    void step_begins(pi_step s) override {
        reported_after_end |= ended;
        steps.push_back(s);
    }
    void series_begins(int64_t total_work) override {
        reported_after_end |= ended;
        series_total = total_work;
        nodes_before_series = nodes_terms;
    }
    void series_node_done(int64_t node_terms) override {
        reported_after_end |= ended;
        nodes_terms += node_terms;
        if (node_terms == 1) leaves++;
    }
    void steps_end() override {
        reported_after_end |= ended;
        ended = true;
    }
};

// The library's progress callback, passed on to a recorder. chud_bs should report nodes alone,
// so any step it reports is recorded as the series.
pi_series_progress progress_to(recorder &rec) {
    return {&rec,
            [](void *r, pi_series_step) {
                static_cast<recorder *>(r)->step_begins(pi_step::series);
            },
            [](void *r, int64_t total) { static_cast<recorder *>(r)->series_begins(total); },
            [](void *r, int64_t node_terms) {
                static_cast<recorder *>(r)->series_node_done(node_terms);
            }};
}

TEST(SeriesProgress, NodesAddUpToTheWork) {
    for (int64_t n : {1, 2, 3, 5, 15, 82, 127, 128, 129}) {
        recorder rec;
        const pi_series_progress progress = progress_to(rec);
        bigfloat_t P, Q, G;
        bigfloat_init(&P);
        bigfloat_init(&Q);
        bigfloat_init(&G);
        chud_bs(&P, &Q, &G, 0, n, false, 128, &progress);
        EXPECT_EQ(rec.nodes_terms, chud_bs_work(n)) << n;
        EXPECT_EQ(rec.leaves, n) << n;
        EXPECT_TRUE(rec.steps.empty());
        bigfloat_free(&P);
        bigfloat_free(&Q);
        bigfloat_free(&G);
    }
}

// The records of a tree, to compare a run in several threads with one in a single thread.
std::vector<limb_t> limbs_of(const bigfloat_t &x) {
    std::vector<limb_t> v(x.limbs, x.limbs + x.limb_count);
    v.push_back((limb_t)x.exponent);
    v.push_back((limb_t)x.sign);
    return v;
}

// In several threads the series makes the same records, and its reports come one at a time
// (a call that overlaps another is counted) and add up to the work, leaves or not.
TEST(SeriesProgress, InSeveralThreadsReportsComeOneAtATime) {
    struct overlap_recorder : recorder {
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        void series_node_done(int64_t node_terms) override {
            if (inside.fetch_add(1) != 0) overlapped = true;
            recorder::series_node_done(node_terms);
            std::this_thread::yield(); // leave time for another call to run into this one
            inside.fetch_sub(1);
        }
    };
    for (uint64_t prec : {128u, 60000u}) {
        for (int64_t n : {127, 128, 129, 1000, 4097}) {
            SCOPED_TRACE(std::to_string(n) + " terms at " + std::to_string(prec) + " bits");
            std::vector<std::vector<limb_t>> records[2];
            for (int threads : {1, 4}) {
                const int previous = bigfloat_set_threads(threads);
                overlap_recorder rec;
                const pi_series_progress progress = progress_to(rec);
                bigfloat_t P, Q, G;
                bigfloat_init(&P);
                bigfloat_init(&Q);
                bigfloat_init(&G);
                chud_bs(&P, &Q, &G, 0, n, false, prec, &progress);
                bigfloat_set_threads(previous);
                EXPECT_EQ(rec.nodes_terms, chud_bs_work(n)) << threads;
                EXPECT_FALSE(rec.overlapped) << threads;
                records[threads == 1 ? 0 : 1] = {limbs_of(P), limbs_of(Q)};
                bigfloat_free(&P);
                bigfloat_free(&Q);
                bigfloat_free(&G);
            }
            EXPECT_TRUE(records[0] == records[1]);
        }
    }
}

// The computation of pi reports its steps in order, the series' work before the series and
// every node of it, and nothing after the end.
TEST(SeriesProgress, ComputationReportsItsSteps) {
    for (int radix : {10, 16}) {
        SCOPED_TRACE(radix);
        const plan_t plan = make_plan(1000);
        recorder rec;
        pi_text text = compute_pi(plan, radix, rec);
        const std::vector<pi_step> want = {
            pi_step::series, pi_step::division, pi_step::square_root, pi_step::final_product,
            radix == 10 ? pi_step::decimal_text : pi_step::hexadecimal_text};
        EXPECT_EQ(rec.steps, want);
        EXPECT_EQ(rec.series_total, chud_bs_work(plan.series_terms));
        EXPECT_EQ(rec.nodes_before_series, 0);
        EXPECT_EQ(rec.nodes_terms, rec.series_total);
        EXPECT_EQ(rec.leaves, plan.series_terms);
        EXPECT_TRUE(rec.ended);
        EXPECT_FALSE(rec.reported_after_end);
        EXPECT_EQ(std::string(text.data(), text.size()),
                  mpfr_pi_text(radix, radix == 10 ? 1001 : 3322 / 4));
    }
}

enum class on_terminal { err, out, both };

struct pty_run {
    int status = -1;
    std::string terminal; // what the terminal received
    std::string file;     // the other stream, when it went to a file
};

// Runs kalvex with the given streams on a pseudo-terminal and the other one in a file.
pty_run run_on_pty(const std::vector<std::string> &args, on_terminal which,
                   const std::string &cwd) {
    char file_name[] = "/tmp/vesk_pty_XXXXXX";
    int file_fd = mkstemp(file_name);
    unlink(file_name);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        if (which == on_terminal::err) dup2(file_fd, 1);
        if (which == on_terminal::out) dup2(file_fd, 2);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<std::string> argv_s = {KALVEX_BIN};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &s : argv_s) argv.push_back(s.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    pty_run r;
    char buf[4096];
    for (;;) {
        ssize_t k = read(master, buf, sizeof buf);
        if (k > 0) {
            r.terminal.append(buf, (size_t)k);
        } else if (k < 0 && errno == EINTR) {
            continue;
        } else {
            break; // EIO once the child has closed the terminal
        }
    }
    close(master);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    lseek(file_fd, 0, SEEK_SET);
    ssize_t k;
    while ((k = read(file_fd, buf, sizeof buf)) > 0) r.file.append(buf, (size_t)k);
    close(file_fd);
    return r;
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void expect_step_report(const std::vector<std::string> &lines, bool decimal) {
    std::vector<std::string> labels = {"chud_bs", "div", "sqrt", "final mul"};
    if (decimal) labels.push_back("base conversion");
    labels.push_back("total");
    ASSERT_EQ(lines.size(), labels.size());
    for (size_t i = 0; i < lines.size(); i++) {
        const std::optional<StepLine> step = parse_step_line(lines[i]);
        ASSERT_TRUE(step.has_value()) << lines[i];
        EXPECT_EQ(step->label, labels[i]);
    }
}

TEST(ProgressLine, OnlyOnATerminalAndClearedAtTheEnd) {
    const TempDir tmp;
    const std::string &dir = tmp.path();
    struct Case {
        std::vector<std::string> args;
        bool decimal;
    } cases[] = {{{"-v", "1000", "d.txt"}, true},
                 {{"-b", "-v", "1000", "h.txt"}, false},
                 {{"-t", "4", "-v", "20000", "t.txt"}, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 2]);
        // Standard error on the terminal, standard output in a file: the report is untouched.
        pty_run r = run_on_pty(c.args, on_terminal::err, dir);
        EXPECT_EQ(r.status, 0);
        expect_step_report(terminal_lines(r.file), c.decimal);
        for (const char *label : {"kalvex: chud_bs 0%", "kalvex: div", "kalvex: sqrt",
                                  "kalvex: final mul", "kalvex: base conversion"})
            EXPECT_NE(r.terminal.find(label), std::string::npos) << label;
        EXPECT_TRUE(ends_with(r.terminal, CLEAR_LINE));
        EXPECT_EQ(terminal_lines(r.terminal), std::vector<std::string>{});

        // Both on one terminal: the progress line shares the report's line and leaves it as
        // the report alone would.
        r = run_on_pty(c.args, on_terminal::both, dir);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.terminal.find("0%\033[K"), std::string::npos);
        expect_step_report(terminal_lines(r.terminal), c.decimal);
    }
    EXPECT_EQ(read_file(dir + "/d.txt"), mpfr_pi_text(10, 1001));
    EXPECT_EQ(read_file(dir + "/h.txt"), mpfr_pi_text(16, 3322 / 4));
    EXPECT_EQ(read_file(dir + "/t.txt"), mpfr_pi_text(10, 20001));

    // Standard output on the terminal but not standard error: nothing on standard error.
    pty_run r = run_on_pty({"1000"}, on_terminal::out, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.file, "");
    EXPECT_EQ(r.terminal, "");
}

} // namespace
