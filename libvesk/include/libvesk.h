/*
 * libvesk: correctly rounded arbitrary-precision binary floating-point numbers.
 *
 * A finite nonzero number is (-1)^sign * M * 2^(exponent - 64 * limb_count), where M is the
 * limb_count-limb integer in limbs (least significant limb first) and the top limb has its most
 * significant bit set: the value is 0.1xxx... (binary) times 2^exponent.
 * Zeros, infinities and NaN have no limbs and are told apart by the exponent alone.
 *
 * Arithmetic operations take the result record first, then the operands, the precision in bits
 * and the flags word (rounding mode | FLAG_SUBNORMAL | FLAG_EXP_RANGE(k)), and return the status
 * bits ST_*. Unless its line says otherwise, an operation rounds the exact result once to prec
 * bits in the mode of flags (RND_F: either neighbour of the exact value), within the exponent
 * range of flags, and returns the status of that rounding: ST_INEXACT when the result differs
 * from the exact value (under RND_F it may be set for an exact one as well), ST_OVERFLOW or
 * ST_UNDERFLOW past the exponent range. Special operands follow IEEE 754: an invalid operation
 * (inf - inf, 0 * inf, 0 / 0, inf / inf) gives NaN and ST_INVALID_OP, a NaN operand gives NaN
 * and no status (NaNs are quiet), a finite nonzero number divided by zero an infinity and
 * ST_DIVIDE_ZERO. A record is usable after bigfloat_init and owns its limbs.
 *
 * Aliasing: the result record of every operation may be any of its operands, or all of them,
 * as in r = r + r.
 *
 * Contract: nothing is thrown. An argument outside an operation's contract (a rounding mode of
 * 6 or 7, a precision of 0 or above PREC_INF, a radix outside 2..36, a digit count of 0) is a
 * caller's mistake: the operation checks it on entry, before looking at the operands, and stops
 * the process with "libvesk: <function>: <what>" on standard error.
 *
 * Threads: every operation may run in several threads at once on distinct records (operands
 * that are only read may be shared). The engine's tables are built once, under a guard, by
 * whichever thread needs them first. bigfloat_set_allocator and bigfloat_set_oom_handler change
 * process-wide settings: call them before other threads use the library. bigfloat_set_threads
 * lets an operation run pieces of its work in the library's own worker threads as well.
 *
 * Memory comes from one replaceable allocator; when it fails, the out-of-memory handler is
 * called (by default: a message on standard error and exit status 1).
 *
 * The library is compiled for x86-64 processors with AVX2 and FMA; a program that uses it needs
 * only this header and no special compiler options.
 */
#ifndef LIBVESK_H
#define LIBVESK_H

#include <stdint.h>

#include "libvesk_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A shared libvesk built with hidden visibility exports exactly what this header declares. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

typedef uint64_t limb_t;
#define LIMB_BITS 64

typedef struct bigfloat_t {
    int sign;            /**< 0 positive, 1 negative; zeros and infinities are signed */
    int64_t exponent;    /**< binary exponent, or EXP_ZERO / EXP_INF / EXP_NAN */
    uint64_t limb_count; /**< 0 for zeros, infinities and NaN */
    limb_t *limbs;       /**< mantissa, least significant limb first */
} bigfloat_t;

#define EXP_ZERO INT64_MIN
#define EXP_INF (INT64_MAX - 1)
#define EXP_NAN INT64_MAX

/** Precision that keeps every bit of an exact result. */
#define PREC_INF ((int64_t)0x3fffffffffffffff)

/** Flags word: bits 0-2 rounding mode, bit 3 FLAG_SUBNORMAL, bits 4-9 exponent range k. */
#define RND_N 0u  /**< to nearest, ties to even */
#define RND_Z 1u  /**< toward zero */
#define RND_D 2u  /**< toward -infinity */
#define RND_U 3u  /**< toward +infinity */
#define RND_NA 4u /**< to nearest, ties away from zero */
#define RND_F 5u  /**< faithful: either neighbour of the exact value */
#define RND_MASK 7u
#define FLAG_SUBNORMAL 8u
#define FLAG_EXP_RANGE_SHIFT 4
#define FLAG_EXP_RANGE_MASK (63u << FLAG_EXP_RANGE_SHIFT)
/** Narrow the exponent range to e_max = 2^(61 - k), e_min = 3 - e_max (0 <= k <= 60; a larger
 * k gives the range of k = 60, e_max = 2, e_min = 1). */
