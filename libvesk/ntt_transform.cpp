// Number-theoretic transforms modulo one prime of ntt_moduli over arrays of integer-valued
// doubles, and the cyclic convolution built from them. Up to 2^18 points a transform is one
// self-sorting radix-2 decimation-in-frequency kernel (natural order in and out, no reordering
// pass); longer convolutions split four-step fashion into column transforms, a twiddle
// multiplication and row convolutions, and the long spectrum's order is only read back by the
// matching inverse. Contract: ntt_init_tables has run; arrays are 32-byte aligned; inputs lie in
// [-m, m) (-0.0 included) and every result lies in [-m, m).
//
// Ranges: every product the kernels form has |a * b| <= m^2 + m (a difference below 2m times a
// centred twiddle, two values in [-m, m), or such a remainder times a factor in [0, m)). For
// these five moduli the quotient estimate of mul_mod_x4 is then off by less than 0.48 (half an
// ulp of a product below 2^102, the error of 1/m, half an ulp of a quotient below 2^51), so each
// remainder stays below 0.98 m in magnitude and no fold is needed after a product.
#include "ntt.h"

namespace {

struct mod_lanes_t {
    __m256d m;
    __m256d m_inv;
};

} // namespace

static inline mod_lanes_t mod_lanes(int i) {
    return {_mm256_load_pd(ntt_mod_x4[i]), _mm256_load_pd(ntt_mod_inv_x4[i])};
}

static inline mod_lanes_t mod_lanes_of(uint64_t m) {
    double md = (double)m;
    return {_mm256_set1_pd(md), _mm256_set1_pd(1.0 / md)};
}

static inline __m256d load4(const double *p) { return _mm256_load_pd(p); }
static inline void store4(double *p, __m256d v) { _mm256_store_pd(p, v); }
static inline __m256d splat(double v) { return _mm256_set1_pd(v); }

static inline __m256d mul_mod(__m256d a, __m256d b, mod_lanes_t md) {
    return mul_mod_x4(a, b, md.m, md.m_inv);
}

// The two halves of a radix-2 butterfly: the folded sum, and the difference times a twiddle.
static inline __m256d butterfly_sum(__m256d a, __m256d b, mod_lanes_t md) {
    return fold_sum_x4(_mm256_add_pd(a, b), md.m);
}
static inline __m256d butterfly_diff(__m256d a, __m256d b, __m256d tw, mod_lanes_t md) {
    return mul_mod(_mm256_sub_pd(a, b), tw, md);
}

// -0.0 + 0.0 is +0.0: raw input may hold -0.0, and the fold would turn a sum of two into m.
static inline __m256d without_negative_zero(__m256d a) {
    return _mm256_add_pd(a, _mm256_setzero_pd());
}

