// Building blocks of the operations that other operations and the tests use directly.
// Internal, not installed.
#ifndef VESK_OPS_H
#define VESK_OPS_H

#include "float/float.h"

// r = a + (-1)^b_neg * b, correctly rounded, status as above; r may be a, b or both.
int bigfloat_addsub(bigfloat_t *r, const bigfloat_t *a, const bigfloat_t *b, uint64_t prec,
                    uint32_t flags, int b_neg);
// Compare the mantissas of the finite nonzero a and b as fractions aligned at their top
// limbs, ignoring signs and exponents: -1, 0 or 1 as |M_a| <, =, > |M_b|. No rounding.
int bigfloat_cmp_mant(const bigfloat_t *a, const bigfloat_t *b);

namespace vesk {

// ---- Newton steps of the reciprocal and the reciprocal root (div.cpp) ----------------------
// The step that both iterations end with: x += x (1 - t) / 2^halvings, where t holds a x or
// a x^2; t (overwritten) is rounded faithfully to wp bits, x to prec bits.
void newton_update(bigfloat_t *x, bigfloat_t *t, uint64_t wp, uint64_t prec, unsigned halvings);

// t = a b rounded faithfully to wp bits, bit for bit what bigfloat_mul gives, when m a b lies
// within 2^-rel_err_log2 of 1 relatively: m is 1, or the one-limb mantissa of a factor with
// exponent m_exponent. The known top of the product lets a wrapped product stand for it;
// returns false (t's contents undefined) where that does not pay or the bound is not met.
bool near_power_product(bigfloat_t *t, const bigfloat_t *a, const bigfloat_t *b, limb_t m,
                        int64_t m_exponent, uint64_t wp, uint64_t rel_err_log2);

// ---- Division (div.cpp) -------------------------------------------------------------------
#define RECIP_BASE_PREC 61
void recip_newton(bigfloat_t *r, const bigfloat_t *a, uint64_t prec);

// ---- Reciprocal square root (rsqrt.cpp) -----------------------------------------------------
#define RSQRT_BASE_PREC 7
extern const uint8_t rsqrt_table[192]; // indexed by i - 64, i = 64..255
void rsqrt_newton(bigfloat_t *r, const bigfloat_t *a, uint64_t prec);

} // namespace vesk

#endif // VESK_OPS_H