#define FLAG_EXP_RANGE(k) ((uint32_t)(k) << FLAG_EXP_RANGE_SHIFT)

/** Status bits, or-ed together. */
#define ST_INVALID_OP 1
#define ST_DIVIDE_ZERO 2
#define ST_OVERFLOW 4
#define ST_UNDERFLOW 8
#define ST_INEXACT 16

/** The library's version, "MAJOR.MINOR.PATCH": LIBVESK_VERSION_STRING of the build that the
 * program runs with. */
const char *bigfloat_version(void);

/* ---- Memory ---------------------------------------------------------------------------- */

/** The allocator behind every limb array, buffer and text: realloc semantics, size 0 frees. */
typedef void *(*bigfloat_realloc_fn)(void *block, uint64_t size);
/** Called with the request size when the allocator fails; it must not return (if it does, the
 * process aborts). */
typedef void (*bigfloat_oom_fn)(uint64_t size);

/** Replace the allocator (NULL restores the standard realloc/free); returns the previous one. */
bigfloat_realloc_fn bigfloat_set_allocator(bigfloat_realloc_fn fn);
/** Replace the out-of-memory handler (NULL restores the default); returns the previous one. */
bigfloat_oom_fn bigfloat_set_oom_handler(bigfloat_oom_fn fn);
/** Release a block that the library handed out (the digit text of bigfloat_to_text). */
void bigfloat_release(void *block);
/** Give back to the system the freed blocks of a megabyte or more that the standard allocator
 * keeps for the next long operations (what it keeps never takes the process's memory beyond the
 * most that was in use at once). Call it while no other thread uses the library. */
void bigfloat_free_cache(void);


/* ---- Records, special values, rounding ------------------------------------------------- */

/** r = +0 without limbs; r's previous contents are not looked at (nothing is released). */
void bigfloat_init(bigfloat_t *r);
/** Release r's limb array; r needs bigfloat_init before it is used again. */
void bigfloat_free(bigfloat_t *r);
/** Reallocate r's array to n limbs and set limb_count to n (contents kept up to the smaller
 * size; 0 releases it). Leaves the value to the caller: no rounding, no status. */
void bigfloat_resize(bigfloat_t *r, uint64_t n);
/** r = a exactly, with all of a's limbs (no rounding, no status); nothing happens when r is a. */
void bigfloat_set(bigfloat_t *r, const bigfloat_t *a);
/** r = v exactly, positive (v = 0 gives +0 and releases r's limbs). */
void bigfloat_set_ui(bigfloat_t *r, uint64_t v);
/** r = zero, infinity or NaN, with the given sign (1 negative; NaN is positive); r's limbs are
 * released. */
void bigfloat_set_zero(bigfloat_t *r, int sign);
void bigfloat_set_inf(bigfloat_t *r, int sign);
void bigfloat_set_nan(bigfloat_t *r);

/** Normalise r's raw mantissa (any top or low limbs may be zero; all zero gives a signed zero)
 * and exponent in place, then round it to prec bits under flags, within the exponent range
 * (and with subnormals under FLAG_SUBNORMAL); returns the status. */
int bigfloat_round_raw(bigfloat_t *r, uint64_t prec, uint32_t flags);
/** Round r in place to an integer toward zero (|r| < 1 gives a signed zero; specials stay);
 * returns ST_INEXACT when fraction bits were dropped, else 0. */
int bigfloat_trunc(bigfloat_t *r);

/* ---- Machine numbers ------------------------------------------------------------------- */

/** r = v exactly, one limb, INT64_MIN included (v = 0 gives +0 and releases r's limbs). No
 * rounding, no status. */
void bigfloat_set_si(bigfloat_t *r, int64_t v);
/** r = d exactly: every finite double, subnormals included, fits one limb (at most 53 significant
 * bits, exponent -1073 .. 1024, well inside the default exponent range). +-0 and +-Inf keep
 * their signs; a NaN of any sign or payload gives NaN. No rounding, no status. */
