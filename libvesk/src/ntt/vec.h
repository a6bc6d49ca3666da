// The engine's four-lane layer: residues are integer-valued doubles, four to an AVX2 vector,
// and the kernels, the packing and the CRT reconstruction reduce through the products below.
// Internal to libvesk.
#ifndef VESK_NTT_VEC_H
#define VESK_NTT_VEC_H

#include <immintrin.h>

#include "ntt/ntt.h"

namespace vesk {

// A modulus and its reciprocal in four lanes.
struct vmod_t {
    __m256d m;
    __m256d m_inv;
};

static inline vmod_t vmod(const ntt_prime_t &p) {
    return {_mm256_load_pd(p.m_x4), _mm256_load_pd(p.m_inv_x4)};
}
static inline vmod_t vmod(int i) { return vmod(ntt_ctx().prime[i]); }

static inline __m256d load4(const double *p) { return _mm256_load_pd(p); }
static inline void store4(double *p, __m256d v) { _mm256_store_pd(p, v); }
static inline __m256d splat(double v) { return _mm256_set1_pd(v); }

// The modular product: lane-wise r = a * b - q * m with q = round(a * b / m), exactly.
//
// p = fl(a b), e = a b - p exactly (FMA), q = round(fl(p * fl(1/m))). Then p - q m = r - e is an
// integer below 2^53 in magnitude, so one fused multiply-add gives it exactly, and adding e
// gives r exactly. Range: for the five moduli and |a b| <= m^2 + m the quotient estimate is off
// by less than 0.48 (half an ulp of a product below 2^102, the error of fl(1/m), half an ulp of
// a quotient below 2^51), so |r| < 0.98 m and no fold is needed after a product. Every caller
// stays within that bound: a difference below 2m times a centred twiddle or Garner
// coefficient (at most (m + 1) / 2), two values in [-m, m), or a remainder times a factor in
// [0, m). The result is +0.0, never -0.0, when r is zero.
static inline __m256d mul_mod_x4(__m256d a, __m256d b, vmod_t md) {
    __m256d p = _mm256_mul_pd(a, b);
    __m256d e = _mm256_fmsub_pd(a, b, p);
    __m256d q = _mm256_round_pd(_mm256_mul_pd(p, md.m_inv),
                                _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    return _mm256_add_pd(_mm256_fnmadd_pd(q, md.m, p), e);
}

// a * w - q * m exactly, for a twiddle w centred (|w| < m / 2) and wq = fl(w / m). The quotient
// comes from a and wq alone: |q - a w / m| <= 1/2 + |a| 2^-55 + half an ulp of fl(a wq) < 1/2 +
// A / 16 + 1/4 for |a| < A m with A <= 4 (m < 2^51, |wq| <= 1/2 so fl(a wq) < 2^52). So the
// remainder is below m for |a| < 4m, below 15m/16 for |a| < 3m and below 3m/4 for |a| < 2m
// (there fl(a wq) < 2^51). p - q m = r - e is an integer below 2^53, exact in one fused step,
// as in mul_mod_x4; the product's rounding never enters q, so wider inputs stay exact.
static inline __m256d mul_tw_x4(__m256d a, __m256d w, __m256d wq, vmod_t md) {
    __m256d q =
        _mm256_round_pd(_mm256_mul_pd(a, wq), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256d p = _mm256_mul_pd(a, w);
    __m256d e = _mm256_fmsub_pd(a, w, p);
    return _mm256_add_pd(_mm256_fnmadd_pd(q, md.m, p), e);
}

// a - round(a / m) m for |a| < 8m: |q - a / m| < 1/2 + 2^-49, so the result is below m / 2 + 4
// in magnitude. -0.0 stays -0.0; any other zero comes out +0.0.
static inline __m256d reduce_x4(__m256d a, vmod_t md) {
    __m256d q = _mm256_round_pd(_mm256_mul_pd(a, md.m_inv),
                                _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    return _mm256_fnmadd_pd(q, md.m, a);
}

// s in [-2m, 2m) folded into [-m, m). The choice follows the sign bit, so -0.0 comes out as m:
// a sum can only be -0.0 when both terms are, which only raw input can hold.
static inline __m256d fold_sum_x4(__m256d s, __m256d m) {
    __m256d up = _mm256_add_pd(s, _mm256_add_pd(m, m));
    return _mm256_sub_pd(_mm256_blendv_pd(s, up, s), m);
}

// -0.0 + 0.0 is +0.0: raw input may hold -0.0, and the fold would turn a sum of two into m.
static inline __m256d without_negative_zero(__m256d a) {
    return _mm256_add_pd(a, _mm256_setzero_pd());
}

// v + m where v is negative: [-m, m) into [0, m).
static inline __m256d lift_negative_x4(__m256d v, __m256d m) {
    return _mm256_blendv_pd(v, _mm256_add_pd(v, m), v);
}

// Integers below 2^52 to doubles and back, by the bits of 2^52 + v.
static inline __m256d u52_to_double_x4(__m256i v) {
    const __m256d two52 = _mm256_set1_pd(4503599627370496.0);
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(v, _mm256_castpd_si256(two52))),
                         two52);
}
static inline __m256i double_to_u52_x4(__m256d v) {
    const __m256d two52 = _mm256_set1_pd(4503599627370496.0);
    return _mm256_xor_si256(_mm256_castpd_si256(_mm256_add_pd(v, two52)),
                            _mm256_castpd_si256(two52));
}

} // namespace vesk

#endif // VESK_NTT_VEC_H
