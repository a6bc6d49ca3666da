// Reference pi program on GMP integers, the peer that kalvex is measured against: the
// Chudnovsky series by binary splitting over exact integers, one thread, then
// floor(pi * 10^d) by one integer square root and one division, written as "3." and d
// decimals (truncated, no newline), the same text as kalvex.
//
//   pi_gmp n_digits [output_file]
#include <gmp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pi_output.h"

static const unsigned long C3_OVER_24 = 10939058860032000ul; // 640320^3 / 24

// P, Q, T over the terms [a, b): the partial sums of the series in integers. P is not needed
// along the rightmost path (need_p = 0), where it would be the largest product.
static void bs(mpz_t P, mpz_t Q, mpz_t T, unsigned long a, unsigned long b, int need_p) {
    if (b - a == 1) {
        if (a == 0) {
            mpz_set_ui(P, 1);
            mpz_set_ui(Q, 1);
        } else {
            mpz_set_ui(P, 6 * a - 5);
            mpz_mul_ui(P, P, 2 * a - 1);
            mpz_mul_ui(P, P, 6 * a - 1);
            mpz_set_ui(Q, a);
            mpz_mul_ui(Q, Q, a);
            mpz_mul_ui(Q, Q, a);
            mpz_mul_ui(Q, Q, C3_OVER_24);
        }
        mpz_set_ui(T, 545140134);
        mpz_mul_ui(T, T, a);
        mpz_add_ui(T, T, 13591409);
        mpz_mul(T, T, P);
        if (a & 1) mpz_neg(T, T);
        return;
    }
    unsigned long m = (a + b) / 2;
    mpz_t P2, Q2, T2;
    mpz_inits(P2, Q2, T2, nullptr);
    bs(P, Q, T, a, m, 1);
    bs(P2, Q2, T2, m, b, need_p);
    mpz_mul(T, T, Q2);
    mpz_mul(T2, T2, P);
    mpz_add(T, T, T2);
    mpz_mul(Q, Q, Q2);
    if (need_p) mpz_mul(P, P, P2);
    mpz_clears(P2, Q2, T2, nullptr);
}

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pi_gmp n_digits [output_file]\n");
        return 1;
    }
    long digits = std::atol(argv[1]);
    if (digits < 50) digits = 50;
    const long guard = 16;
    const long d = digits + guard;
    unsigned long terms = (unsigned long)(d / 14.181647462725477) + 2;

    mpz_t P, Q, T, s, pi;
    mpz_inits(P, Q, T, s, pi, nullptr);
    bs(P, Q, T, 0, terms, 0);
    mpz_clear(P);

    // pi = 426880 sqrt(10005) Q / T: sqrt(10005 * 10^(2d)) gives sqrt(10005) * 10^d.
    mpz_ui_pow_ui(s, 10, (unsigned long)(2 * d));
    mpz_mul_ui(s, s, 10005);
    mpz_sqrt(s, s);
    mpz_mul(pi, Q, s);
    mpz_clear(Q);
    mpz_mul_ui(pi, pi, 426880);
    mpz_tdiv_q(pi, pi, T);

    char *text = mpz_get_str(nullptr, 10, pi);
    size_t len = std::strlen(text);
    // text holds 1 + d digits; keep "3" and `digits` decimals.
    size_t keep = (size_t)digits + 1;
    if (len < keep) return 2;
    if (argc >= 3 && !write_pi_text(argv[2], text, keep)) return 1;
    std::free(text);
    mpz_clears(T, s, pi, nullptr);
    return 0;
}
