// The division checks' old name: they live in support/div_check.h. The old entry points
// without a twin there are kept below on top of support/.
#pragma once

#include "oracle.h"
#include "support/div_check.h"

// A generator named rng for the stream `stream` (see test_rng).
#define SEEDED_RNG(rng, stream) std::mt19937_64 rng = test_rng(stream)

// Range flags with the mode.
inline uint32_t random_range_flags(std::mt19937_64 &rng, uint32_t mode) {
    return mode | random_range_flags(rng);
}

