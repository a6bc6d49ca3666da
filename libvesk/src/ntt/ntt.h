// The NTT multiplication engine: five 51-bit primes c * 2^39 + 1, residues held in doubles and
// processed four at a time with AVX2/FMA (vec.h), in-place radix-4 kernels up to 2^16 points,
// column passes and row convolutions above, and CRT reconstruction of exact limb products. It
// works on limb arrays only and knows nothing of the number records. Internal to libvesk.
#ifndef VESK_NTT_H
#define VESK_NTT_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "base/base.h"
#include "base/pool.h"

namespace vesk {

inline constexpr int NTT_MODULUS_COUNT = 5;
inline constexpr int NTT_MOD_LOG2_MIN = 50; // every modulus lies in [2^50, 2^51)
inline constexpr int NTT_MOD_LOG2_MAX = 51;
inline constexpr int NTT_ROOT_LOG2_MAX = 39; // roots of unity of every order 2^k, k <= 39
inline constexpr int NTT_KERNEL_LOG2_MAX = 18;
inline constexpr int NTT_GARNER_PAIRS = NTT_MODULUS_COUNT * (NTT_MODULUS_COUNT - 1) / 2;

// ---- Scalar modular arithmetic --------------------------------------------------------------
// Barrett reduction is the scalar product. Shoup's form is kept for the one place where a
// fixed root multiplies thousands of values in a row (the twiddle arrays, built on a product's
// first use of a length), where it costs two multiplications instead of four.

// P mod m for P = hi * 2^64 + lo < 2^114, 2^50 <= m < 2^51 and R = floor(2^114 / m).
constexpr uint64_t barrett_reduce(uint64_t hi, uint64_t lo, uint64_t m, uint64_t R) {
    u128 p = ((u128)hi << 64) | lo;
    uint64_t t = (uint64_t)(p >> NTT_MOD_LOG2_MIN);
    uint64_t q = (uint64_t)(((u128)t * R) >> 64); // q <= P / m < q + 3
    u128 r = p - (u128)q * m - 2 * (u128)m;       // in [-2m, m) as a signed quantity
    r += m & (uint64_t)((int64_t)(uint64_t)(r >> 64) >> 63); // add m while negative, twice
    r += m & (uint64_t)((int64_t)(uint64_t)(r >> 64) >> 63);
    return (uint64_t)r;
}

// g * w mod m for any g and a fixed w in [0, m) with w_shoup = floor(w * 2^64 / m).
constexpr uint64_t mul_mod_shoup(uint64_t g, uint64_t w, uint64_t w_shoup, uint64_t m) {
    uint64_t h = (uint64_t)(((u128)g * w_shoup) >> 64);
    uint64_t r = g * w - h * m; // in [0, 2m) although both products wrap
    return r >= m ? r - m : r;
}

// The centred representative of g in [0, m): g when g < m >> 1, else g - m.
constexpr int64_t centred(uint64_t g, uint64_t m) {
    return g < (m >> 1) ? (int64_t)g : (int64_t)g - (int64_t)m;
}

// ---- The context: moduli, roots and twiddles ------------------------------------------------
// One prime of the engine and the constants derived from it.
struct ntt_prime_t {
    uint64_t m;
    uint64_t barrett_recip;         // floor(2^114 / m)
    alignas(32) double m_x4[4];     // m in four lanes
    alignas(32) double m_inv_x4[4]; // the double nearest 1 / m in four lanes
    uint64_t inv_pow2[NTT_ROOT_LOG2_MAX + 1]; // 2^-k mod m
    // [direction][k]: a primitive 2^k-th root (direction 1 the inverse of direction 0), entry
    // k - 1 the square of entry k, and its Shoup companion.
    uint64_t roots[2][NTT_ROOT_LOG2_MAX + 1];
    uint64_t roots_shoup[2][NTT_ROOT_LOG2_MAX + 1];