// Stage 0 (c = 1), four consecutive j per vector: dst[2j] = s_j, dst[2j + 1] = t_j.
static void stage_first(double *dst, const double *src, const double *tw, uint64_t h,
                        mod_lanes_t md) {
    for (uint64_t j = 0; j < h; j += 4) {
        __m256d a = without_negative_zero(load4(src + j));
        __m256d b = load4(src + h + j);
        __m256d s = butterfly_sum(a, b, md);
        __m256d t = butterfly_diff(a, b, load4(tw + j), md);
        __m256d lo = _mm256_unpacklo_pd(s, t); // s_j, t_j, s_j+2, t_j+2
        __m256d hi = _mm256_unpackhi_pd(s, t); // s_j+1, t_j+1, s_j+3, t_j+3
        store4(dst + 2 * j, _mm256_permute2f128_pd(lo, hi, 0x20));
        store4(dst + 2 * j + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
    }
}

// Stage 1 (c = 2), j = 2u and 2u + 1 per vector, each with its own twiddle in two lanes.
static void stage_second(double *dst, const double *src, const double *tw, uint64_t h,
                         mod_lanes_t md) {
    for (uint64_t u = 0; 4 * u < h; u++) {
        __m256d a = load4(src + 4 * u);
        __m256d b = load4(src + h + 4 * u);
        __m256d pair = _mm256_broadcast_pd((const __m128d *)(tw + 2 * u));
        __m256d t2 = _mm256_permute_pd(pair, 0xC); // T[2u], T[2u], T[2u+1], T[2u+1]
        __m256d s = butterfly_sum(a, b, md);
        __m256d t = butterfly_diff(a, b, t2, md);
        store4(dst + 8 * u, _mm256_permute2f128_pd(s, t, 0x20));
        store4(dst + 8 * u + 4, _mm256_permute2f128_pd(s, t, 0x31));
    }
}

// Stages with c >= 4: four consecutive l of one block j per vector, one twiddle per block.
static void stage_wide(double *dst, const double *src, const double *tw, uint64_t c, uint64_t h,
                       mod_lanes_t md) {
    for (uint64_t j = 0; j < h / c; j++) {
        __m256d t_j = splat(tw[j]);
        const double *a_row = src + j * c;
        const double *b_row = a_row + h;
        double *s_row = dst + 2 * j * c;
        double *t_row = s_row + c;
        for (uint64_t l = 0; l < c; l += 4) {
            __m256d a = load4(a_row + l), b = load4(b_row + l);
            store4(s_row + l, butterfly_sum(a, b, md));
            store4(t_row + l, butterfly_diff(a, b, t_j, md));
        }
    }
}

// The last stage (c = h) needs no twiddle; each group is read before it is written, so out may
// be the array the stage reads.
static void stage_last(double *out, const double *src, uint64_t h, mod_lanes_t md) {
    for (uint64_t l = 0; l < h; l += 4) {
        __m256d a = load4(src + l), b = load4(src + h + l);
        store4(out + l, butterfly_sum(a, b, md));
        store4(out + h + l, fold_sum_x4(_mm256_sub_pd(a, b), md.m));
    }
}

void ntt_kernel(double *out, double *in, double *tmp, int k, int direction, int i) {
    uint64_t n = k > 0 ? (uint64_t)1 << k : 1;
    VESK_CHECK(n >= 8);
    uint64_t h = n / 2;
    mod_lanes_t md = mod_lanes(i);
    double *src = in, *dst = tmp;
    for (int s = 0; s < k - 1; s++) {
        const double *tw = ntt_get_twiddles(k - s, direction, i);
        if (s == 0)
            stage_first(dst, src, tw, h, md);
        else if (s == 1)
            stage_second(dst, src, tw, h, md);
        else
            stage_wide(dst, src, tw, (uint64_t)1 << s, h, md);
        double *written = dst;
        dst = src;
        src = written;
    }
    stage_last(out, src, h, md);
}

static inline uint64_t mul_mod_r(uint64_t a, uint64_t b, uint64_t m, uint64_t R) {
    u128 p = (u128)a * b;
    return barrett_reduce((uint64_t)(p >> 64), (uint64_t)p, m, R);
}

// Four chains of powers, one for each group of four in a run of sixteen positions, each stepping
// by g^16, so that the latency of one chain of products does not set the pace; a tail of fewer
// than sixteen positions steps by g^4.
void ntt_mul_powers(double *x, uint64_t n, uint64_t g, uint64_t m, uint64_t R) {
    VESK_CHECK(n >= 2);
    uint64_t g2 = mul_mod_r(g, g, m, R), g3 = mul_mod_r(g2, g, m, R);
    uint64_t g4 = mul_mod_r(g2, g2, m, R), g8 = mul_mod_r(g4, g4, m, R);
    uint64_t g16 = mul_mod_r(g8, g8, m, R);
    mod_lanes_t md = mod_lanes_of(m);
    __m256d step4 = splat((double)g4), step16 = splat((double)g16);
    __m256d o0 = _mm256_setr_pd(1.0, (double)g, (double)g2, (double)g3); // g^r .. g^(r+3)
    __m256d o1 = mul_mod(o0, step4, md);
    __m256d o2 = mul_mod(o1, step4, md);
    __m256d o3 = mul_mod(o2, step4, md);
    uint64_t r = 0;
    for (; r + 16 <= n; r += 16) {
        store4(x + r, mul_mod(load4(x + r), o0, md));
        store4(x + r + 4, mul_mod(load4(x + r + 4), o1, md));
        store4(x + r + 8, mul_mod(load4(x + r + 8), o2, md));
        store4(x + r + 12, mul_mod(load4(x + r + 12), o3, md));
        o0 = mul_mod(o0, step16, md);
        o1 = mul_mod(o1, step16, md);
        o2 = mul_mod(o2, step16, md);
        o3 = mul_mod(o3, step16, md);
    }
    // n is a multiple of four.
    for (; r < n; r += 4) {
        store4(x + r, mul_mod(load4(x + r), o0, md));
        o0 = mul_mod(o0, step4, md);
    }
}

// Transposes the 4 x 4 block whose rows are r0..r3.
static inline void transpose4(__m256d &r0, __m256d &r1, __m256d &r2, __m256d &r3) {
    __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
    __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
    r0 = _mm256_permute2f128_pd(t0, t2, 0x20);
    r1 = _mm256_permute2f128_pd(t1, t3, 0x20);
    r2 = _mm256_permute2f128_pd(t0, t2, 0x31);
    r3 = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// Copies the 4 x 4 block at a (row stride a_stride) transposed to b (row stride b_stride).
static inline void copy_transposed4(double *b, uint64_t b_stride, const double *a,
                                    uint64_t a_stride) {
    __m256d r0 = load4(a), r1 = load4(a + a_stride);
    __m256d r2 = load4(a + 2 * a_stride), r3 = load4(a + 3 * a_stride);
    transpose4(r0, r1, r2, r3);
    store4(b, r0);
    store4(b + b_stride, r1);
    store4(b + 2 * b_stride, r2);
    store4(b + 3 * b_stride, r3);
}

// strip[t * n1 + r] = x[r * n2 + c0 + t], four rows and four columns at a time.
static void gather_strip(double *strip, const double *x, uint64_t n1, uint64_t n2, uint64_t c0) {
    for (uint64_t r = 0; r < n1; r += 4)
        for (uint64_t t = 0; t < NTT_STRIP_LEN; t += 4)
            copy_transposed4(strip + t * n1 + r, n1, x + r * n2 + c0 + t, n2);
}

static void scatter_strip(double *x, const double *strip, uint64_t n1, uint64_t n2, uint64_t c0) {
    for (uint64_t r = 0; r < n1; r += 4)
        for (uint64_t t = 0; t < NTT_STRIP_LEN; t += 4)
            copy_transposed4(x + r * n2 + c0 + t, n2, strip + t * n1 + r, n1);
}

void ntt_column_pass(double *x, int k1, int k2, uint64_t n1, uint64_t n2, int direction, int i) {
    double *tmp = (double *)vesk_alloc_aligned(n1 * sizeof(double));
    if (k2 == 0) {
        ntt_kernel(x, x, tmp, k1, direction, i);
        free_aligned(tmp);
        return;
    }
    const uint64_t strip_len = NTT_STRIP_LEN;
    VESK_CHECK((n2 % strip_len) == 0);
    double *strip = (double *)vesk_alloc_aligned(strip_len * n1 * sizeof(double));
    uint64_t m = ntt_moduli[i];
    uint64_t R = ntt_barrett_recip[i];
    uint64_t w = ntt_roots[i][direction][k1 + k2]; // of order n1 * n2
    uint64_t g = 1;                                // w^c for the column c at hand
    for (uint64_t c0 = 0; c0 < n2; c0 += strip_len) {
        gather_strip(strip, x, n1, n2, c0);
        for (uint64_t t = 0; t < strip_len; t++) {
            double *col = strip + t * n1;
            if (direction == 0) {
                ntt_kernel(col, col, tmp, k1, 0, i);
                ntt_mul_powers(col, n1, g, m, R);
            } else {
                ntt_mul_powers(col, n1, g, m, R);
                ntt_kernel(col, col, tmp, k1, direction, i);
            }
            g = mul_mod_barrett(g, w, i);
        }
        scatter_strip(x, strip, n1, n2, c0);
    }
    free_aligned(strip);
    free_aligned(tmp);
}

// x = x * y * s pointwise; s = 2^-k_full, the only scaling of the whole convolution.
static void mul_pointwise_scaled(double *x, const double *y, uint64_t n, uint64_t s, int i) {
    mod_lanes_t md = mod_lanes(i);
    __m256d scale = splat((double)s);
    for (uint64_t t = 0; t < n; t += 4)
        store4(x + t, mul_mod(mul_mod(load4(x + t), load4(y + t), md), scale, md));
}

void ntt_convolve(double *x, double *y, int k, int k_full, int i) {
    if (k <= NTT_KERNEL_LOG2_MAX) {
        uint64_t n = k > 0 ? (uint64_t)1 << k : 1;
        ntt_column_pass(x, k, 0, n, 1, 0, i);
        ntt_column_pass(y, k, 0, n, 1, 0, i);
        mul_pointwise_scaled(x, y, n, ntt_inv_pow2[i][k_full], i);
        ntt_column_pass(x, k, 0, n, 1, 1, i);
        return;
    }
    // Columns of at most 2^18 points; rows of 2^18 points or longer split again.
    int k1 = k / 2 <= NTT_KERNEL_LOG2_MAX - 1 ? k / 2 : NTT_KERNEL_LOG2_MAX;
    int k2 = k - k1;
    uint64_t n1 = (uint64_t)1 << k1, n2 = (uint64_t)1 << k2;
    ntt_column_pass(x, k1, k2, n1, n2, 0, i);
    ntt_column_pass(y, k1, k2, n1, n2, 0, i);
    for (uint64_t r = 0; r < n1; r++)
        ntt_convolve(x + r * n2, y + r * n2, k2, k_full, i);
    ntt_column_pass(x, k1, k2, n1, n2, 1, i);
}
