// Second peer for kalvex's benchmark: pi from Arb's arb_const_pi, then floor(pi * 10^d) and
// its decimal string, written as "3." and d decimals (truncated, no newline) like kalvex.
//
//   pi_arb n_digits [output_file]
#include <arb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pi_output.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pi_arb n_digits [output_file]\n");
        return 1;
    }
    long digits = std::atol(argv[1]);
    if (digits < 50) digits = 50;
    const long d = digits + 16; // guard digits, cut off below
    slong prec = (slong)((double)d * 3.321928094887362) + 64;

    arb_t pi, scale;
    arb_init(pi);
    arb_init(scale);
    arb_const_pi(pi, prec);
    arb_ui_pow_ui(scale, 10, (ulong)d, prec);
    arb_mul(pi, pi, scale, prec);
    fmpz_t z;
    fmpz_init(z);
    arf_get_fmpz(z, arb_midref(pi), ARF_RND_FLOOR);
    char *text = fmpz_get_str(nullptr, 10, z);
    size_t keep = (size_t)digits + 1;
    if (std::strlen(text) < keep) return 2;
    if (argc >= 3 && !write_pi_text(argv[2], text, keep)) return 1;
    flint_free(text);
    fmpz_clear(z);
    arb_clear(pi);
    arb_clear(scale);
    flint_cleanup();
    return 0;
}