void bigfloat_set_d(bigfloat_t *r, double d);
/** a rounded to an IEEE 754 double in the rounding mode of flags (RND_F as RND_N; RND_NA to
 * nearest, ties away from zero), as IEEE 754 rounds into binary64: to 53 bits for a normal
 * result; for a subnormal one to the bits at and above 2^-1074, correctly rounded, up to the
 * smallest normal 2^-1022 when the rounding carries there. Overflow (a result at or past
 * 2^1024) gives +-Inf, or +-DBL_MAX where the mode rounds toward zero: RND_Z, RND_D for
 * positive, RND_U for negative a. Underflow gives +-0, or +-2^-1074 where the mode rounds away
 * from zero (RND_U for positive, RND_D for negative a; to nearest: above 2^-1075, or at it
 * under RND_NA). A zero keeps its sign, +-Inf gives +-Inf, NaN a quiet NaN. No status; the
 * exponent range and FLAG_SUBNORMAL bits of flags are ignored (the double's range applies).
 * Reads the top limb, and the lower ones only for a sticky bit, down to the first nonzero. */
double bigfloat_get_d(const bigfloat_t *a, uint32_t flags);

/* ---- Comparison, sign, exact operations ------------------------------------------------ */

/** -1, 0 or 1 as a <, =, > b; 2 when a or b is NaN (unordered, NaN == NaN included). Values are
 * compared, not records: -0 equals +0, -Inf and +Inf lie below and above every finite number,
 * and equal mantissas of different limb counts (extra zero low limbs, which no result of the
 * library has but a record filled by hand may) compare equal. a and b may be the same record. */
int bigfloat_cmp(const bigfloat_t *a, const bigfloat_t *b);
/** -1, 0 or 1 as a < 0, a is +0 or -0, a > 0 (so +-Inf give +-1); 2 for NaN. Always equal to
 * bigfloat_cmp(a, +0): unlike MPFR's mpfr_sgn, which returns 0 for NaN, 0 means a zero. */
int bigfloat_sgn(const bigfloat_t *a);
/** r = -a exactly, with all of a's limbs (no rounding, no status); r may be a. -(+0) = -0,
 * -(+-Inf) = -+Inf, and NaN stays NaN (which is positive). */
void bigfloat_neg(bigfloat_t *r, const bigfloat_t *a);
/** r = |a| exactly, with all of a's limbs (no rounding, no status); r may be a. |-0| = +0,
 * |-Inf| = +Inf, NaN stays NaN. */
void bigfloat_abs(bigfloat_t *r, const bigfloat_t *a);
/** r = a * 2^e rounded to prec bits (1 .. PREC_INF) under flags, status as above, for any e: the
 * new exponent is formed without int64 overflow, and one beyond the exponent range, however
 * far, gives an overflow or an underflow. The result is exact, with status 0 in every mode
 * (RND_F too), when a has at most prec significant bits and a * 2^e lies in the exponent range,
 * or under FLAG_SUBNORMAL is a subnormal that keeps all of a's bits; otherwise it is rounded
 * once as every operation rounds (ST_INEXACT, with ST_OVERFLOW or ST_UNDERFLOW as that sets
 * them; at PREC_INF an overflow is an infinity in every mode). Zeros, infinities and NaN are
 * copied, status 0. r may be a. With r distinct from a, only the top limbs that the rounding
 * needs are read, the rest standing in as a sticky bit. */
int bigfloat_mul_2exp(bigfloat_t *r, const bigfloat_t *a, int64_t e, uint64_t prec,
                      uint32_t flags);

/* ---- Addition and subtraction ---------------------------------------------------------- */

/** The signature of two-operand operations that bigfloat_apply_aliased can run (add, sub, div,
 * mul). */
typedef int (*bigfloat_binop_fn)(bigfloat_t *r, const bigfloat_t *a, const bigfloat_t *b,
                                 uint64_t prec, uint32_t flags);

/** r = a + b, correctly rounded, status as above; r may be a, b or both. An exact zero sum is
 * +0, or -0 under RND_D. */
