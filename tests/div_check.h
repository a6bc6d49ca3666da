// Test support for division: the quotient checked against MPFR in every mode of the library.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "oracle.h"

// a / b in a form that rounds like the exact quotient at prec bits in every mode: truncated to
// prec + 64 bits, with one more bit set below when the division was inexact.
inline void sticky_quotient(mpfr_t q, const bigfloat_t *a, const bigfloat_t *b,
                            mpfr_prec_t prec) {
    Mp x, y, t(prec + 64);
    to_mpfr(x, a);
    to_mpfr(y, b);
    const int inexact = mpfr_div(t, x, y, MPFR_RNDZ);
    mpfr_set_prec(q, prec + 65);
    mpfr_set(q, t, MPFR_RNDN);
    if (inexact) {
        if (mpfr_sgn(q) > 0) mpfr_nextabove(q);
        else mpfr_nextbelow(q);
    }
}

inline std::string case_text(const bigfloat_t *a, const bigfloat_t *b, uint64_t prec,
                             uint32_t mode) {
    return "a = " + describe(a) + "\nb = " + describe(b) + "\nprec " + std::to_string(prec) +
           " mode " + std::to_string(mode);
}

// bigfloat_div against MPFR: the same value and inexact bit in modes 0-4, a neighbour of the
// exact quotient with ST_INEXACT under RND_F, the record invariants always.
inline testing::AssertionResult div_matches(const bigfloat_t *a, const bigfloat_t *b,
                                            uint64_t prec, uint32_t mode) {
    Big r;
    const int status = bigfloat_div(&r, a, b, prec, mode);
    const std::string inv = invariant_error(&r, prec);
    if (!inv.empty())
        return testing::AssertionFailure() << inv << "\n" << case_text(a, b, prec, mode);
    Mp q;
    sticky_quotient(q, a, b, (mpfr_prec_t)prec);
    if (mode == RND_F) {
        if (is_faithful(&r, q, (mpfr_prec_t)prec) && status == ST_INEXACT)
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << "not faithful or status " << status << ": "
                                           << describe(&r) << "\n" << case_text(a, b, prec, mode);
    }
    Mp want;
    const int ternary = mpfr_round_mode(want, q, (mpfr_prec_t)prec, mode);
    const int want_status = ternary ? ST_INEXACT : 0;
    if (same_value(&r, want) && status == want_status) return testing::AssertionSuccess();
    Big w;
    from_mpfr(&w, want);
    return testing::AssertionFailure() << "got " << describe(&r) << " status " << status
                                       << "\nwant " << describe(&w) << " status " << want_status
                                       << "\n" << case_text(a, b, prec, mode);
}
