// The Chudnovsky series of 1/pi summed by binary splitting.
#pragma once

#include <cstdint>

#include "libvesk.h"

// P, Q, G = P(a, b), Q(a, b), G(a, b) over the terms k = a + 1 .. b, every operation rounded
// to prec bits (RND_N). With want_g = 0, G is not formed and must not be used. P, Q and G are
// three distinct records; 0 <= a < b.
void chud_bs(bigfloat_t *P, bigfloat_t *Q, bigfloat_t *G, int64_t a, int64_t b, int want_g,
             uint64_t prec);