int bigfloat_add(bigfloat_t *r, const bigfloat_t *a, const bigfloat_t *b, uint64_t prec,
                 uint32_t flags);
/** r = a - b, correctly rounded, status as above; r may be a, b or both. An exact zero is +0,
 * or -0 under RND_D. */
int bigfloat_sub(bigfloat_t *r, const bigfloat_t *a, const bigfloat_t *b, uint64_t prec,
                 uint32_t flags);
/** r = func(a, b, prec, flags) for any aliasing of r with a and b (through a temporary when r
 * is one of them); returns func's status. */
int bigfloat_apply_aliased(bigfloat_t *r, const bigfloat_t *a, const bigfloat_t *b,
                           uint64_t prec, uint32_t flags, bigfloat_binop_fn func);
/** r = a + v, correctly rounded, status as above; r may be a. */
int bigfloat_add_si(bigfloat_t *r, const bigfloat_t *a, int64_t v, uint64_t prec,
                    uint32_t flags);

/* ---- Multiplication -------------------------------------------------------------------- */

/** The longest product the library can form: the two operands' limb counts (after trimming
 * under RND_F) may add up to this many; a longer product aborts the process. */
#define BIGFLOAT_MAX_PRODUCT_LIMBS ((uint64_t)107 << 33)

/** r = a * b, correctly rounded, status as above (prec PREC_INF: exact, status 0); r may be a,
 * b or both. */
int bigfloat_mul(bigfloat_t *r, const bigfloat_t *a, const bigfloat_t *b, uint64_t prec,
                 uint32_t flags);
/** r = a * v, correctly rounded, status as above; r may be a. */
int bigfloat_mul_ui(bigfloat_t *r, const bigfloat_t *a, uint64_t v, uint64_t prec,
                    uint32_t flags);

/* ---- Division, reciprocal, square root, reciprocal square root ------------------------- */

/** r = a / b, correctly rounded under modes 0-4, faithful under RND_F, status as above; prec
 * must be finite (below PREC_INF); r may be a, b or both. */
int bigfloat_div(bigfloat_t *r, const bigfloat_t *a, const bigfloat_t *b, uint64_t prec,
                 uint32_t flags);
/** r ~ 1/a to prec bits (faithful: within an ulp), sign of a; 1/0 = inf, 1/inf = 0, NaN stays
 * NaN; a reciprocal beyond the exponent range becomes zero or infinity. No mode, no status;
 * prec must be finite; r may be a. */
void bigfloat_recip(bigfloat_t *r, const bigfloat_t *a, uint64_t prec);
/** r = sqrt(a), correctly rounded under modes 0-4, faithful under RND_F, status as above (an
 * exact root has none), within the exponent range of flags; prec must be finite (below
 * PREC_INF); r may be a. sqrt(+-0) = +-0, sqrt(+inf) = +inf, sqrt(NaN) = NaN without status;
 * a negative a (-inf included) gives NaN and ST_INVALID_OP. */
int bigfloat_sqrt(bigfloat_t *r, const bigfloat_t *a, uint64_t prec, uint32_t flags);
/** r ~ 1/sqrt(a) to prec bits (faithful: within an ulp) for any a in the exponent range,
 * subnormals included; 1/sqrt(+-0) = +inf, 1/sqrt(inf) = +0, a negative or NaN a gives NaN.
 * No mode, no status; prec must be finite; r may be a. */
void bigfloat_rsqrt(bigfloat_t *r, const bigfloat_t *a, uint64_t prec);

/* ---- Radix conversion and text --------------------------------------------------------- */

/** r = a^b (0^0 = 1), each multiplication rounded to prec under flags, so the result is not
 * correctly rounded unless prec is PREC_INF (exact); returns the or of their statuses. */
int bigfloat_pow_ui(bigfloat_t *r, uint64_t a, uint64_t b, uint64_t prec, uint32_t flags);
/** The text of a with n_digits >= 1 significant digits, truncated toward zero, in radix 2..36
 * (digits 0-9a-z): "-" for negatives, fixed notation ("3.1415", "0.000976") when the point
 * falls within or up to five zeros before the digits, else exponent notation ("1.00e6";
 * "p" and a binary exponent in radices 2, 4, 8, 16; "@" above radix 10); "Inf", "-Inf", "NaN".
 * NUL-terminated in *text (release it with bigfloat_release); returns its length without the
 * NUL. a is only read. */
