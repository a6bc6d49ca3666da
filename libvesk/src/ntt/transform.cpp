// Number-theoretic transforms modulo one prime of the context over arrays of integer-valued
// doubles, and the cyclic convolution built from them. A convolution of up to 2^16 points runs
// in-place kernels whose spectrum is in an order of their own, read back only by the matching
// inverse; longer ones split into column passes (the top levels of the same transform on strips
// of columns, then a twist of each row) and row convolutions. ntt_kernel is the natural-order
// transform (self-sorting radix-2 stages, two per pass over memory), which the convolution uses
// for 2^3 points only. Contract: arrays are 32-byte aligned; inputs lie in [-m, m) (-0.0
// included) and every result lies in [-m, m). The tables are read-only and the twiddle arrays
// safe to fetch from any thread, so transforms of distinct arrays may run in several threads at
// once.
//
// Ranges of the natural-order kernel: every product it forms has |a * b| <= m^2 + m (a
// difference below 2m times a centred twiddle, two values in [-m, m), or such a remainder times
// a factor in [0, m)). For these five moduli the quotient estimate of mul_mod_x4 is then off by
// less than 0.48, so each remainder stays below 0.98 m in magnitude and no fold is needed after a
// product. Fusing two stages into one pass keeps every operation of the two. The in-place
// kernels keep wider ranges, stated with them below.
#include <atomic>
#include <utility>

#include "base/pool.h"
#include "ntt/vec.h"

