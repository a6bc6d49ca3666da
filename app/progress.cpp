// The progress line on standard error. Each redraw returns to the start of the line, writes
// the text and erases whatever an earlier, longer text left behind; clearing erases the line.
// When standard output is the same terminal and the step report is on, the report's label
// (printed and flushed, its duration still to come) is written again in front of the share and
// after clearing, so the report's line reads as it would without the progress line and the
// cursor stands where the report left it.
#include "progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "cli.h"

static const int64_t REDRAW_INTERVAL_MS = 250;
// The series reports every node of its tree; the clock is read only every this many nodes, or
// at a node of at least this many terms (those are few and slow).
static const unsigned NODES_PER_CLOCK_READ = 64;
static const int64_t BIG_NODE_TERMS = 64;
static const char ERASE_TO_END[] = "\033[K";

static bool enabled = false;
static bool shares_line = false;
static const char *step_label = "";
static bool step_labelled = false;
static bool drawn = false;
static int64_t series_total = 0; // 0: the current step shows no share
static int64_t series_done = 0;
static unsigned nodes_since_clock_read = 0;
static int64_t next_draw_ms = 0;

static bool same_terminal(int fd_a, int fd_b) {
    struct stat a, b;
    return isatty(fd_a) && isatty(fd_b) && fstat(fd_a, &a) == 0 && fstat(fd_b, &b) == 0 &&
           a.st_rdev == b.st_rdev;
}

void progress_init(int verbose_report) {
    enabled = isatty(2) != 0;
    shares_line = enabled && verbose_report && same_terminal(1, 2);
}

bool progress_on() { return enabled; }

// The step report's label as the report prints it, when it stands on this line.
static bool report_label_on_line() { return shares_line && step_labelled; }

static void draw() {
    // The report's label already says which step runs: with it on the line only a share adds
    // anything.
    if (report_label_on_line() && series_total == 0) return;
    int percent = series_total > 0 ? (int)(series_done * 100 / series_total) : -1;
    if (report_label_on_line()) {
        std::fprintf(stderr, "\r%-20s%d%%%s\r%-20s", step_label, percent, ERASE_TO_END,
                     step_label);
    } else if (percent >= 0) {
        std::fprintf(stderr, "\rkalvex: %s %d%%%s", step_label, percent, ERASE_TO_END);
    } else {
        std::fprintf(stderr, "\rkalvex: %s%s", step_label, ERASE_TO_END);
    }
    std::fflush(stderr);
    drawn = true;
    next_draw_ms = get_time_ms() + REDRAW_INTERVAL_MS;
}

void progress_clear() {
    if (!drawn) return;
    if (report_label_on_line())
        std::fprintf(stderr, "\r%-20s%s", step_label, ERASE_TO_END);
    else
        std::fprintf(stderr, "\r%s", ERASE_TO_END);
    std::fflush(stderr);
    drawn = false;
}

void progress_step(const char *label, int labelled) {
    if (!enabled) return;
    progress_clear();
    step_label = label;
    step_labelled = labelled != 0;
    series_total = 0;
    draw();
}

void progress_series_begin(int64_t total_work) {
    if (!enabled) return;
    series_total = total_work > 0 ? total_work : 1;
    series_done = 0;
    nodes_since_clock_read = 0;
    draw();
}

void progress_series_add(int64_t work) {
    series_done += work;
    if (++nodes_since_clock_read < NODES_PER_CLOCK_READ && work < BIG_NODE_TERMS) return;
    nodes_since_clock_read = 0;
    if (get_time_ms() >= next_draw_ms) draw();
}