    // P mod m for P = hi * 2^64 + lo < 2^114.
    constexpr uint64_t reduce(uint64_t hi, uint64_t lo) const {
        return barrett_reduce(hi, lo, m, barrett_recip);
    }
    // a * b mod m for a, b in [0, m).
    constexpr uint64_t mul(uint64_t a, uint64_t b) const {
        u128 p = (u128)a * b;
        return reduce((uint64_t)(p >> 64), (uint64_t)p);
    }
};

// All five primes in one context, since a product uses three to five of them together: the
// CRT's coefficients and capacities relate them to each other, and the twiddle arrays of one
// length are built for all of them at once. The constant tables are computed at compile time;
// the twiddle arrays are built on first use, once per length under a lock, and kept for the
// life of the process, so any number of threads may use the engine at once with nothing to set
// up. The lock is a plain POSIX mutex rather than std::mutex or std::call_once, which would tie
// the static library to the C++ runtime: a C program links libvesk.a with the C library alone.
class ntt_context {
  public:
    ntt_prime_t prime[NTT_MODULUS_COUNT]; // increasing
    // m_i^-1 mod m_j for the pairs (0,1), (0,2), (0,3), (0,4), (1,2), ..., (3,4), and the same
    // centred with respect to m_j in four lanes.
    uint64_t garner_coef[NTT_GARNER_PAIRS];
    alignas(32) double garner_coef_x4[NTT_GARNER_PAIRS][4];
    // floor(log2) of the product of the 5, 4, 3, 2 and 1 largest moduli: 254, 203, 152, 101, 50.
    int32_t product_bits[NTT_MODULUS_COUNT];

    constexpr ntt_context();
    ntt_context(const ntt_context &) = delete;
    ntt_context &operator=(const ntt_context &) = delete;

    // The 2^(k-1) centred twiddles w^j of length 2^k modulo prime i, null when k is outside
    // 1 .. 18. A length already built costs one acquire load, without a lock.
    const double *twiddles(int k, int direction, int i) const;
    // Whether the twiddle arrays of length 2^k exist yet.
    bool twiddles_built(int k) const;

  private:
    [[gnu::noinline, gnu::cold]] const double *build_then_get(int k, int direction, int i) const;

