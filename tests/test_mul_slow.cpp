// The randomized comparison of multiplication with MPFR, run long and from another seed.
#define MUL_RANDOM_CASES 150000
#define MUL_RANDOM_SEED 424242
#include "test_mul.cpp"
