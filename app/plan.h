// The plan of a run: every quantity that the digit count decides (precisions, series terms,
// text length, memory), derived in one place.
#pragma once

#include <cstdint>

struct plan_t {
    int64_t n_digits;
    int threads; // the threads that compute, 1 .. BIGFLOAT_MAX_THREADS
    // Peak memory of the run in bytes, an upper estimate: 10 bytes a digit plus 32 MiB, for
    // more than one thread 1.5 times that plus 8 MiB for each thread beyond the first.
    double peak_memory_bytes;
    // Whether every product of the run fits the longest one the arithmetic can form. When it
    // does not, the run cannot be made and the fields below are 0.
    bool fits_longest_product;

    uint64_t target_bits;    // precision of pi: ceil(n_digits * log2(10))
    uint64_t working_bits;   // precision of every step but the last: target_bits + 64
    uint64_t final_bits;     // precision of the final multiplication: target_bits + 32
    int64_t series_terms;    // ceil(final_bits / bits per term of the series) + 10
    uint64_t decimal_digits; // significant decimal digits of the text: the 3 and n_digits more
    uint64_t hex_digits;     // significant hexadecimal digits with -b: floor(target_bits / 4)
};

plan_t make_plan(int64_t n_digits, int threads = 1);

// The largest digit count whose plan fits the longest product.
int64_t largest_plannable_digits();
