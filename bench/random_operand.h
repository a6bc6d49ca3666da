// A random normalised operand for the benchmarks: n random limbs, odd, top bit set, exponent 1.
#ifndef VESK_BENCH_RANDOM_OPERAND_H
#define VESK_BENCH_RANDOM_OPERAND_H

#include <random>

#include "libvesk.h"

inline void fill_random_operand(bigfloat_t *x, uint64_t n, std::mt19937_64 &rng) {
    bigfloat_init(x);
    bigfloat_resize(x, n);
    for (uint64_t i = 0; i < n; i++) x->limbs[i] = rng();
    x->limbs[0] |= 1;
    x->limbs[n - 1] |= (limb_t)1 << 63;
    x->exponent = 1;
}

#endif
