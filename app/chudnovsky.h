// The Chudnovsky series of 1/pi summed by binary splitting.
#pragma once

#include <cstdint>

#include "libvesk.h"

// P, Q, G = P(a, b), Q(a, b), G(a, b) over the terms k = a + 1 .. b, every operation rounded
// to prec bits (RND_N). With want_g = 0, G is not formed and must not be used. P, Q and G are
// three distinct records; 0 <= a < b.
void chud_bs(bigfloat_t *P, bigfloat_t *Q, bigfloat_t *G, int64_t a, int64_t b, int want_g,
             uint64_t prec);

// When set, called each time chud_bs finishes a node of its splitting tree (a leaf or a split)
// with the node's term count b - a. For a call over n terms these counts add up to
// chud_bs_work(n): each level of the tree weighs n, roughly as each level costs alike, which is
// close enough for a progress display.
extern void (*chud_bs_progress)(int64_t node_terms);
int64_t chud_bs_work(int64_t n_terms);
