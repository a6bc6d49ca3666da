// What a run of kalvex needs before it starts: an estimate of its peak memory from the digit
// count, the machine's physical memory, and the longest product the arithmetic can form.
#pragma once

#include <cstdint>

// Peak memory of a run of n_digits digits in bytes, an upper estimate.
double peak_memory_estimate(double n_digits);
// The machine's physical memory in bytes (0 when the system does not tell).
double physical_memory_bytes();
// Whether every product of a run of n_digits digits fits the longest transform.
bool fits_longest_product(int64_t n_digits);
// The largest digit count for which fits_longest_product holds.
int64_t largest_transformable_digits();
// "9.1 TiB" and the like: bytes in the largest binary unit that keeps the number below 1024.
void format_bytes(char *out, int size, double bytes);

// Refuses a run that cannot complete on this machine before anything is computed: a message on
// standard error and exit status 1.
void refuse_oversized_run(int64_t n_digits);
