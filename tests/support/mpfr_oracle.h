// Test support: exact conversions between records and MPFR numbers, and the one model of the
// library's rounding that every operation's test checks against: an exact value (from MPFR,
// at any exponent through a separate shift) rounded to prec bits in the library's mode, within
// the exponent range of the flags, with or without subnormals, with the status it reports.
#pragma once

#include <mpfr.h>

#include <cstdint>
#include <string>

#include "gmp_oracle.h"
#include "records.h"

// An mpfr_t that clears itself.
struct Mp {
    mpfr_t x;
    explicit Mp(mpfr_prec_t prec = 64) { mpfr_init2(x, prec); }
    ~Mp() { mpfr_clear(x); }
    Mp(const Mp &) = delete;
    Mp &operator=(const Mp &) = delete;
    operator mpfr_ptr() { return x; }
    operator mpfr_srcptr() const { return x; }
};

// Widen MPFR's exponent range to cover every exponent of the library (the functions below call
// it themselves).
void oracle_init();

// x = a exactly (x's precision becomes max(64 * limb_count, 1)); specials map to specials.
void to_mpfr(mpfr_t x, const bigfloat_t *a);
// r = x exactly, normalised as the library keeps its records.
void from_mpfr(bigfloat_t *r, mpfr_srcptr x);
// r = the integer z exactly.
void set_integer(bigfloat_t *r, mpz_srcptr z);
// (1 - 2^-prec) * 2^emax with the sign: the largest finite number of precision prec.
void set_largest(bigfloat_t *r, int sign, uint64_t prec, int64_t emax);
// A record from MPFR's number syntax ("-0", "@Inf@", "0x1.8p-3"), exact up to 4096 bits.
Big big_from_text(const char *text);

mpfr_rnd_t mpfr_mode(uint32_t mode); // RND_N..RND_U; RND_NA and RND_F have no direct twin
// rop = exact rounded to prec bits in the library's mode (0..4); returns MPFR's ternary value.
int mpfr_round_mode(mpfr_t rop, mpfr_srcptr exact, mpfr_prec_t prec, uint32_t mode);

// Whether a equals x exactly (value and sign, NaN equal to NaN).
bool same_value(const bigfloat_t *a, mpfr_srcptr x);
// Whether a is one of the two prec-bit neighbours of exact (or exact itself).
bool is_faithful(const bigfloat_t *a, mpfr_srcptr exact, mpfr_prec_t prec);
// The first n digits of |x| (finite, nonzero) in the radix, truncated and in lower case; *exp
// gets the count of digits before the radix point.
std::string mpfr_digits(mpfr_srcptr x, int radix, size_t n, int64_t *exp);

// ---- The library's rounding --------------------------------------------------------------

// e_max = 2^(61 - k) and e_min = 3 - e_max of a flags word with FLAG_EXP_RANGE(k), a k above
// 60 counting as 60; worked out here again rather than taken from the library.
int64_t oracle_emax(uint32_t flags);
int64_t oracle_emin(uint32_t flags);

// A value and a status as the library's rounding gives them.
struct Rounded {
    Big value;
    int status = 0;
};

// x * 2^shift (finite, nonzero; x exact, or with a sticky bit below prec + 1 bits) rounded as
// the library rounds it under flags: to prec bits (PREC_INF: kept exact) in the mode, within
// the range; below e_min a signed zero, or with FLAG_SUBNORMAL a multiple of 2^(e_min - prec);
// above e_max an infinity or the largest finite number. Under RND_F the rounding the library
// falls back on: to nearest, half-way up, always ST_INEXACT. shift may be any int64_t: the
// value never passes through an MPFR number of its own exponent.
Rounded library_round(mpfr_srcptr x, int64_t shift, uint64_t prec, uint32_t flags);

// Empty when the model agrees with MPFR's own range machinery (mpfr_check_range,
// mpfr_subnormalize) on x * 2^shift in modes RND_N .. RND_U, where MPFR can hold the value;
// check_rounded runs it on every case.
std::string mpfr_range_disagreement(const Rounded &model, mpfr_srcptr x, int64_t shift,
                                    uint64_t prec, uint32_t flags);

// Which status a faithful (RND_F) result must carry. An operation that rounds an approximation
// reports the status of the neighbour it lands on; one that decides beside the range's ends
// from the exact value reports the status of the exact value's rounding to nearest.
enum class FaithfulStatus { of_neighbour, of_nearest };

// Empty when r with status is x * 2^shift as the library rounds it under flags, else what is
// wrong: the record invariants, then in modes 0..4 the value and status of library_round;
// under RND_F either neighbour (in range, as the rounding toward zero or away from it gives
// it), with the status that `faithful` names. A zero, infinite or NaN x must come back as it
// is, with status 0.
std::string check_rounded(const bigfloat_t *r, int status, mpfr_srcptr x, int64_t shift,
                          uint64_t prec, uint32_t flags,
                          FaithfulStatus faithful = FaithfulStatus::of_neighbour);

// For operations without a mode (1/a, 1/sqrt(a)): whether r is op(a0) * 2^shift rounded down
// or up at prec bits, a neighbour outside the default range being the zero or infinity that
// the library's final rounding makes of it.
typedef int (*mpfr_unop_t)(mpfr_ptr, mpfr_srcptr, mpfr_rnd_t);
bool faithful_in_range(const bigfloat_t *r, mpfr_unop_t op, const bigfloat_t *a0, int64_t shift,
                       uint64_t prec);
int mpfr_recip(mpfr_ptr rop, mpfr_srcptr x, mpfr_rnd_t rnd); // rop = 1 / x, as an mpfr_unop_t
