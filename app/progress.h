// The progress line of a long run: the current step and, inside the series, the share of its
// work done, on one line of standard error that is redrawn in place a few times a second and
// cleared when the step ends. Nothing is shown unless standard error is a terminal, and
// standard output is never written.
#pragma once

#include <cstdint>

// Turns the line on when standard error is a terminal. verbose_report: the step report is on,
// so a labelled step's name stands at the start of standard output's unfinished line.
void progress_init(int verbose_report);
bool progress_on();
// A step begins; labelled: the step report has just printed its label.
void progress_step(const char *label, int labelled);
// The current step is the series, of total_work units (chud_bs_work).
void progress_series_begin(int64_t total_work);
// work more units of the series are done; cheap enough for every node of the splitting tree.
void progress_series_add(int64_t work);
// Erases the line (what the step report printed on it stays).
void progress_clear();
