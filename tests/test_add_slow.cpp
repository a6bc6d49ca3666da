// The randomized comparison of addition and subtraction with MPFR, run long and from another
// seed.
#define ADD_RANDOM_CASES 3000000
#define ADD_RANDOM_SEED 77001
#include "test_add.cpp"