namespace vesk {

namespace {

// The four results of two fused stages, at offsets 0, c, 2c and 3c of the block they fill.
struct four_results_t {
    __m256d sum_sum, prod_sum, sum_prod, prod_prod;
};

// The input of an inverse transform that is the pointwise product x * y * scale.
struct pointwise_t {
    const double *y; // null: plain load
    __m256d scale;
};

} // namespace

// The two halves of a radix-2 butterfly: the folded sum, and the difference times a twiddle.
static inline __m256d butterfly_sum(__m256d a, __m256d b, vmod_t md) {
    return fold_sum_x4(_mm256_add_pd(a, b), md.m);
}
static inline __m256d butterfly_diff(__m256d a, __m256d b, __m256d tw, vmod_t md) {
    return mul_mod_x4(_mm256_sub_pd(a, b), tw, md);
}

// Stage 0 (c = 1), four consecutive j per vector: dst[2j] = s_j, dst[2j + 1] = t_j.
static void stage_first(double *dst, const double *src, const double *tw, uint64_t h,
                        vmod_t md) {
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
                         vmod_t md) {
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
                       vmod_t md) {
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
static void stage_last(double *out, const double *src, uint64_t h, vmod_t md) {
    for (uint64_t l = 0; l < h; l += 4) {
        __m256d a = load4(src + l), b = load4(src + h + l);
        store4(out + l, butterfly_sum(a, b, md));
        store4(out + h + l, fold_sum_x4(_mm256_sub_pd(a, b), md.m));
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

// Two consecutive radix-2 stages s and s + 1 on the four values that meet in them: a0 and b0 are
// the pair of block j at stage s, a1 and b1 the pair of block j + n / (4c), whose twiddle is
// tw_hi = T_s[j + n / (4c)]; stage s + 1 then pairs the two sums and the two products, both with
// tw_next = T_(s+1)[j]. Every operation and every range is that of the radix-2 stages; only the
// stage s values stay in registers instead of making a round trip through memory.
static inline four_results_t butterfly_pair(__m256d a0, __m256d a1, __m256d b0, __m256d b1,
                                            __m256d tw_lo, __m256d tw_hi, __m256d tw_next,
                                            vmod_t md) {
    __m256d x0 = butterfly_sum(a0, b0, md), x1 = butterfly_diff(a0, b0, tw_lo, md);
    __m256d y0 = butterfly_sum(a1, b1, md), y1 = butterfly_diff(a1, b1, tw_hi, md);
    return {butterfly_sum(x0, y0, md), butterfly_sum(x1, y1, md),
            butterfly_diff(x0, y0, tw_next, md), butterfly_diff(x1, y1, tw_next, md)};
}

// x * y * s, the pointwise product of a convolution with its scaling, fused into the load of
// the inverse transform's first pass. Both products are of values in [-m, m) (or a remainder
// and s in [0, m)), and the remainder is a valid kernel input.
static inline __m256d load_input(const double *x, uint64_t at, pointwise_t pw, vmod_t md) {
    __m256d v = load4(x + at);
    if (!pw.y)
        return without_negative_zero(v);
    return mul_mod_x4(mul_mod_x4(v, load4(pw.y + at), md), pw.scale, md);
}

// Stages 0 and 1 (c = 1 and 2), four consecutive j of n / 4 per vector; the four results of each
// j are consecutive in dst, so a 4 x 4 transpose puts them in place.
static void stage_pair_first(double *dst, const double *src, const double *tw0, const double *tw1,
                             uint64_t n, pointwise_t pw, vmod_t md) {
    uint64_t q = n / 4;
    for (uint64_t j = 0; j < q; j += 4) {
        __m256d a0 = load_input(src, j, pw, md), a1 = load_input(src, j + q, pw, md);
        __m256d b0 = load_input(src, j + 2 * q, pw, md), b1 = load_input(src, j + 3 * q, pw, md);
        four_results_t r = butterfly_pair(a0, a1, b0, b1, load4(tw0 + j), load4(tw0 + j + q),
                                  load4(tw1 + j), md);
        // Lane u of (sum_sum, prod_sum, sum_prod, prod_prod) is dst[4(j + u) .. 4(j + u) + 3].
        transpose4(r.sum_sum, r.prod_sum, r.sum_prod, r.prod_prod);
        store4(dst + 4 * j, r.sum_sum);
        store4(dst + 4 * j + 4, r.prod_sum);
        store4(dst + 4 * j + 8, r.sum_prod);
        store4(dst + 4 * j + 12, r.prod_prod);
    }
}

// Stages s and s + 1 with c = 2^s >= 4, four consecutive l of one block j per vector.
static void stage_pair_wide(double *dst, const double *src, const double *tw0, const double *tw1,
                            uint64_t c, uint64_t n, vmod_t md) {
    uint64_t q = n / 4, blocks = n / (4 * c);
    for (uint64_t j = 0; j < blocks; j++) {
        __m256d tw_lo = splat(tw0[j]), tw_hi = splat(tw0[j + blocks]), tw_next = splat(tw1[j]);
        const double *in = src + j * c;
        double *o = dst + 4 * j * c;
        for (uint64_t l = 0; l < c; l += 4) {
            four_results_t r =
                butterfly_pair(load4(in + l), load4(in + q + l), load4(in + 2 * q + l),
                               load4(in + 3 * q + l), tw_lo, tw_hi, tw_next, md);
            store4(o + l, r.sum_sum);
            store4(o + c + l, r.prod_sum);
            store4(o + 2 * c + l, r.sum_prod);
            store4(o + 3 * c + l, r.prod_prod);
        }
    }
}

// The last two stages (c = n / 4, then n / 2 with no twiddle); each group of four vectors is read
// before it is written, so out may be the array the pass reads.
static void stage_pair_last(double *out, const double *src, const double *tw0, uint64_t n,
                            vmod_t md) {
    uint64_t q = n / 4;
    __m256d tw_lo = splat(tw0[0]), tw_hi = splat(tw0[1]);
    for (uint64_t l = 0; l < q; l += 4) {
        __m256d a0 = load4(src + l), a1 = load4(src + q + l);
        __m256d b0 = load4(src + 2 * q + l), b1 = load4(src + 3 * q + l);
        __m256d x0 = butterfly_sum(a0, b0, md), x1 = butterfly_diff(a0, b0, tw_lo, md);
        __m256d y0 = butterfly_sum(a1, b1, md), y1 = butterfly_diff(a1, b1, tw_hi, md);
        store4(out + l, butterfly_sum(x0, y0, md));
        store4(out + q + l, butterfly_sum(x1, y1, md));
        store4(out + 2 * q + l, fold_sum_x4(_mm256_sub_pd(x0, y0), md.m));
        store4(out + 3 * q + l, fold_sum_x4(_mm256_sub_pd(x1, y1), md.m));
    }
}

// x * y * s pointwise; s = 2^-k_full, the only scaling of the whole convolution.
static void mul_pointwise_scaled(double *x, uint64_t n, pointwise_t pw, vmod_t md) {
    for (uint64_t t = 0; t < n; t += 4)
        store4(x + t, load_input(x, t, pw, md));
}

// The radix-2 stages of 2^3 points, one pass each.
static void kernel_radix2(double *out, double *in, double *tmp, int k, int direction, int i,
                          vmod_t md) {
    const ntt_context &ctx = ntt_ctx();
    uint64_t h = (uint64_t)1 << (k - 1);
    double *src = in, *dst = tmp;
    for (int s = 0; s < k - 1; s++) {
        const double *tw = ctx.twiddles(k - s, direction, i);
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

// The kernel of 2^k points, k >= 3, its input optionally the pointwise product pw (then in is x
// and is only read by the first pass). Stages go two per pass from k = 4 on; with an odd number
// of stages after the first two, stage 2 runs alone.
static void kernel_run(double *out, double *in, double *tmp, int k, int direction, int i,
                       pointwise_t pw) {
    const ntt_context &ctx = ntt_ctx();
    vmod_t md = vmod(i);
    uint64_t n = (uint64_t)1 << k;
    if (k < 4) {
        if (pw.y)
            mul_pointwise_scaled(in, n, pw, md);
        kernel_radix2(out, in, tmp, k, direction, i, md);
        return;
    }
    stage_pair_first(tmp, in, ctx.twiddles(k, direction, i), ctx.twiddles(k - 1, direction, i),
                     n, pw, md);
    double *src = tmp, *dst = in;
    int s = 2;
    if ((k - s) % 2) {
        stage_wide(dst, src, ctx.twiddles(k - s, direction, i), (uint64_t)1 << s, n / 2, md);
        std::swap(src, dst);
        s++;
    }
    for (; s < k - 2; s += 2) {
        stage_pair_wide(dst, src, ctx.twiddles(k - s, direction, i),
                        ctx.twiddles(k - s - 1, direction, i), (uint64_t)1 << s, n, md);
        std::swap(src, dst);
    }
    stage_pair_last(out, src, ctx.twiddles(2, direction, i), n, md);
}

void ntt_kernel(double *out, double *in, double *tmp, int k, int direction, int i) {
    uint64_t n = k > 0 ? (uint64_t)1 << k : 1;
    VESK_CHECK(n >= 8);
    kernel_run(out, in, tmp, k, direction, i, {nullptr, _mm256_setzero_pd()});
}

// g^e mod m by squaring, in [0, m).
static uint64_t pow_mod(const ntt_prime_t &p, uint64_t g, uint64_t e) {
    uint64_t r = 1;
    for (; e; e >>= 1, g = p.mul(g, g))
        if (e & 1)
            r = p.mul(r, g);
    return r;
}

// Four chains of powers, one for each group of four in a run of sixteen positions, each stepping
// by g^16, so that the latency of one chain of products does not set the pace; a tail of fewer
// than sixteen positions steps by g^4. x[r] is multiplied by g0 g^r, g0 in [0, m). Every power is
// lifted into [0, m), so it is the one value of its residue whatever chain led to it, and a run
// of positions cut into pieces gives the same doubles as in one. With reduce_first x is reduced
// before its product (for |x| < 8m, which leaves it below m/2 + 4, so the product is below
// m^2 + m).
static void mul_powers(double *x, uint64_t n, uint64_t g, uint64_t g0, int i, bool reduce_first) {
    const ntt_prime_t &p = ntt_ctx().prime[i];
    uint64_t g1 = p.mul(g0, g), g2 = p.mul(g1, g), g3 = p.mul(g2, g);
    uint64_t g4 = pow_mod(p, g, 4), g16 = pow_mod(p, g4, 4);
    vmod_t md = vmod(p);
    __m256d step4 = splat((double)g4), step16 = splat((double)g16);
    auto next = [&](__m256d o, __m256d step) {
        return lift_negative_x4(mul_mod_x4(o, step, md), md.m);
    };
    __m256d o0 = _mm256_setr_pd((double)g0, (double)g1, (double)g2, (double)g3);
    __m256d o1 = next(o0, step4);
    __m256d o2 = next(o1, step4);
    __m256d o3 = next(o2, step4);
    auto at = [&](uint64_t r) {
        __m256d v = load4(x + r);
        return reduce_first ? reduce_x4(v, md) : v;
    };
    uint64_t r = 0;
    for (; r + 16 <= n; r += 16) {
        store4(x + r, mul_mod_x4(at(r), o0, md));
        store4(x + r + 4, mul_mod_x4(at(r + 4), o1, md));
        store4(x + r + 8, mul_mod_x4(at(r + 8), o2, md));
        store4(x + r + 12, mul_mod_x4(at(r + 12), o3, md));
        o0 = next(o0, step16);
        o1 = next(o1, step16);
        o2 = next(o2, step16);
        o3 = next(o3, step16);
    }
    // n is a multiple of four.
    for (; r < n; r += 4) {
        store4(x + r, mul_mod_x4(at(r), o0, md));
        o0 = next(o0, step4);
    }
}

void ntt_mul_powers(double *x, uint64_t n, uint64_t g, int i) {
    VESK_CHECK(n >= 2);
    mul_powers(x, n, g, 1, i, false);
}

// ---- The in-place kernels of the convolution ------------------------------------------------
// A convolution needs no spectrum in natural order, only one that the inverse reads back. These
// kernels work in place on one array. The forward one splits f mod (x^2h - s_J^2) into
// f mod (x^h - s_J) and f mod (x^h + s_J), block J of each level holding f_lo + s_J f_hi and
// f_lo - s_J f_hi, with s_J = w^bitrev(J) for the root w of order 2^k (bitrev over k - 1 bits;
// s_2J and s_2J+1 are the two square roots of s_J, so one table serves every level). Each block
// has one twiddle, and the product comes before the sum, so values grow by one remainder per
// level and a single reduction per four of them keeps them bounded. Two levels go per pass; the
// last four run on 16 points in registers, the last two after a 4 x 4 transposition that is
// never undone (the spectrum's order is the inverse's business only). The inverse undoes each
// level with (c + d, (c - d) / s_J), dropping the halvings into the scaling of the pointwise
// product.
//
// Ranges (mul_tw_x4 and reduce_x4 in vec.h). Forward: every pass takes and gives |v| < 3m. With
// a0' = reduce(a0) (below m/2 + 4) and the products of a2, a3 below 15m/16, the first level gives b0,
// b2 below 1.44m + 4 and b1, b3 = a1 -+ s a3 below 3.94m < 4m, so their products are below m and
// the outputs below 2.44m + 4. Inverse: every pass takes and gives |v| < 2m. The sums c0 + c1
// (below 4m) are reduced, the differences (below 4m) multiplied, leaving values below m/2 + 4 and
// m; the second level's sums are below m + 8 and 2m, its differences below 2m give products below
// 3m/4. The last pass reduces its four outputs instead of its first level's values (inverse4_last),
// so the result lies in (-m, m). The pointwise product reduces y (below m/2 + 4) and multiplies x
// (below 3m) by the centred scale (below m), so |x' y'| < m^2 and mul_mod_x4 gives less than 0.98m.
// The first forward pass, on input in [-m, m), adds and subtracts without reducing first
// (forward4_entry). A -0.0 of raw input may stay in the forward spectrum, where only sums,
// reductions and products read it, none of them by its sign bit; the pointwise products turn it
// into +0.0, so no sum in the inverse meets one.

namespace {

// A twiddle and its quotient fl(w / m), broadcast or one per lane.
struct twq_t {
    __m256d w, wq;
};

// The in-place kernels' twiddles of 2^k points for one prime and direction: s_j and fl(s_j / m)
// for j < 2^(k-2), and for the last level s_(8g+2q) then s_(8g+2q+1) (q = 0..3) in each group of
// eight, so that one vector load gives either one for four lanes.
struct inplace_tw_t {
    const double *w, *wq;
    const double *last, *last_q;
};

} // namespace

// One table per modulus and direction, laid out for the convolution's longest kernel (2^16
// points): s_j and s_j / m for j < 2^14, then the leaves' order of s_j and its quotients for j <
// 2^15. The twiddles of 2^k points are the start of each of the four parts, so a table filled up
// to 2^k serves every length up to it, and only the pages of the lengths in use are ever
// touched. A longer length fills the parts' next stretches under the lock, beyond what readers
// may look at, and then publishes its level. The kernels of 2^17 and 2^18 points, which only
// ntt_forward_inplace runs, get whole tables of their own.
static const int TW_LOG2 = 16;
static const uint64_t TW_QUARTER = (uint64_t)1 << (TW_LOG2 - 2);

static std::atomic<double *> inplace_tw_table[NTT_MODULUS_COUNT][2];
static std::atomic<int> inplace_tw_level[NTT_MODULUS_COUNT][2];
static std::atomic<double *> inplace_tw_long[NTT_MODULUS_COUNT][2][NTT_KERNEL_LOG2_MAX - TW_LOG2];
static pthread_mutex_t inplace_tw_lock = PTHREAD_MUTEX_INITIALIZER;

// Fills the table from length 2^from (0: empty) up to 2^k. s_j for j < 2^(k-1), straight from
// the roots: for 2^a <= j < 2^(a+1), bitrev(j) = bitrev(j - 2^a) + 2^(k-2-a), so s_j = s_(j - 2^a)
// times the root of order 2^(a+2).
static void fill_inplace_tw(double *t, uint64_t span, int from, int k, int d, int i) {
    const ntt_prime_t &p = ntt_ctx().prime[i];
    const double m = (double)p.m;
    const uint64_t quarter = (uint64_t)1 << (k - 2), half = 2 * quarter;
    // The leaves' order permutes groups of eight, which lengths below 2^4 do not fill: their
    // leaves' part is left for the first length that does.
    const uint64_t done_quarter = from ? (uint64_t)1 << (from - 2) : 0;
    const uint64_t done_half = from >= 4 ? 2 * done_quarter : 0, last_end = k >= 4 ? half : 0;
    double *w = t, *wq = t + span, *last = t + 2 * span, *last_q = t + 4 * span;
    // s[j] = s[j - 2^a] r_a for 2^a <= j < 2^(a + 1), r_a fixed over the range, so Shoup's
    // product serves; the powers an earlier length filled are read back from its w.
    uint64_t *s = (uint64_t *)vesk_alloc_aligned(half * sizeof(uint64_t));
    s[0] = 1;
    for (uint64_t j = 1; j < done_quarter; j++)
        s[j] = w[j] < 0 ? (uint64_t)(int64_t)w[j] + p.m : (uint64_t)w[j];
    for (uint64_t j = done_quarter > 1 ? done_quarter : 1; j < half; j++) {
        const int a = 63 - __builtin_clzll(j);
        s[j] = mul_mod_shoup(s[j - ((uint64_t)1 << a)], p.roots[d][a + 2],
                             p.roots_shoup[d][a + 2], p.m);
    }
    for (uint64_t j = done_quarter; j < quarter; j++) {
        w[j] = (double)centred(s[j], p.m);
        wq[j] = w[j] / m;
    }
    for (uint64_t j = done_half; j < last_end; j++) {
        uint64_t q = j % 8, src = j - q + (q < 4 ? 2 * q : 2 * (q - 4) + 1);
        last[j] = (double)centred(s[src], p.m);
        last_q[j] = last[j] / m;
    }
    vesk_free_aligned(s);
}

static inplace_tw_t tw_parts(const double *t, uint64_t span) {
    return {t, t + span, t + 2 * span, t + 4 * span};
}

static inplace_tw_t long_twiddles(int k, int d, int i) {
    std::atomic<double *> &slot = inplace_tw_long[i][d][k - TW_LOG2 - 1];
    double *t = slot.load(std::memory_order_acquire);
    if (!t) [[unlikely]] {
        VESK_CHECK(pthread_mutex_lock(&inplace_tw_lock) == 0);
        t = slot.load(std::memory_order_relaxed);
        if (!t) {
            t = (double *)vesk_alloc_aligned(6 * ((uint64_t)1 << (k - 2)) * sizeof(double));
            fill_inplace_tw(t, (uint64_t)1 << (k - 2), 0, k, d, i);
            slot.store(t, std::memory_order_release);
        }
        VESK_CHECK(pthread_mutex_unlock(&inplace_tw_lock) == 0);
    }
    return tw_parts(t, (uint64_t)1 << (k - 2));
}

static inplace_tw_t inplace_twiddles(int k, int d, int i) {
    if (k > TW_LOG2) [[unlikely]]
        return long_twiddles(k, d, i);
    if (inplace_tw_level[i][d].load(std::memory_order_acquire) < k) [[unlikely]] {
        VESK_CHECK(pthread_mutex_lock(&inplace_tw_lock) == 0);
        const int level = inplace_tw_level[i][d].load(std::memory_order_relaxed);
        if (level < k) {
            double *t = inplace_tw_table[i][d].load(std::memory_order_relaxed);
            if (!t) {
                t = (double *)vesk_alloc_aligned(6 * TW_QUARTER * sizeof(double));
                inplace_tw_table[i][d].store(t, std::memory_order_relaxed);
            }
            fill_inplace_tw(t, TW_QUARTER, level, k, d, i);
            inplace_tw_level[i][d].store(k, std::memory_order_release);
        }
        VESK_CHECK(pthread_mutex_unlock(&inplace_tw_lock) == 0);
    }
    return tw_parts(inplace_tw_table[i][d].load(std::memory_order_relaxed), TW_QUARTER);
}

static inline twq_t splat_tw(const inplace_tw_t &t, uint64_t j) {
    return {splat(t.w[j]), splat(t.wq[j])};
}

static inline __m256d mul_tw(__m256d a, twq_t s, vmod_t md) { return mul_tw_x4(a, s.w, s.wq, md); }

// The second forward level: (b0, b1) and (b2, b3) into their sums and differences, in place of a.
static inline void forward_second_level(__m256d &a0, __m256d &a1, __m256d &a2, __m256d &a3,
                                        __m256d b0, __m256d b1, __m256d b2, __m256d b3) {
    a0 = _mm256_add_pd(b0, b1);
    a1 = _mm256_sub_pd(b0, b1);
    a2 = _mm256_add_pd(b2, b3);
    a3 = _mm256_sub_pd(b2, b3);
}

// Two forward levels on (a0, a1, a2, a3) at offsets 0, h, 2h, 3h of a block: s splits the block,
// s0 and s1 its two halves. Inputs and outputs below 3m.
static inline void forward4(__m256d &a0, __m256d &a1, __m256d &a2, __m256d &a3, twq_t s, twq_t s0,
                            twq_t s1, vmod_t md) {
    __m256d r0 = reduce_x4(a0, md), r2 = mul_tw(a2, s, md), r3 = mul_tw(a3, s, md);
    __m256d b0 = _mm256_add_pd(r0, r2), b2 = _mm256_sub_pd(r0, r2);
    __m256d b1 = mul_tw(_mm256_add_pd(a1, r3), s0, md);
    __m256d b3 = mul_tw(_mm256_sub_pd(a1, r3), s1, md);
    forward_second_level(a0, a1, a2, a3, b0, b1, b2, b3);
}

// The inverse of forward4 times 4, with the inverse twiddles. Inputs and outputs below 2m; the
// last pass (last) reduces the two sums into (-m, m).
template <bool last>
static inline void inverse4(__m256d &a0, __m256d &a1, __m256d &a2, __m256d &a3, twq_t t, twq_t t0,
                            twq_t t1, vmod_t md) {
    __m256d b0 = reduce_x4(_mm256_add_pd(a0, a1), md), b1 = mul_tw(_mm256_sub_pd(a0, a1), t0, md);
    __m256d b2 = reduce_x4(_mm256_add_pd(a2, a3), md), b3 = mul_tw(_mm256_sub_pd(a2, a3), t1, md);
    a0 = _mm256_add_pd(b0, b2);
    a1 = _mm256_add_pd(b1, b3);
    a2 = mul_tw(_mm256_sub_pd(b0, b2), t, md);
    a3 = mul_tw(_mm256_sub_pd(b1, b3), t, md);
    if (last) {
        a0 = reduce_x4(a0, md);
        a1 = reduce_x4(a1, md);
    }
}

// forward4 for block 0, where s = s0 = 1, on input in [-m, m) (the first pass of a transform):
// only b1 needs reducing. b0 and b2 = a0 +- a2 are below 2m, b1 below m/2 + 4 and the product
// b3 of a1 - a3 (below 2m) below 3m/4, so the outputs are below 2.75m.
static inline void forward4_entry(__m256d &a0, __m256d &a1, __m256d &a2, __m256d &a3, twq_t s1,
                                  vmod_t md) {
    __m256d b0 = _mm256_add_pd(a0, a2), b2 = _mm256_sub_pd(a0, a2);
    __m256d b1 = reduce_x4(_mm256_add_pd(a1, a3), md);
    __m256d b3 = mul_tw(_mm256_sub_pd(a1, a3), s1, md);
    forward_second_level(a0, a1, a2, a3, b0, b1, b2, b3);
}

// Block 0 of the later passes: a0, a2 and a3 reduced (reductions instead of three of the
// products), then forward4_entry. The reduced values are below m/2 + 4 and a1 -+ a3 below
// 3.5m + 4, so b1 is below m/2 + 4, the product b3 below m, and the outputs below 2m + 8.
static inline void forward4_first(__m256d &a0, __m256d &a1, __m256d &a2, __m256d &a3, twq_t s1,
                                  vmod_t md) {
    a0 = reduce_x4(a0, md);
    a2 = reduce_x4(a2, md);
    a3 = reduce_x4(a3, md);
    forward4_entry(a0, a1, a2, a3, s1, md);
}

// The last inverse pass, block 0 of level 0 (t = t0 = 1), on input below 2m: its outputs need
// reducing anyway, so the first level's sums and difference (below 4m) are not. The second
// level's sums and differences are below 8m, or 5m beside the product of a2 - a3 (below m), and
// one reduction each leaves them below m/2 + 4.
static inline void inverse4_last(__m256d &a0, __m256d &a1, __m256d &a2, __m256d &a3, twq_t t1,
                                 vmod_t md) {
    __m256d b0 = _mm256_add_pd(a0, a1), b1 = _mm256_sub_pd(a0, a1);
    __m256d b2 = _mm256_add_pd(a2, a3), b3 = mul_tw(_mm256_sub_pd(a2, a3), t1, md);
    a0 = reduce_x4(_mm256_add_pd(b0, b2), md);
    a1 = reduce_x4(_mm256_add_pd(b1, b3), md);
    a2 = reduce_x4(_mm256_sub_pd(b0, b2), md);
    a3 = reduce_x4(_mm256_sub_pd(b1, b3), md);
}

// inverse4 for block 0 (t = t0 = 1). Sums and differences below 4m are reduced, so the second
// level's sums are below m + 8 and 1.5m + 4, and its differences are reduced too.
template <bool last>
static inline void inverse4_first(__m256d &a0, __m256d &a1, __m256d &a2, __m256d &a3, twq_t t1,
                                  vmod_t md) {
    if (last) {
        inverse4_last(a0, a1, a2, a3, t1, md);
        return;
    }
    __m256d b0 = reduce_x4(_mm256_add_pd(a0, a1), md), b1 = reduce_x4(_mm256_sub_pd(a0, a1), md);
    __m256d b2 = reduce_x4(_mm256_add_pd(a2, a3), md), b3 = mul_tw(_mm256_sub_pd(a2, a3), t1, md);
    a0 = _mm256_add_pd(b0, b2);
    a1 = _mm256_add_pd(b1, b3);
    a2 = reduce_x4(_mm256_sub_pd(b0, b2), md);
    a3 = reduce_x4(_mm256_sub_pd(b1, b3), md);
}

// One block of b points of a radix-4 pass, block j of its level.
template <bool inverse, bool last, bool first>
[[gnu::always_inline]] static inline void block_pass4(double *p, uint64_t b, uint64_t j,
                                                      const inplace_tw_t &t, vmod_t md) {
    const uint64_t h = b / 4;
    twq_t s = splat_tw(t, j), s0 = splat_tw(t, 2 * j), s1 = splat_tw(t, 2 * j + 1);
    for (uint64_t u = 0; u < h; u += 4) {
        __m256d a0 = load4(p + u), a1 = load4(p + h + u);
        __m256d a2 = load4(p + 2 * h + u), a3 = load4(p + 3 * h + u);
        if (first && inverse)
            inverse4_first<last>(a0, a1, a2, a3, s1, md);
        else if (first)
            forward4_first(a0, a1, a2, a3, s1, md);
        else if (inverse)
            inverse4<last>(a0, a1, a2, a3, s, s0, s1, md);
        else
            forward4(a0, a1, a2, a3, s, s0, s1, md);
        store4(p + u, a0);
        store4(p + h + u, a1);
        store4(p + 2 * h + u, a2);
        store4(p + 3 * h + u, a3);
    }
}

// Levels l and l + 1 on the 2^l blocks of b points (b >= 16) that make up x.
static void forward_pass4(double *x, uint64_t n, uint64_t b, const inplace_tw_t &t, vmod_t md) {
    block_pass4<false, false, true>(x, b, 0, t, md);
    for (uint64_t j = 1; j < n / b; j++)
        block_pass4<false, false, false>(x + j * b, b, j, t, md);
}

template <bool last>
static void inverse_pass4(double *x, uint64_t n, uint64_t b, const inplace_tw_t &t, vmod_t md) {
    block_pass4<true, last, true>(x, b, 0, t, md);
    for (uint64_t j = 1; j < n / b; j++)
        block_pass4<true, last, false>(x + j * b, b, j, t, md);
}

// Level 0 alone (s_0 = 1), when the levels above the leaves are odd in number: the input lies in
// [-m, m), so the sums and differences stay below 2m. With half_zero the top half is taken as
// +0.0 without being read; the same operations on it give the same doubles.
template <bool half_zero> static void forward_pass2(double *x, uint64_t n) {
    const uint64_t h = n / 2;
    for (uint64_t u = 0; u < h; u += 4) {
        __m256d a = load4(x + u), b = half_zero ? _mm256_setzero_pd() : load4(x + h + u);
        store4(x + u, _mm256_add_pd(a, b));
        store4(x + h + u, _mm256_sub_pd(a, b));
    }
}

// Levels 0 and 1 on input in [-m, m), when the levels above the leaves are even in number; the
// top half read as forward_pass2 does.
template <bool half_zero>
static void forward_entry_pass4(double *x, uint64_t n, const inplace_tw_t &t, vmod_t md) {
    const uint64_t h = n / 4;
    const twq_t s1 = splat_tw(t, 1);
    for (uint64_t u = 0; u < h; u += 4) {
        __m256d a0 = load4(x + u), a1 = load4(x + h + u), a2 = _mm256_setzero_pd(), a3 = a2;
        if (!half_zero) {
            a2 = load4(x + 2 * h + u);
            a3 = load4(x + 3 * h + u);
        }
        forward4_entry(a0, a1, a2, a3, s1, md);
        store4(x + u, a0);
        store4(x + h + u, a1);
        store4(x + 2 * h + u, a2);
        store4(x + 3 * h + u, a3);
    }
}

// The first one or two of the given number of levels of a transform of n points, on input in
// [-m, m): one when the number is odd, none when it is zero. Returns the next level. half_zero
// (only with levels > 0): the top half is zero, and not read.
static int forward_entry(double *x, uint64_t n, int levels, const inplace_tw_t &t, vmod_t md,
                         bool half_zero = false) {
    if (levels % 2) {
        half_zero ? forward_pass2<true>(x, n) : forward_pass2<false>(x, n);
        return 1;
    }
    if (levels > 0) {
        half_zero ? forward_entry_pass4<true>(x, n, t, md)
                  : forward_entry_pass4<false>(x, n, t, md);
        return 2;
    }
    return 0;
}

// Its inverse, the last pass: both halves reduced into (-m, m).
static void inverse_pass2(double *x, uint64_t n, vmod_t md) {
    const uint64_t h = n / 2;
    for (uint64_t u = 0; u < h; u += 4) {
        __m256d a = load4(x + u), b = load4(x + h + u);
        store4(x + u, reduce_x4(_mm256_add_pd(a, b), md));
        store4(x + h + u, reduce_x4(_mm256_sub_pd(a, b), md));
    }
}

// The last four levels on each run of 16 points, block j of level k - 4: the first two as a
// pass of their own, since one run alone is a chain of dependent steps whose latency the
// processor cannot hide, then the last two after the transposition.
static void forward_leaves(double *x, uint64_t n, const inplace_tw_t &t, vmod_t md) {
    forward_pass4(x, n, 16, t, md);
    for (uint64_t j = 0; j < n / 16; j++) {
        double *p = x + 16 * j;
        __m256d v0 = load4(p), v1 = load4(p + 4), v2 = load4(p + 8), v3 = load4(p + 12);
        transpose4(v0, v1, v2, v3); // lane q: the block of four 4j + q
        twq_t s = {load4(t.w + 4 * j), load4(t.wq + 4 * j)};
        twq_t s0 = {load4(t.last + 8 * j), load4(t.last_q + 8 * j)};
        twq_t s1 = {load4(t.last + 8 * j + 4), load4(t.last_q + 8 * j + 4)};
        forward4(v0, v1, v2, v3, s, s0, s1, md);
        store4(p, v0);
        store4(p + 4, v1);
        store4(p + 8, v2);
        store4(p + 12, v3);
    }
}

// x * y * scale pointwise (y reduced, x times the centred scale, so the product stays below m^2)
// and then the inverse of the last four levels, the first two of them after the transposition
// and the other two as a pass of their own; last when they are all the levels there are.
template <bool last>
static void inverse_leaves(double *x, const double *y, twq_t scale, uint64_t n,
                           const inplace_tw_t &t, vmod_t md) {
    for (uint64_t j = 0; j < n / 16; j++) {
        double *p = x + 16 * j;
        const double *q = y + 16 * j;
        __m256d v[4];
        for (int c = 0; c < 4; c++)
            v[c] = mul_mod_x4(mul_tw(load4(p + 4 * c), scale, md), reduce_x4(load4(q + 4 * c), md),
                              md);
        twq_t s = {load4(t.w + 4 * j), load4(t.wq + 4 * j)};
        twq_t s0 = {load4(t.last + 8 * j), load4(t.last_q + 8 * j)};
        twq_t s1 = {load4(t.last + 8 * j + 4), load4(t.last_q + 8 * j + 4)};
        inverse4<false>(v[0], v[1], v[2], v[3], s, s0, s1, md);
        transpose4(v[0], v[1], v[2], v[3]);
        for (int c = 0; c < 4; c++)
            store4(p + 4 * c, v[c]);
    }
    inverse_pass4<last>(x, n, 16, t, md);
}

// half_zero: the top half of x is zero and not read (k >= 5).
static void forward_inplace(double *x, int k, const inplace_tw_t &t, vmod_t md,
                            bool half_zero = false) {
    const uint64_t n = (uint64_t)1 << k;
    const int above = k - 4; // levels above the leaves
    for (int l = forward_entry(x, n, above, t, md, half_zero); l < above; l += 2)
        forward_pass4(x, n, n >> l, t, md);
    forward_leaves(x, n, t, md);
}

// The inverse's top `levels` levels on n points: two per pass from the top down, then a lone one
// when their count is odd.
static void inverse_levels(double *x, uint64_t n, int levels, const inplace_tw_t &t, vmod_t md) {
    for (int l = levels - 2; l >= levels % 2; l -= 2) {
        if (l == 0)
            inverse_pass4<true>(x, n, n, t, md);
        else
            inverse_pass4<false>(x, n, n >> l, t, md);
    }
    if (levels % 2)
        inverse_pass2(x, n, md);
}

// x = the inverse transform of x * y * scale, y a forward spectrum of the same length.
static void inverse_inplace(double *x, const double *y, twq_t scale, int k, const inplace_tw_t &t,
                            vmod_t md) {
    const uint64_t n = (uint64_t)1 << k;
    const int above = k - 4;
    if (above == 0) {
        inverse_leaves<true>(x, y, scale, n, t, md);
        return;
    }
    inverse_leaves<false>(x, y, scale, n, t, md);
    inverse_levels(x, n, above, t, md);
}

void ntt_forward_inplace(double *x, int k, int direction, int i) {
    VESK_CHECK(k >= 4 && k <= NTT_KERNEL_LOG2_MAX);
    forward_inplace(x, k, inplace_twiddles(k, direction, i), vmod(i));
}

// The cyclic convolution of 2^k points, 4 <= k <= 18, in place in x; y holds its spectrum after.
// A top half flagged zero is not read.
static void convolve_inplace(double *x, double *y, int k, int k_full, int i, bool x_half_zero,
                             bool y_half_zero) {
    const ntt_prime_t &p = ntt_ctx().prime[i];
    vmod_t md = vmod(p);
    inplace_tw_t fwd = inplace_twiddles(k, 0, i), inv = inplace_twiddles(k, 1, i);
    forward_inplace(y, k, fwd, md, y_half_zero);
    forward_inplace(x, k, fwd, md, x_half_zero);
    const double s = (double)centred(p.inv_pow2[k_full], p.m);
    inverse_inplace(x, y, {splat(s), splat(s / (double)p.m)}, k, inv, md);
}

// Row r of an array of rows of n2 doubles.
static inline double *row_at(ntt_rows_t x, uint64_t r, uint64_t n2) {
    return r < x.head_rows ? x.head + r * n2 : x.tail + (r - x.head_rows) * n2;
}

// Fetches the sw doubles at p, a row's piece of the next strip: the rows lie far apart, and the
// hardware does not follow so many streams.
static inline void prefetch_next(const double *p, uint64_t sw) {
    for (uint64_t t = 0; t < sw; t += 8)
        _mm_prefetch((const char *)(p + t), _MM_HINT_T0);
}

// The strip holds sw columns row by row: strip[r * sw + t] = x[r][c0 + t]. The column levels are
// then the in-place passes on points of sw doubles, and need no transposition. Each row's piece
// of the next strip is fetched while this one is copied.
// Only the first rows are copied when the rest are zero, but all n1 are fetched: the strip is
// written back to every row, and a write that misses waits for its line.
static void gather_strip(double *strip, ntt_rows_t x, uint64_t rows, uint64_t n1, uint64_t n2,
                         uint64_t c0, uint64_t sw) {
    const bool more = c0 + sw < n2;
    for (uint64_t r = 0; r < n1; r++) {
        const double *row = row_at(x, r, n2) + c0;
        if (more)
            prefetch_next(row + sw, sw);
        if (r < rows)
            for (uint64_t t = 0; t < sw; t += 4)
                store4(strip + r * sw + t, load4(row + t));
    }
}

static void scatter_strip(ntt_rows_t x, const double *strip, uint64_t n1, uint64_t n2,
                          uint64_t c0, uint64_t sw) {
    for (uint64_t r = 0; r < n1; r++) {
        double *row = row_at(x, r, n2) + c0;
        for (uint64_t t = 0; t < sw; t += 4)
            store4(row + t, load4(strip + r * sw + t));
    }
}

// The 2^k1 top levels of a long transform on the strip's points. The block twiddles of level
// l < k1 are those of any kernel, so the table of 2^(k1+1) points holds all of them.
static void strip_forward(double *strip, int k1, uint64_t sw, int i, bool half_zero) {
    const inplace_tw_t t = inplace_twiddles(k1 + 1, 0, i);
    const vmod_t md = vmod(i);
    const uint64_t n = sw << k1;
    for (int l = forward_entry(strip, n, k1, t, md, half_zero); l < k1; l += 2)
        forward_pass4(strip, n, n >> l, t, md);
}

static void strip_inverse(double *strip, int k1, uint64_t sw, int i) {
    const inplace_tw_t t = inplace_twiddles(k1 + 1, 1, i);
    const vmod_t md = vmod(i);
    inverse_levels(strip, sw << k1, k1, t, md);
}

// After the top k1 levels, row p holds the residue modulo x^n2 - d_p^n2 with d_p = w^bitrev(p)
// (w of order 2^k, bitrev over k1 bits), and column c times d_p^c turns it into a plain cyclic
// row. twist[p * sw + t] = d_p^(c0 + t) for the strip at c0, and step[p] = d_p^sw. By
// bitrev(p) = bitrev(p - 2^a) + 2^(k1-1-a) for 2^a <= p < 2^(a+1), each d_p is one product, and
// so is each d_p^c0 (kept in the row's first twist until its run is written).
static void twist_start(double *twist, double *step, int k1, int k, uint64_t sw, uint64_t c0,
                        int direction, int i) {
    const ntt_prime_t &p = ntt_ctx().prime[i];
    const uint64_t n1 = (uint64_t)1 << k1;
    step[0] = 1.0; // d_p while the loop runs
    twist[0] = 1.0;
    for (uint64_t r = 1; r < n1; r++) {
        const int a = 63 - __builtin_clzll(r);
        const uint64_t root = p.roots[direction][k - k1 + 1 + a], before = r - ((uint64_t)1 << a);
        step[r] = (double)p.mul((uint64_t)step[before], root);
        twist[r * sw] = (double)p.mul((uint64_t)twist[before * sw], pow_mod(p, root, c0));
    }
    for (uint64_t r = 0; r < n1; r++) {
        const uint64_t d = (uint64_t)step[r];
        uint64_t v = (uint64_t)twist[r * sw];
        for (uint64_t t = 0; t < sw; t++) {
            twist[r * sw + t] = (double)v;
            v = p.mul(v, d);
        }
        step[r] = (double)pow_mod(p, d, sw);
    }
}

// One row's piece of a strip times its twist, copied from src to dst (the strip and the array,
// one way or the other), the twist then moved on to the next strip and lifted into [0, m): it is
// then d_p^c itself, whichever strip the run of strips began with. The twists and the steps lie
// in [0, m); a forward strip is reduced first, so every product is below m^2 + m.
static void twist_row(double *dst, const double *src, double *twist, double step, uint64_t sw,
                      bool reduce_first, vmod_t md) {
    const __m256d s = splat(step);
    for (uint64_t u = 0; u < sw; u += 4) {
        __m256d a = load4(src + u), tw = load4(twist + u);
        if (reduce_first)
            a = reduce_x4(a, md);
        store4(dst + u, mul_mod_x4(a, tw, md));
        store4(twist + u, lift_negative_x4(mul_mod_x4(tw, s, md), md.m));
    }
}

// Columns per strip: 16 at least (two cache lines of each row), more while a strip and its
// twists stay within a small part of the L2 cache; never more than there are.
static const int STRIP_DOUBLES_LOG2 = 13;

static uint64_t strip_width(int k1, int k2) {
    int w = STRIP_DOUBLES_LOG2 - k1;
    w = w < 4 ? 4 : w;
    return (uint64_t)1 << (w < k2 ? w : k2);
}

// Scratch of one column pass: the strip, the twists and their steps.
static uint64_t column_scratch_len(int k1, int k2) {
    return ((2 * strip_width(k1, k2) + 1) << k1);
}

// ---- Pieces for the pool ----------------------------------------------------------------------
// Under a thread setting above one, the passes of a long convolution go to the pool in blocks:
// columns in as many blocks as there are threads, each with scratch of its own, and rows in up
// to four blocks per thread (they need no scratch below 2^17 points, and more blocks even out
// the threads). Every block computes exactly what the loop over all of them would, so the
// results do not depend on the setting. With one thread the loops run as they are.
static const uint64_t ROW_BLOCKS_PER_THREAD = 4;

static uint64_t pool_blocks(uint64_t units, uint64_t per_thread) {
    const uint64_t blocks = (uint64_t)pool_threads() * per_thread;
    return blocks < units ? blocks : units;
}

// Units [lo, hi) of block b of blocks over units, in whole multiples of grain.
static void block_range(uint64_t units, uint64_t grain, uint64_t blocks, uint64_t b,
                        uint64_t *lo, uint64_t *hi) {
    const uint64_t grains = units / grain;
    *lo = grains * b / blocks * grain;
    *hi = grains * (b + 1) / blocks * grain;
}

// fn(lo, hi, scratch) over blocks of [0, units), with scratch of scratch_len doubles: the
// caller's in the first block, a piece's own in the others.
template <class Fn>
static void for_each_block(uint64_t units, uint64_t grain, uint64_t per_thread, double *scratch,
                           uint64_t scratch_len, const Fn &fn) {
    const uint64_t blocks = pool_blocks(units / grain, per_thread);
    if (blocks <= 1) {
        fn((uint64_t)0, units, scratch);
        return;
    }
    parallel_invoke((int64_t)blocks, [&](int64_t b) {
        uint64_t lo, hi;
        block_range(units, grain, blocks, (uint64_t)b, &lo, &hi);
        double *own = scratch;
        if (b > 0 && scratch_len > 0)
            own = (double *)vesk_alloc_aligned(scratch_len * sizeof(double));
        fn(lo, hi, own);
        if (own != scratch)
            vesk_free_aligned(own);
    });
}

// fn(r, scratch) for every row r < n1 of a split convolution whose rows have 2^k2 points.
template <class Fn> static void for_each_row(uint64_t n1, int k2, double *scratch, const Fn &fn) {
    const uint64_t len = ntt_convolve_scratch_len(k2);
    for_each_block(n1, 1, len ? 1 : ROW_BLOCKS_PER_THREAD, scratch, len,
                   [&](uint64_t lo, uint64_t hi, double *own) {
                       for (uint64_t r = lo; r < hi; r++)
                           fn(r, own);
                   });
}

// ---- Column passes ---------------------------------------------------------------------------

// With two or four rows the top levels are one pass of block 0 straight on the rows, each row
// contiguous, and the twist of row p is the run of powers of d_p (none for row 0), applied in the
// same sweep, so the rows are read and written once. The input lies in [-m, m), so the forward
// levels need one reduction (forward4_entry) and their outputs, below 2.75m, are reduced before
// their twist (row 0 just reduced); the inverse untwists values in [-m, m) and ends in (-m, m).
// Columns [c_lo, c_hi), multiples of 16. A forward pass with half_zero takes the top half of the
// rows as +0.0 without reading them. A row's powers come from a base d_p^c, stepped every
// FEW_ROWS_RUN columns, times a table of d_p^j for j below that: one chain of products per
// column would make its latency the pace. Every power is lifted into [0, m), as mul_powers lifts
// them, so each is the one double of its residue.
static const uint64_t FEW_ROWS_RUN = 64;

// The table of d^j, j < FEW_ROWS_RUN, four to a vector, and the base step d^FEW_ROWS_RUN.
static void few_rows_powers(const ntt_prime_t &p, uint64_t d, __m256d *tab, __m256d *step) {
    uint64_t g = 1;
    for (uint64_t j = 0; j < FEW_ROWS_RUN / 4; j++) {
        double lane[4];
        for (int l = 0; l < 4; l++, g = p.mul(g, d))
            lane[l] = (double)g;
        tab[j] = _mm256_loadu_pd(lane);
    }
    *step = splat((double)g);
}

// The levels of the pass on four columns of every row, the twists included.
template <int k1, int direction, bool half_zero>
[[gnu::always_inline]] static inline void few_rows_columns(double *const *row, uint64_t c,
                                                           const __m256d *pw, twq_t s1,
                                                           vmod_t md) {
    constexpr int n1 = 1 << k1;
    constexpr int read_rows = half_zero && direction == 0 ? n1 / 2 : n1;
    __m256d v[n1];
    #pragma GCC unroll 4
    for (int r = 0; r < n1; r++)
        v[r] = r < read_rows ? load4(row[r] + c) : _mm256_setzero_pd();
    if (direction == 1)
        #pragma GCC unroll 4
        for (int r = 1; r < n1; r++)
            v[r] = mul_mod_x4(v[r], pw[r], md);
    if constexpr (k1 == 1 && direction == 0) {
        const __m256d a = v[0];
        v[0] = _mm256_add_pd(a, v[1]);
        v[1] = _mm256_sub_pd(a, v[1]);
    } else if constexpr (k1 == 1) {
        __m256d sum = reduce_x4(_mm256_add_pd(v[0], v[1]), md);
        v[1] = reduce_x4(_mm256_sub_pd(v[0], v[1]), md);
        v[0] = sum;
    } else if constexpr (direction == 0) {
        forward4_entry(v[0], v[1], v[2], v[3], s1, md);
    } else {
        inverse4_first<true>(v[0], v[1], v[2], v[3], s1, md);
    }
    if (direction == 0) { // row 0 has no twist to bring it into [-m, m)
        v[0] = without_negative_zero(reduce_x4(v[0], md));
        #pragma GCC unroll 4
        for (int r = 1; r < n1; r++)
            v[r] = mul_mod_x4(reduce_x4(v[r], md), pw[r], md);
    }
    #pragma GCC unroll 4
    for (int r = 0; r < n1; r++)
        store4(row[r] + c, v[r]);
}

template <int k1, int direction, bool half_zero>
static void few_rows_run(double *const *row, const uint64_t *d, uint64_t c_lo, uint64_t cols,
                         int i) {
    const ntt_prime_t &p = ntt_ctx().prime[i];
    const vmod_t md = vmod(p);
    constexpr int n1 = 1 << k1;
    __m256d tab[n1][FEW_ROWS_RUN / 4], base[n1], step[n1];
    #pragma GCC unroll 4
    for (int r = 1; r < n1; r++) {
        few_rows_powers(p, d[r], tab[r], &step[r]);
        base[r] = splat((double)pow_mod(p, d[r], c_lo));
    }
    const twq_t s1 = splat_tw(inplace_twiddles(3, direction, i), 1);
    for (uint64_t c0 = 0; c0 < cols; c0 += FEW_ROWS_RUN) {
        const uint64_t run = cols - c0 < FEW_ROWS_RUN ? cols - c0 : FEW_ROWS_RUN;
        for (uint64_t j = 0; j < run / 4; j++) {
            __m256d pw[n1];
            #pragma GCC unroll 4
            for (int r = 1; r < n1; r++)
                pw[r] = lift_negative_x4(mul_mod_x4(base[r], tab[r][j], md), md.m);
            few_rows_columns<k1, direction, half_zero>(row, c0 + 4 * j, pw, s1, md);
        }
        #pragma GCC unroll 4
        for (int r = 1; r < n1; r++)
            base[r] = lift_negative_x4(mul_mod_x4(base[r], step[r], md), md.m);
    }
}

static void few_rows_pass(ntt_rows_t x, int k1, int k2, int direction, int i, uint64_t c_lo,
                          uint64_t c_hi, bool half_zero) {
    const ntt_prime_t &p = ntt_ctx().prime[i];
    const uint64_t n1 = (uint64_t)1 << k1, n2 = (uint64_t)1 << k2, cols = c_hi - c_lo;
    const uint64_t w = p.roots[direction][k1 + k2], w2 = p.mul(w, w);
    const uint64_t d[4] = {1, k1 == 1 ? w : w2, w, p.mul(w2, w)}; // w^bitrev(r)
    double *row[4];
    for (uint64_t r = 0; r < n1; r++)
        row[r] = row_at(x, r, n2) + c_lo;
    const bool half = half_zero && direction == 0;
    if (k1 == 1)
        direction ? few_rows_run<1, 1, false>(row, d, c_lo, cols, i)
        : half    ? few_rows_run<1, 0, true>(row, d, c_lo, cols, i)
                  : few_rows_run<1, 0, false>(row, d, c_lo, cols, i);
    else
        direction ? few_rows_run<2, 1, false>(row, d, c_lo, cols, i)
        : half    ? few_rows_run<2, 0, true>(row, d, c_lo, cols, i)
                  : few_rows_run<2, 0, false>(row, d, c_lo, cols, i);
}

// The strips of columns [c_lo, c_hi), with scratch for one strip, its twists and their steps;
// half_zero as for few_rows_pass.
static void column_strips(ntt_rows_t x, int k1, int k2, int direction, int i, double *scratch,
                          uint64_t c_lo, uint64_t c_hi, bool half_zero) {
    const uint64_t n1 = (uint64_t)1 << k1, n2 = (uint64_t)1 << k2, sw = strip_width(k1, k2);
    double *strip = scratch, *twist = strip + sw * n1, *step = twist + sw * n1;
    const vmod_t md = vmod(i);
    twist_start(twist, step, k1, k1 + k2, sw, c_lo, direction, i);
    for (uint64_t c0 = c_lo; c0 < c_hi; c0 += sw) {
        if (direction == 0) {
            gather_strip(strip, x, half_zero ? n1 / 2 : n1, n1, n2, c0, sw);
            strip_forward(strip, k1, sw, i, half_zero);
            for (uint64_t r = 0; r < n1; r++)
                twist_row(row_at(x, r, n2) + c0, strip + r * sw, twist + r * sw, step[r], sw, true,
                          md);
        } else {
            // The twist goes with the copy into the strip.
            const bool more = c0 + sw < c_hi;
            for (uint64_t r = 0; r < n1; r++) {
                const double *row = row_at(x, r, n2) + c0;
                if (more)
                    prefetch_next(row + sw, sw);
                twist_row(strip + r * sw, row, twist + r * sw, step[r], sw, false, md);
            }
            strip_inverse(strip, k1, sw, i);
            scatter_strip(x, strip, n1, n2, c0, sw);
        }
    }
}

static void column_pass_in(ntt_rows_t x, int k1, int k2, int direction, int i, double *scratch,
                           bool half_zero = false) {
    VESK_CHECK(k2 >= 4);
    const uint64_t n2 = (uint64_t)1 << k2;
    if (k1 <= 2) {
        for_each_block(n2, 16, 1, nullptr, 0, [&](uint64_t lo, uint64_t hi, double *) {
            few_rows_pass(x, k1, k2, direction, i, lo, hi, half_zero);
        });
        return;
    }
    for_each_block(n2, strip_width(k1, k2), 1, scratch, column_scratch_len(k1, k2),
                   [&](uint64_t lo, uint64_t hi, double *own) {
                       column_strips(x, k1, k2, direction, i, own, lo, hi, half_zero);
                   });
}

void ntt_column_pass(double *x, int k1, int k2, int direction, int i) {
    double *scratch =
        (double *)vesk_alloc_aligned(column_scratch_len(k1, k2) * sizeof(double));
    column_pass_in({x, (uint64_t)1 << k1, nullptr}, k1, k2, direction, i, scratch);
    vesk_free_aligned(scratch);
}

// Up to 2^CONVOLVE_ONE_LOG2 points a convolution is one in-place kernel per array. Longer single
// kernels would be faster, but their twiddles (1.5 doubles a point for each prime and direction)
// would cost more memory than a product can spare. Longer convolutions split into rows of
// 2^CONVOLVE_ROW_LOG2 points and columns of the remaining 2^k1 points (at most
// 2^CONVOLVE_COLUMN_LOG2_MAX, so that a strip and its twists stay in the L2 cache; longer rows
// split again).
static const int CONVOLVE_ONE_LOG2 = 16;
static_assert(CONVOLVE_ONE_LOG2 <= TW_LOG2, "the shared twiddle tables serve every kernel");
static const int CONVOLVE_ROW_LOG2 = 16;
static const int CONVOLVE_COLUMN_LOG2_MAX = 11;

static void convolve_split(int k, int *k1, int *k2) {
    *k1 = k - CONVOLVE_ROW_LOG2;
    if (*k1 < 2) // four rows cost no more than two, and their kernels are shorter
        *k1 = 2;
    if (*k1 > CONVOLVE_COLUMN_LOG2_MAX)
        *k1 = CONVOLVE_COLUMN_LOG2_MAX;
    *k2 = k - *k1;
}

uint64_t ntt_convolve_rows(int k) {
    if (k <= CONVOLVE_ONE_LOG2)
        return 1;
    int k1, k2;
    convolve_split(k, &k1, &k2);
    return (uint64_t)1 << k1;
}

uint64_t ntt_convolve_row_len(int k) { return ((uint64_t)1 << k) / ntt_convolve_rows(k); }

uint64_t ntt_convolve_scratch_len(int k) {
    if (k <= CONVOLVE_ONE_LOG2)
        return k < 4 ? (uint64_t)1 << k : 0;
    int k1, k2;
    convolve_split(k, &k1, &k2);
    uint64_t own = column_scratch_len(k1, k2);
    uint64_t rows = ntt_convolve_scratch_len(k2);
    return own > rows ? own : rows;
}

// Whether the forward transform of 2^k points whose points from live on are zero skips the top
// half: its first pass then takes that half as +0.0 without reading it. The kernels of fewer
// than 2^5 points have no pass above their leaves to do so.
static bool skips_top_half(int k, uint64_t live) {
    return k >= 5 && live <= ((uint64_t)1 << (k - 1));
}

uint64_t ntt_forward_read_len(int k, uint64_t live) {
    const uint64_t n = (uint64_t)1 << ntt_padded_log2(k);
    return skips_top_half(k, live) ? n / 2 : n;
}

// The inverse kernel reads x * y * 2^-k_full straight from the two spectra.
void ntt_convolve_in(double *x, ntt_rows_t y, int k, int k_full, int i, double *scratch,
                     uint64_t x_live, uint64_t y_live) {
    const bool x_half = skips_top_half(k, x_live), y_half = skips_top_half(k, y_live);
    if (k >= 4 && k <= CONVOLVE_ONE_LOG2) {
        convolve_inplace(x, row_at(y, 0, 0), k, k_full, i, x_half, y_half);
        return;
    }
    if (k < 4) {
        double *y0 = row_at(y, 0, 0);
        ntt_kernel(y0, y0, scratch, k, 0, i);
        ntt_kernel(x, x, scratch, k, 0, i);
        pointwise_t pw = {y0, splat((double)ntt_ctx().prime[i].inv_pow2[k_full])};
        kernel_run(x, x, scratch, k, 1, i, pw);
        return;
    }
    int k1, k2;
    convolve_split(k, &k1, &k2);
    uint64_t n1 = (uint64_t)1 << k1, n2 = (uint64_t)1 << k2;
    column_pass_in({x, n1, nullptr}, k1, k2, 0, i, scratch, x_half);
    column_pass_in(y, k1, k2, 0, i, scratch, y_half);
    for_each_row(n1, k2, scratch, [&](uint64_t r, double *own) {
        ntt_convolve_in(x + r * n2, {row_at(y, r, n2), 1, nullptr}, k2, k_full, i, own);
    });
    column_pass_in({x, n1, nullptr}, k1, k2, 1, i, scratch);
}

// The spectrum of y in place, as ntt_convolve_in leaves its second array.
void ntt_spectrum_in(ntt_rows_t y, int k, int i, double *scratch, uint64_t live) {
    double *y0 = row_at(y, 0, 0);
    const bool half = skips_top_half(k, live);
    if (k >= 4 && k <= CONVOLVE_ONE_LOG2) {
        forward_inplace(y0, k, inplace_twiddles(k, 0, i), vmod(i), half);
        return;
    }
    if (k < 4) {
        ntt_kernel(y0, y0, scratch, k, 0, i);
        return;
    }
    int k1, k2;
    convolve_split(k, &k1, &k2);
    uint64_t n1 = (uint64_t)1 << k1, n2 = (uint64_t)1 << k2;
    column_pass_in(y, k1, k2, 0, i, scratch, half);
    for_each_row(n1, k2, scratch, [&](uint64_t r, double *own) {
        ntt_spectrum_in({row_at(y, r, n2), 1, nullptr}, k2, i, own);
    });
}

// The inverse half of a convolution of 2^k points whose spectra are x (overwritten) and y (only
// read; y may be x, a square): x = the inverse transform of x * y * 2^-k_full.
static void inverse_of_product(double *x, ntt_rows_t y, int k, int k_full, int i, double *scratch) {
    const double *y0 = row_at(y, 0, 0);
    if (k >= 4 && k <= CONVOLVE_ONE_LOG2) {
        const ntt_prime_t &p = ntt_ctx().prime[i];
        const double s = (double)centred(p.inv_pow2[k_full], p.m);
        inverse_inplace(x, y0, {splat(s), splat(s / (double)p.m)}, k, inplace_twiddles(k, 1, i),
                        vmod(p));
        return;
    }
    if (k < 4) {
        pointwise_t pw = {y0, splat((double)ntt_ctx().prime[i].inv_pow2[k_full])};
        kernel_run(x, x, scratch, k, 1, i, pw);
        return;
    }
    int k1, k2;
    convolve_split(k, &k1, &k2);
    uint64_t n1 = (uint64_t)1 << k1, n2 = (uint64_t)1 << k2;
    for_each_row(n1, k2, scratch, [&](uint64_t r, double *own) {
        inverse_of_product(x + r * n2, {row_at(y, r, n2), 1, nullptr}, k2, k_full, i, own);
    });
    column_pass_in({x, n1, nullptr}, k1, k2, 1, i, scratch);
}

void ntt_convolve_spectrum_in(double *x, ntt_rows_t y, int k, int k_full, int i,
                              double *scratch, uint64_t x_live) {
    ntt_spectrum_in({x, ntt_convolve_rows(k), nullptr}, k, i, scratch, x_live);
    inverse_of_product(x, y, k, k_full, i, scratch);
}

void ntt_square_in(double *x, int k, int k_full, int i, double *scratch, uint64_t live) {
    const ntt_rows_t rows = {x, ntt_convolve_rows(k), nullptr};
    ntt_spectrum_in(rows, k, i, scratch, live);
    inverse_of_product(x, rows, k, k_full, i, scratch);
}

void ntt_convolve(double *x, double *y, int k, int k_full, int i) {
    uint64_t len = ntt_convolve_scratch_len(k);
    double *scratch = len ? (double *)vesk_alloc_aligned(len * sizeof(double)) : nullptr;
    ntt_convolve_in(x, {y, ntt_convolve_rows(k), nullptr}, k, k_full, i, scratch);
    vesk_free_aligned(scratch);
}

} // namespace vesk
