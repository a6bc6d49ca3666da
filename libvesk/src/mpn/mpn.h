// The limb layer: natural numbers as arrays of 64-bit limbs, least significant first, passed
// as (pointer, length) pairs. Functions write their result to a separate array unless they say
// otherwise. Internal to libvesk.
#ifndef VESK_MPN_H
#define VESK_MPN_H

#include <stdint.h>

#include "base/base.h"

// gmp.h spells its limb functions as macros (mpn_mul stands for __gmpn_mul), which would
// rename the declarations below in a file that includes both; such a file drops the macros
// it does not need before including this header.
#if defined(mpn_mul)
#error "mpn_mul is a macro here (gmp.h): #undef it before including mpn/mpn.h"
#endif

namespace vesk {

// Whether p[0 .. pn) and q[0 .. qn) share a limb.
inline bool mpn_overlap(const limb_t *p, uint64_t pn, const limb_t *q, uint64_t qn) {
    return (uintptr_t)p < (uintptr_t)(q + qn) && (uintptr_t)q < (uintptr_t)(p + pn);
}

// ---- Products (mul.cpp) ---------------------------------------------------------------------
// A product goes through the NTT once its shorter operand has MUL_NTT_MIN_LIMBS limbs and the
// product MUL_NTT_MIN_PRODUCT_LIMBS, or, against a long operand, once the shorter one has
// MUL_NTT_LONG_MIN_LIMBS and the product MUL_NTT_LONG_MIN_PRODUCT_LIMBS (Karatsuba in pieces
// then costs more per limb of the long operand than the transform); a square once it has
// SQR_NTT_MIN_LIMBS. Below, schoolbook rows and Karatsuba form it, a long operand in pieces of
// the shorter one's length. The values come from pinned timings of both sides
// (bench/bench_mul_short.cpp).
inline constexpr uint64_t MUL_NTT_MIN_LIMBS = 100;
inline constexpr uint64_t MUL_NTT_MIN_PRODUCT_LIMBS = 420;
inline constexpr uint64_t MUL_NTT_LONG_MIN_LIMBS = 60;
inline constexpr uint64_t MUL_NTT_LONG_MIN_PRODUCT_LIMBS = 1000;
inline constexpr uint64_t SQR_NTT_MIN_LIMBS = 240;
// Whether mpn_mul forms the product of an >= bn limbs (a square when square) by the NTT.
inline constexpr bool mpn_mul_uses_ntt(uint64_t an, uint64_t bn, bool square) {
    if (square) return an >= SQR_NTT_MIN_LIMBS;
    return (bn >= MUL_NTT_MIN_LIMBS && an + bn >= MUL_NTT_MIN_PRODUCT_LIMBS) ||
           (bn >= MUL_NTT_LONG_MIN_LIMBS && an + bn >= MUL_NTT_LONG_MIN_PRODUCT_LIMBS);
}
// Below this many limbs in the shorter operand, rows of multiply-and-add beat the recursion.
inline constexpr uint64_t KARATSUBA_MIN_LIMBS = 32;
// The same for squares, whose rows do about half the multiplications.
inline constexpr uint64_t KARATSUBA_SQR_MIN_LIMBS = 56;

// rp[0 .. an + bn) = a * b exactly, for an >= bn >= 1 and an + bn <= BIGFLOAT_MAX_PRODUCT_LIMBS.
// rp must not overlap ap or bp (checked in debug builds); ap == bp with an == bn is a square.
// rp's contents on entry are ignored.
void mpn_mul(limb_t *rp, const limb_t *ap, uint64_t an, const limb_t *bp, uint64_t bn);

} // namespace vesk

#endif // VESK_MPN_H