    // [modulus][direction][k]: null until built, then fixed. Published with release stores.
    mutable std::atomic<double *> twiddle_cache_[NTT_MODULUS_COUNT][2][NTT_KERNEL_LOG2_MAX + 1];
    mutable pthread_mutex_t twiddle_lock_ = PTHREAD_MUTEX_INITIALIZER;
};

namespace detail {
extern const ntt_context ntt_context_instance;
}

// The engine's one context.
inline const ntt_context &ntt_ctx() { return detail::ntt_context_instance; }

// ---- Transforms (transform.cpp) -------------------------------------------------------------
// Arrays are 32-byte aligned; inputs lie in [-m, m) (-0.0 included), results too.
inline constexpr uint64_t NTT_STRIP_LEN = 16;
// The transform of 2^k points, k in 3 .. 18, modulo prime i, in natural order: out may be in;
// tmp holds 2^k. The convolution does not use it beyond 2^3 points.
void ntt_kernel(double *out, double *in, double *tmp, int k, int direction, int i);
// The forward in-place kernel of the convolutions, 2^k points, k in 4 .. 18, in place: position
// 16 g + 4 c + q receives X[bitrev(16 g + 4 q + c)] (bitrev over k bits) with the root of the
// direction, below 3m in magnitude (the range the inverse and the pointwise product accept).
void ntt_forward_inplace(double *x, int k, int direction, int i);
// x[r] *= g^r mod prime i for r < n, n a multiple of 4 and at least 4.
void ntt_mul_powers(double *x, uint64_t n, uint64_t g, int i);
// The column step of a convolution of 2^(k1 + k2) points, k1 in 1 .. 17, k2 >= 4, as rows of
// 2^k2: forward (direction 0), the top k1 levels of the in-place transform on the rows, after
// which row p stands for the frequencies bitrev(p) + 2^k1 f (bitrev over k1 bits) and is
// multiplied by d_p^c, c its column and d_p = w^bitrev(p) for w of order 2^(k1 + k2); the
// inverse (direction 1) multiplies by the inverse powers and undoes the levels, times 2^k1.
void ntt_column_pass(double *x, int k1, int k2, int direction, int i);

// The second array of a convolution of 2^k points held in two pieces, so that it can lie
// partly in storage its caller lends: with rows of ntt_convolve_row_len(k) points, rows
// [0, head_rows) at head and the rest at tail. Short convolutions have one row.
struct ntt_rows_t {
    double *head;
    uint64_t head_rows;
    double *tail;
};
uint64_t ntt_convolve_rows(int k);
uint64_t ntt_convolve_row_len(int k);
// Doubles of scratch that a convolution of 2^k points needs (none for the in-place kernels).
uint64_t ntt_convolve_scratch_len(int k);
// The convolutions take each operand's count of leading points that may be nonzero (live, all
// by default): the forward transform of 2^k points reads only the first
// ntt_forward_read_len(k, live) of them and takes the rest as +0.0, so they need not be zeroed.
inline constexpr uint64_t NTT_LIVE_ALL = UINT64_MAX;
uint64_t ntt_forward_read_len(int k, uint64_t live);
// x = x * y cyclically times 2^(k - k_full) modulo prime i (y is overwritten with its spectrum,
// in an order of the engine's own); the inverse scaling by 2^-k_full is that of the full
// transform when x is one row of a longer one.
void ntt_convolve(double *x, double *y, int k, int k_full, int i);
// The same with y in rows and ntt_convolve_scratch_len(k) doubles of scratch from the caller.
void ntt_convolve_in(double *x, ntt_rows_t y, int k, int k_full, int i, double *scratch,
                     uint64_t x_live = NTT_LIVE_ALL, uint64_t y_live = NTT_LIVE_ALL);
// Transform once, multiply many: y = its spectrum, in place and in the engine's own order (what
// ntt_convolve_in makes of its second array); then x = x * y cyclically times 2^(k - k_full)
// for any number of x against that one spectrum, which stays as it is. The square x = x * x
// transforms x once. Scratch as for ntt_convolve_in.
void ntt_spectrum_in(ntt_rows_t y, int k, int i, double *scratch, uint64_t live = NTT_LIVE_ALL);
void ntt_convolve_spectrum_in(double *x, ntt_rows_t y, int k, int k_full, int i, double *scratch,
                              uint64_t x_live = NTT_LIVE_ALL);
void ntt_square_in(double *x, int k, int k_full, int i, double *scratch,
                   uint64_t live = NTT_LIVE_ALL);

// ---- Packing and CRT reconstruction (pack.cpp) ---------------------------------------------
// Chunks up to this width are read in two pieces per modulus (wider ones in three).
inline constexpr unsigned PACK_TWO_PIECES_BITS = 100;
inline constexpr unsigned CHUNK_BITS_MAX = 177;
// The chunk_bits-bit chunks of the limbs, modulo the n primes from first on, into n vectors of
// stride doubles each, zero past the last chunk up to position fill (the whole vector by
// default); positions from there on are left as they were.
void limbs_to_residues(double *buffer, uint64_t stride, const limb_t *limbs, uint64_t count,
                       unsigned chunk_bits, int first, int n, uint64_t fill = UINT64_MAX);
// The same for the chunks c0 .. c0 + stride - 1 only, chunk c at buffer[j * stride + c - c0].
void limbs_to_residues_range(double *buffer, uint64_t stride, const limb_t *limbs,
                             uint64_t count, unsigned chunk_bits, int first, int n, uint64_t c0,
                             uint64_t fill = UINT64_MAX);
// The operand's chunk count: the points of its transform that may be nonzero.
inline uint64_t ntt_chunk_count(uint64_t count, unsigned chunk_bits) {
    return (64 * count + chunk_bits - 1) / chunk_bits;
}
// dst[0 .. dst_len) = the sum of the coefficients rebuilt from the residues modulo the
// mod_count largest primes, coefficient g at bit g * chunk_bits, truncated.
void residues_to_limbs(limb_t *dst, uint64_t dst_len, const double *buffer, int len_log2,
                       unsigned chunk_bits, int mod_count);
// The same for len positions (a multiple of 4) per modulus, vector j at buffer + j * len.
void residues_to_limbs_len(limb_t *dst, uint64_t dst_len, const double *buffer, uint64_t len,
                           unsigned chunk_bits, int mod_count);

// ---- The product (product.cpp) ---------------------------------------------------------------
// Up to 2^13 points, b is packed for every modulus at once; longer transforms repack it per
// modulus into one vector.
inline constexpr int PACK_ALL_LEN_LOG2_MAX = 13;

struct ntt_params_t {
    int mod_count;
    int len_log2;
    unsigned chunk_bits;
};

// The moduli count, transform length and chunk width for a product of product_len limbs;
// returns 0 when no transform is long enough (above BIGFLOAT_MAX_PRODUCT_LIMBS).
int ntt_choose_params(uint64_t product_len, ntt_params_t *out);

// How ntt_mul forms a product: one convolution of the whole operands (pieces == 1), or a cut
// into pieces of piece_limbs limbs of a (the last one shorter), each convolved with b's
// spectrum, which is transformed once; a square transforms its one operand once. A whole
// product with tail_log2 > 0 has 2^len_log2 + 2^tail_log2 points (tail_log2 = len_log2 - 1
// or len_log2 - 2): a cyclic convolution of 2^len_log2 points and a twisted one of
// 2^tail_log2.
struct ntt_plan_t {
    ntt_params_t p; // of each convolution
    uint64_t piece_limbs;
    uint64_t pieces;
    bool square;
    int tail_log2 = 0;
};

// The cheapest plan by the cost model for a * b (or a square), an >= bn >= 1; returns 0 when
// the product is longer than BIGFLOAT_MAX_PRODUCT_LIMBS.
int ntt_choose_plan(uint64_t an, uint64_t bn, bool square, ntt_plan_t *out);
// The cut of a into pieces of equal length (the last one shorter) for convolutions of
// 2^len_log2 points modulo mod_count primes, with the widest chunk that fits; returns 0 when a
// convolution cannot hold b and one limb of a.
int ntt_cut_plan(uint64_t an, uint64_t bn, int mod_count, int len_log2, ntt_plan_t *out);

// The whole product in 2^L + 2^(L - tail_shift) points (tail_shift 1 or 2) modulo mod_count
// primes, with the widest chunk that fits; returns 0 when the product needs more points than
// that, or no more than 2^L.
int ntt_truncated_plan(uint64_t an, uint64_t bn, bool square, int mod_count, int tail_shift,
                       ntt_plan_t *out);

// rp[0 .. an + bn) = a * b exactly, an >= bn >= 1, an + bn <= BIGFLOAT_MAX_PRODUCT_LIMBS.
// ap == bp with an == bn is a square. rp must not overlap bp, and ap only as ap == rp + bn
// (the product in place of a: a is read before the limbs it occupies are written). rp's
// contents on entry are ignored, and until the product is written it serves as work space,
// so that the work buffers allocated on top of it stay small.
void ntt_mul(limb_t *rp, const limb_t *ap, uint64_t an, const limb_t *bp, uint64_t bn);
// ntt_mul by the given plan, one of ntt_choose_plan or ntt_cut_plan for these lengths.
void ntt_mul_planned(limb_t *rp, const limb_t *ap, uint64_t an, const limb_t *bp, uint64_t bn,
                     const ntt_plan_t &plan);

// What every product of the engine (plain, against a kept spectrum, wrapped) shares with the
// plain one. The kernel's shortest transform: shorter products are padded up to it, which only
// adds zero coefficients.
inline constexpr int NTT_TRANSFORM_LOG2_MIN = 3;
inline int ntt_padded_log2(int len_log2) {
    return len_log2 < NTT_TRANSFORM_LOG2_MIN ? NTT_TRANSFORM_LOG2_MIN : len_log2;
}
// The cost model, in nanoseconds on one core: a transform per point and modulus, the packing
// per chunk, the CRT per point; and the cost of a plan of ntt_choose_plan, ntt_cut_plan or
// ntt_truncated_plan for a * b.
double ntt_transform_ns(int len_log2);
double ntt_pack_ns(int mod_count);
double ntt_crt_ns(int mod_count);
double ntt_plan_cost_ns(const ntt_plan_t &plan, uint64_t an, uint64_t bn);
// A work block, 32-byte aligned, with a huge-page hint when it is long (vesk_free_aligned
// releases it); the out-of-memory handler takes a refusal.
void *ntt_alloc_work(uint64_t bytes);
inline double *ntt_alloc_doubles(uint64_t count) {
    return (double *)ntt_alloc_work(count * sizeof(double));
}
// How many groups of the pool's threads share the moduli of a transform of 2^len_log2 points
// (1: one after another in the caller), and fn(j, g) for every modulus j, g its group.
int ntt_modulus_groups(int mod_count, int len_log2);
// The same for products whose residues of every modulus are held at once anyway, where a group
// costs only its scratch (and one vector of b), so long transforms run two moduli at once.
int ntt_held_modulus_groups(int mod_count, int len_log2);
template <class Fn> void ntt_for_each_modulus(int mod_count, int groups, const Fn &fn) {
    if (groups <= 1) {
        for (int j = 0; j < mod_count; j++) fn(j, 0);
        return;
    }
    parallel_invoke(groups, [&](int64_t g) {
        for (int j = (int)g; j < mod_count; j += groups) fn(j, (int)g);
    });
}

// ---- Products sharing an operand (spectrum.cpp) -------------------------------------------------
// y packed and transformed once, for any number of products x * y: each then costs x's packing,
// two transforms per modulus and the CRT. The spectrum holds mod_count vectors of 2^len_log2
// doubles, and beside them the work space of its products, which therefore run one at a time;
// distinct spectra are independent, in any threads.
struct ntt_spectrum_t {
    ntt_params_t p;
    int len_log2; // p.len_log2, padded up to the kernel's shortest
    uint64_t y_len;
    int groups;              // of moduli across the pool's threads, each with its own scratch
    double *y, *x, *scratch; // y's spectrum; a product's residues and its scratch
};

// Whether x1 * y and x2 * y (x1n, x2n, yn limbs) are cheaper against one spectrum of y than
// apart, at parameters whose spectrum takes at most max_doubles doubles; if so, out receives
// parameters that hold both. False when either product would not go through the NTT, or would
// be cut into pieces.
bool ntt_pair_shares(uint64_t x1n, uint64_t x2n, uint64_t yn, uint64_t max_doubles,
                     ntt_params_t *out);
// Doubles a spectrum at the parameters p takes, its products' work space included: two vectors
// per modulus, where a long plain product holds one per modulus and one more.
uint64_t ntt_spectrum_doubles(const ntt_params_t &p);
// Doubles a long plain product of product_len limbs holds besides its operands and result, as
// ntt_mul forms it in one convolution (mod_count + 1 vectors); 0 beyond the longest transform.
uint64_t ntt_product_doubles(uint64_t product_len);
// s = the spectrum of y[0 .. yn) for the parameters p (yn >= 1); ntt_spectrum_free releases it.
void ntt_spectrum_make(ntt_spectrum_t *s, const ntt_params_t &p, const limb_t *yp, uint64_t yn);
void ntt_spectrum_free(ntt_spectrum_t *s);
// Whether s's parameters hold a product of y with xn limbs.
bool ntt_spectrum_holds(const ntt_spectrum_t &s, uint64_t xn);
// rp[0 .. xn + y_len) = x * y exactly, for an xn that s holds. rp overlaps x only as
// xp == rp + y_len (the product in place of x); the array y came from is not read.
void ntt_spectrum_mul(limb_t *rp, const limb_t *xp, uint64_t xn, const ntt_spectrum_t &s);
// r1[0 .. x1n + yn) = x1 * y and r2[0 .. x2n + yn) = x2 * y exactly, x1n, x2n, yn >= 1, y
// transformed once when ntt_pair_shares says so, else two mpn_mul. r1 and r2 overlap neither
// each other nor any operand; the operands may be the same arrays.
void mpn_mul_pair(limb_t *r1, const limb_t *x1, uint64_t x1n, limb_t *r2, const limb_t *x2,
                  uint64_t x2n, const limb_t *yp, uint64_t yn);

// ---- The wrapped product (wrapped.cpp) ------------------------------------------------------
// The parameters of a wrapped product of at least min_limbs limbs; returns its length N, a
// whole number of limbs, or 0 when no convolution fits.
uint64_t ntt_wrapped_params(uint64_t min_limbs, ntt_params_t *out);
// rp[0 .. N) = a * b mod 2^(64 N) - 1, below the modulus, for N and p of ntt_wrapped_params
// and 1 <= an, bn <= N; ap == bp with an == bn is a square. rp overlaps neither operand.
void ntt_mul_wrapped(limb_t *rp, const limb_t *ap, uint64_t an, const limb_t *bp, uint64_t bn,
                     const ntt_params_t &p);

} // namespace vesk

#endif // VESK_NTT_H
