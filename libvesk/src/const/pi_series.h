// pi by the Chudnovsky series, summed by binary splitting, and the final steps that turn the
// sums into pi. bigfloat_const_pi and kalvex share this code: kalvex picks its own precisions
// and watches the steps through a progress callback. Not installed.
//
// The series, for the terms k = a + 1 .. b, with p(k) = (2k - 1)(6k - 1)(6k - 5),
// q(k) = k^3 * 640320^3 / 24 and a(k) = 13591409 + 545140134 k:
//   G(a, b) = prod p(k),  Q(a, b) = prod q(k),
//   P(a, b) = sum (-1)^k a(k) p(a + 1) .. p(k) q(k + 1) .. q(b),
// and pi = 426880 sqrt(10005) Q / (13591409 Q + P) with P, Q over the terms 1 .. n.
#ifndef VESK_PI_SERIES_H
#define VESK_PI_SERIES_H

#include <stdint.h>

#include "libvesk.h"

namespace vesk {

// Bits of pi that each term of the series adds: log2(640320^3 / 1728).
inline constexpr double CHUDNOVSKY_BITS_PER_TERM = 47.11041313821584;

// The steps of chud_pi, in the order they run.
enum pi_series_step {
    PI_STEP_SERIES,        // the binary splitting of the series
    PI_STEP_DIVISION,      // Q / (13591409 Q + P)
    PI_STEP_SQUARE_ROOT,   // 426880 sqrt(10005)
    PI_STEP_FINAL_PRODUCT, // their product, pi
};

// Told what the computation has reached: all three functions are set, and each gets context.
// Plain function pointers rather than a class with virtual functions, so that the library
// needs no C++ runtime.
struct pi_series_progress {
    void *context;
    // A step begins; the one before, if any, has ended.
    void (*step_begins)(void *context, pi_series_step step);
    // The series is about to do total_work units of work (chud_bs_work of its term count).
    void (*series_begins)(void *context, int64_t total_work);
    // A node of the splitting tree (a leaf or a split) is done: node_terms more units. Called
    // for every node, so it must be cheap. When the series runs in several threads, it is
    // called from any of them, one call at a time, and one call may stand for several nodes.
    void (*series_node_done)(void *context, int64_t node_terms);
};

// P, Q, G = P(a, b), Q(a, b), G(a, b), every operation rounded to prec bits (RND_N); with
// want_g false, G is not formed and must not be used. P, Q and G are three distinct records;
// 0 <= a < b. Each node of the splitting tree is reported to progress, when there is one.
// Under a thread setting above 1 (bigfloat_set_threads), the top levels of the tree run in
// the library's pool; the records are the same as in one thread.
void chud_bs(bigfloat_t *P, bigfloat_t *Q, bigfloat_t *G, int64_t a, int64_t b, bool want_g,
             uint64_t prec, const pi_series_progress *progress = nullptr);

// The work of chud_bs over n_terms terms: the sum of the term counts of its tree's nodes. Each
// level of the tree weighs n_terms, roughly as each level costs alike, which is close enough
// for a progress display.
int64_t chud_bs_work(int64_t n_terms);

// pi from the series over the terms 1 .. n_terms: the series, 13591409 Q + P and the division
// (faithful) at working_prec, 1/sqrt(10005) and its product by 426880 * 10005 (faithful) at
// working_prec, and their product rounded to nearest at final_prec. At a working_prec of 192
// or more every leaf is exact (see chud_leaf). Each step goes to progress, when there is one.
// Exported from a shared libvesk built with hidden visibility, for kalvex alone: it is not
// declared in libvesk.h and is no part of the library's interface.
__attribute__((visibility("default"))) void chud_pi(bigfloat_t *pi, int64_t n_terms,
                                                    uint64_t working_prec, uint64_t final_prec,
                                                    const pi_series_progress *progress);

} // namespace vesk

#endif // VESK_PI_SERIES_H