uint64_t bigfloat_to_text(char **text, const bigfloat_t *a, int radix, uint64_t n_digits);

/** r = the number written in text in radix 2..36, correctly rounded to prec bits under flags
 * (modes 0-4; RND_F: a neighbour) within the exponent range of flags; returns the status, or
 * -1 when text is not such a number, leaving r unchanged. The text: an optional sign, digits
 * (0-9, then a-z or A-Z, each below radix) with at most one point and at least one digit, and
 * optionally an exponent: "e" or "E" (radix <= 10) or "@" (any radix), then a signed decimal
 * power of the radix; or "p" or "P" (radix 2, 4, 8, 16), then a signed decimal power of two.
 * The exponent must fit an int64_t. Or "inf" or "nan" in any letter case, with an optional
 * sign (NaN stays positive); the words win over digits of the same letters in radices above
 * 23. Nothing else, no spaces. Every text of bigfloat_to_text reads back ("-1.5e-7",
 * "4.00p-32", "z.z@5", "-Inf"); a zero is a zero of the text's sign, with no status. prec may
 * be PREC_INF in radices 2, 4, 8, 16 and 32, whose values are binary fractions, in no other
 * radix. Time quasi-linear in the text's length and in prec. */
int bigfloat_set_str(bigfloat_t *r, const char *text, int radix, uint64_t prec, uint32_t flags);

/* ---- Constants ------------------------------------------------------------------------- */

/** r = pi rounded to prec bits under flags: correctly rounded under modes 0-4, faithful under
 * RND_F, within the exponent range of flags. pi's exponent is 2, so only the narrowest ranges
 * overflow, as a rounding up to 4 does at e_max = 2; the result is then what bigfloat_round
 * makes of an overflow. The status is ST_INEXACT (pi is irrational), with ST_OVERFLOW past the
 * range. prec must be finite: PREC_INF is outside the contract. The most accurate value
 * computed so far is kept, with its limbs, until the process ends, so a later call at the same
 * or a lower precision costs one rounding in nearly every case. Any number of threads may call
 * it at once. */
int bigfloat_const_pi(bigfloat_t *r, uint64_t prec, uint32_t flags);

/* ---- Threads --------------------------------------------------------------------------- */

/** The most threads bigfloat_set_threads accepts. */
#define BIGFLOAT_MAX_THREADS 1024

/** Let one operation use up to n threads (1 .. BIGFLOAT_MAX_THREADS), the calling thread
 * included; returns the previous setting. The default, 1, runs everything in the calling
 * thread and starts no thread. Above 1, the operations that split into independent pieces (for
 * now the series of bigfloat_const_pi) share a pool of n - 1 worker threads, started when first
 * needed and kept until the process ends; several threads calling the library at once share
 * that pool. Results and statuses do not depend on the setting. A process-wide setting that
 * may change at any time: an operation under way may go on with the setting it began with. */
int bigfloat_set_threads(int n);
/** The current setting of bigfloat_set_threads. */
int bigfloat_get_threads(void);

/* ---- Self-checks ----------------------------------------------------------------------- */

/* Called when a self-check fails, with what failed: "product" or "base conversion". It must
 * not return (if it does, the process aborts). */
typedef void (*bigfloat_check_fn)(const char *what);
/* Turn the self-checks on (on_failure not NULL) or off (NULL, the default); returns the
 * previous handler. When on, every long exact product (2000 limbs and more, the shorter factor
 * 64 or more) is compared with the product of its factors modulo the prime 2^61 - 1, and the
 * digits of every conversion to a radix that is not a power of two with the binary integer
 * they came from. Only faulty hardware or a bug in the library can make a check fail. The
 * checks read each factor and product once more, about 1.5 % of the time of a long
 * computation, and change no result. A process-wide setting: call it before other threads use
 * the library. */
bigfloat_check_fn bigfloat_set_self_check(bigfloat_check_fn on_failure);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif /* LIBVESK_H */
