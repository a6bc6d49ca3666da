// Radix conversion and digit text: the tables, the scaled integer of the first digits, the
// rounding decision, and the byte buffer the text is built in. Internal, not installed.
#ifndef VESK_CONV_H
#define VESK_CONV_H

#include "float/float.h"

// 1 when x, of which the first k bits are right, decides its rounding to prec bits under
// rnd_mode (every value agreeing with x in k bits rounds alike), else 0; x must be finite and
// nonzero. Reads x only.
int bigfloat_round_is_decided(const bigfloat_t *x, int64_t prec, uint32_t rnd_mode, int64_t k);
// R = trunc(a * radix^(n - E)), truncated toward zero: an exact integer with a's sign whose
// magnitude holds the first n digits of |a|, and E with |a| in [radix^(E-1), radix^E), for any
// finite a in the exponent range, subnormals included; n >= 1, 2 <= radix <= 36. A zero,
// infinity or NaN a is copied to R with E = 0. R must be distinct from a.
void bigfloat_to_radix_int(bigfloat_t *R, int64_t *E, const bigfloat_t *a, int radix,
                           uint64_t n);

namespace vesk {

// ---- Radix conversion (radix.cpp) ---------------------------------------------------------
extern const uint64_t radix_log2_table[35];        // index radix - 2
extern const uint32_t radix_inv_log2_table[35][3]; // index radix - 2, most significant first
int64_t log2_radix_scale(int64_t a, int radix, bool is_inv, bool is_ceil);
// The 64 bits of a's mantissa from bit position pos up (bit 0 is the lowest bit of limb 0);
// positions outside the mantissa, negative ones included, read as 0.
limb_t mant_window64(const bigfloat_t *a, int64_t pos);
void to_radix_limbs(bigfloat_t *cache, limb_t *out, const bigfloat_t *a, uint64_t n,
                    uint64_t level, uint64_t n_top, limb_t limb_radix, uint64_t limb_radix_bits);
// digits[0 .. m) = the base-radix^k digits of floor(|a| radix^(k m - E)) (k =
// radix_digits_per_limb), least significant first, and E with |a| in [radix^(E-1), radix^E),
// for a finite nonzero a and a radix that is not a power of two; false when the approximations
// cannot decide them (digits and E are then undefined and the exact path must run).
bool fraction_to_radix_limbs(limb_t *digits, int64_t *E, const bigfloat_t *a, int radix,
                             uint64_t m);

// ---- Digit text and byte buffer (text.cpp) ------------------------------------------------
typedef void *(*bytebuf_realloc_fn)(void *opaque, void *block, uint64_t size);
typedef struct bytebuf_t {
    uint8_t *data;
    uint64_t length;
    uint64_t capacity;
    int failed;
    bytebuf_realloc_fn realloc_fn;
    void *realloc_arg;
} bytebuf_t;

extern const uint8_t radix_digits_per_limb[35]; // index radix - 2
int bytebuf_reserve(bytebuf_t *s, uint64_t new_size);
int bytebuf_append(bytebuf_t *s, const void *bytes, uint64_t len);
int bytebuf_append_byte(bytebuf_t *s, uint8_t c);
int bytebuf_append_str(bytebuf_t *s, const char *str);
int bytebuf_append_fmt(bytebuf_t *s, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void put_digits(bytebuf_t *s, const bigfloat_t *a, int radix, uint64_t n_digits,
                uint64_t dot_pos);

} // namespace vesk

#endif // VESK_CONV_H
