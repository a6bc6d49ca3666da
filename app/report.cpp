// The step report and the progress line. Each redraw of the line returns to its start, writes
// the text and erases whatever an earlier, longer text left behind; clearing erases the line.
// When standard output is the same terminal and the step report is on, the report's label
// (printed and flushed, its duration still to come) is written again in front of the share and
// after clearing, so the report's line reads as it would without the progress line and the
// cursor stands where the report left it.
#include "report.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>

// How each step is shown. listed: it has its own line in the step report (the hexadecimal
// text has none; its time counts in the total only).
struct step_format {
    const char *label;
    bool listed;
};

static step_format format_of(pi_step step) {
    switch (step) {
    case pi_step::series: return {"chud_bs", true};
    case pi_step::division: return {"div", true};
    case pi_step::square_root: return {"sqrt", true};
    case pi_step::final_product: return {"final mul", true};
    case pi_step::decimal_text: return {"base conversion", true};
    case pi_step::hexadecimal_text: return {"base conversion", false};
    }
    return {"", false};
}

static const char TOTAL_LABEL[] = "total";
static const int64_t REDRAW_INTERVAL_MS = 250;
// The series reports every node of its tree; the clock is read only every this many nodes, or
// at a node of at least this many terms (those are few and slow).
static const unsigned NODES_PER_CLOCK_READ = 64;
static const int64_t BIG_NODE_TERMS = 64;
static const char ERASE_TO_END[] = "\033[K";

static int64_t now_ms() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

static double seconds_since(int64_t start_ms) { return (double)(now_ms() - start_ms) / 1000; }

static bool same_terminal(int fd_a, int fd_b) {
    struct stat a, b;
    return isatty(fd_a) && isatty(fd_b) && fstat(fd_a, &a) == 0 && fstat(fd_b, &b) == 0 &&
           a.st_rdev == b.st_rdev;
}

run_report::run_report(bool verbose) : verbose_(verbose), total_start_ms_(now_ms()) {
    progress_on_ = isatty(2) != 0;
    shares_line_ = progress_on_ && verbose && same_terminal(1, 2);
}

void run_report::step_begins(pi_step step) {
    end_step();
    const step_format format = format_of(step);
    label_ = format.label;
    timed_ = verbose_ && format.listed;
    if (timed_) {
        std::printf("%-20s", label_);
        std::fflush(stdout);
        step_start_ms_ = now_ms();
    }
    if (!progress_on_) return;
    series_total_ = 0;
    draw();
}

void run_report::end_step() {
    clear_line();
    if (timed_) std::printf("(%0.3f s)\n", seconds_since(step_start_ms_));
    timed_ = false;
}

void run_report::steps_end() {
    end_step();
    if (verbose_) std::printf("%-20s(%0.3f s)\n", TOTAL_LABEL, seconds_since(total_start_ms_));
}

void run_report::series_begins(int64_t total_work) {
    if (!progress_on_) return;
    series_total_ = total_work > 0 ? total_work : 1;
    series_done_ = 0;
    nodes_since_clock_read_ = 0;
    draw();
}

void run_report::series_node_done(int64_t node_terms) {
    if (!progress_on_) return;
    series_done_ += node_terms;
    if (++nodes_since_clock_read_ < NODES_PER_CLOCK_READ && node_terms < BIG_NODE_TERMS) return;
    nodes_since_clock_read_ = 0;
    if (now_ms() >= next_draw_ms_) draw();
}

// The step report's label as the report prints it, when it stands on this line.
bool run_report::label_on_line() const { return shares_line_ && timed_; }

void run_report::draw() {
    // The report's label already says which step runs: with it on the line only a share adds
    // anything.
    if (label_on_line() && series_total_ == 0) return;
    int percent = series_total_ > 0 ? (int)(series_done_ * 100 / series_total_) : -1;
    if (label_on_line()) {
        std::fprintf(stderr, "\r%-20s%d%%%s\r%-20s", label_, percent, ERASE_TO_END, label_);
    } else if (percent >= 0) {
        std::fprintf(stderr, "\rkalvex: %s %d%%%s", label_, percent, ERASE_TO_END);
    } else {
        std::fprintf(stderr, "\rkalvex: %s%s", label_, ERASE_TO_END);
    }
    std::fflush(stderr);
    drawn_ = true;
    next_draw_ms_ = now_ms() + REDRAW_INTERVAL_MS;
}

void run_report::clear_line() {
    if (!drawn_) return;
    if (label_on_line())
        std::fprintf(stderr, "\r%-20s%s", label_, ERASE_TO_END);
    else
        std::fprintf(stderr, "\r%s", ERASE_TO_END);
    std::fflush(stderr);
    drawn_ = false;
}
