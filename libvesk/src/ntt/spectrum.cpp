// Products that share an operand: y is packed and transformed once, and each product x * y then
// costs x's packing, its forward transform, the inverse and the CRT. Two balanced products of the
// same transform length thus take five transforms per modulus instead of six. The price is
// memory: y's spectrum (all moduli) lives beside each product's residues, where a single
// product keeps only one modulus of y at a time.
#include <sys/mman.h>

#include "base/pool.h"
#include "mpn/mpn.h"
#include "ntt/ntt.h"

namespace vesk {

static const int TRANSFORM_LOG2_MIN = 3; // the kernel's shortest, as in the plain product

// Huge pages for the long work buffers, as the plain product asks for its own: fewer page
// faults on a fresh block and fewer TLB misses in the column passes.
static const uint64_t HUGE_PAGE_HINT_MIN_BYTES = (uint64_t)4 << 20;

static double *alloc_doubles(uint64_t count) {
    const uint64_t bytes = count * sizeof(double);
    void *block = vesk_alloc_aligned(bytes);
#ifdef MADV_HUGEPAGE
    if (bytes >= HUGE_PAGE_HINT_MIN_BYTES) {
        const uintptr_t page = 4096, start = ((uintptr_t)block + page - 1) & ~(page - 1);
        const uintptr_t end = ((uintptr_t)block + bytes) & ~(page - 1);
        madvise((void *)start, end - start, MADV_HUGEPAGE);
    }
#endif
    return (double *)block;
}

static int padded_log2(const ntt_params_t &p) {
    return p.len_log2 < TRANSFORM_LOG2_MIN ? TRANSFORM_LOG2_MIN : p.len_log2;
}

// The moduli in groups across the pool's threads for transforms of one kernel that are worth a
// hand-over; longer ones split their own rows among the threads.
static const int GROUPED_LOG2_MIN = 12;
static const int GROUPED_LOG2_MAX = 16;

static int modulus_groups(int mod_count, int len_log2) {
    const int threads = pool_threads();
    if (threads <= 1 || len_log2 < GROUPED_LOG2_MIN || len_log2 > GROUPED_LOG2_MAX) return 1;
    return threads < mod_count ? threads : mod_count;
}

// fn(j, g) for every modulus j of the spectrum, g the group that runs it.
template <class Fn> static void for_each_modulus(int mod_count, int groups, const Fn &fn) {
    if (groups <= 1) {
        for (int j = 0; j < mod_count; j++) fn(j, 0);
        return;
    }
    parallel_invoke(groups, [&](int64_t g) {
        for (int j = (int)g; j < mod_count; j += groups) fn(j, (int)g);
    });
}

// The plain product's plan for x * y, or false when mpn_mul would not use the NTT for it or
// would cut x into pieces.
static bool whole_plan(uint64_t xn, uint64_t yn, ntt_params_t *out) {
    const uint64_t an = xn > yn ? xn : yn, bn = xn > yn ? yn : xn;
    ntt_plan_t plan;
    if (!mpn_mul_uses_ntt(an, bn, false) || !ntt_choose_plan(an, bn, false, &plan) ||
        plan.pieces > 1)
        return false;
    *out = plan.p;
    return true;
}

// Nanoseconds on one core as the plain product's plan models them: a transform per point and
// modulus (beyond one kernel the column passes add their sweep), the CRT per point (Garner's
// steps grow as the square of the moduli count), and the packing per chunk of an operand.
static double transform_ns(int len_log2) {
    const double split = len_log2 > 16 ? 0.2 + 0.25 * (len_log2 - 17) : 0.0;
    return 0.19 * len_log2 + 0.25 + split;
}

// Products at the parameters p with the given transforms per modulus in all, packing
// packed_limbs limbs of operands.
static double cost_ns(const ntt_params_t &p, int transforms, int products, uint64_t packed_limbs) {
    const int k = padded_log2(p), K = p.mod_count;
    const double points = (double)((uint64_t)1 << k);
    const double pack = 64.0 * (double)packed_limbs / p.chunk_bits * (1.0 + 0.5 * K);
    return points * (transforms * K * transform_ns(k) + products * 0.9 * K * K) + pack;
}

uint64_t ntt_spectrum_doubles(const ntt_params_t &p) {
    const int k = padded_log2(p);
    return ((uint64_t)2 * p.mod_count << k) +
           modulus_groups(p.mod_count, k) * ntt_convolve_scratch_len(k);
}

uint64_t ntt_product_doubles(uint64_t product_len) {
    ntt_params_t p;
    if (!ntt_choose_params(product_len, &p)) return 0;
    return (uint64_t)(p.mod_count + 1) << padded_log2(p);
}

bool ntt_pair_shares(uint64_t x1n, uint64_t x2n, uint64_t yn, uint64_t max_doubles,
                     ntt_params_t *out) {
    ntt_params_t p1, p2;
    if (!whole_plan(x1n, yn, &p1) || !whole_plan(x2n, yn, &p2)) return false;
    double best = cost_ns(p1, 3, 1, x1n + yn) + cost_ns(p2, 3, 1, x2n + yn);
    // Parameters that hold the longer product hold both. Any moduli count, at lengths up to the
    // longer of the two plans'; the spectrum then saves one transform of the pair.
    const uint64_t xn = x1n > x2n ? x1n : x2n, an = xn > yn ? xn : yn, bn = xn > yn ? yn : xn;
    const int longest = p1.len_log2 > p2.len_log2 ? p1.len_log2 : p2.len_log2;
    bool shares = false;
    for (int K = 3; K <= NTT_MODULUS_COUNT; K++)
        for (int k = TRANSFORM_LOG2_MIN; k <= longest; k++) {
            ntt_plan_t cut;
            if (!ntt_cut_plan(an, bn, K, k, &cut) || cut.pieces != 1) continue;
            const double cost = cost_ns(cut.p, 5, 2, x1n + x2n + yn);
            if (cost < best && ntt_spectrum_doubles(cut.p) <= max_doubles) {
                best = cost;
                *out = cut.p;
                shares = true;
            }
            break; // a longer transform at this moduli count only costs more
        }
    return shares;
}

void ntt_spectrum_make(ntt_spectrum_t *s, const ntt_params_t &p, const limb_t *yp, uint64_t yn) {
    s->p = p;
    s->len_log2 = padded_log2(p);
    s->y_len = yn;
    const int k = s->len_log2, first = NTT_MODULUS_COUNT - p.mod_count;
    const uint64_t len = (uint64_t)1 << k, res_len = (uint64_t)p.mod_count * len;
    const int groups = s->groups = modulus_groups(p.mod_count, k);
    const uint64_t scratch_len = ntt_convolve_scratch_len(k);
    // One block for the spectrum and the products' residues and scratch: a block of its own
    // per product would come and go from the system on each, a page fault per page.
    s->y = alloc_doubles(2 * res_len + groups * scratch_len);
    s->x = s->y + res_len;
    s->scratch = s->x + res_len;
    limbs_to_residues(s->y, len, yp, yn, p.chunk_bits, first, p.mod_count);
    for_each_modulus(p.mod_count, groups, [&](int j, int g) {
        ntt_spectrum_in({s->y + (uint64_t)j * len, ntt_convolve_rows(k), nullptr}, k, first + j,
                        s->scratch + g * scratch_len);
    });
}

void ntt_spectrum_free(ntt_spectrum_t *s) {
    vesk_free_aligned(s->y);
    s->y = s->x = s->scratch = nullptr;
}

bool ntt_spectrum_holds(const ntt_spectrum_t &s, uint64_t xn) {
    return 64 * (xn + s.y_len) <= (uint64_t)s.p.chunk_bits << s.len_log2;
}

void ntt_spectrum_mul(limb_t *rp, const limb_t *xp, uint64_t xn, const ntt_spectrum_t &s) {
    const uint64_t rn = xn + s.y_len;
    VESK_CHECK(xn >= 1 && ntt_spectrum_holds(s, xn));
    VESK_ASSERTD(xp == rp + s.y_len || !mpn_overlap(rp, rn, xp, xn));
    const ntt_params_t &p = s.p;
    const int k = s.len_log2, first = NTT_MODULUS_COUNT - p.mod_count;
    const uint64_t len = (uint64_t)1 << k, rows = ntt_convolve_rows(k);
    const uint64_t scratch_len = ntt_convolve_scratch_len(k);
    limbs_to_residues(s.x, len, xp, xn, p.chunk_bits, first, p.mod_count);
    for_each_modulus(p.mod_count, s.groups, [&](int j, int g) {
        ntt_convolve_spectrum_in(s.x + (uint64_t)j * len, {s.y + (uint64_t)j * len, rows, nullptr},
                                 k, k, first + j, s.scratch + g * scratch_len);
    });
    residues_to_limbs(rp, rn, s.x, k, p.chunk_bits, p.mod_count);
}

// One product of the pair by mpn_mul, which wants the longer operand first.
static void mul_apart(limb_t *rp, const limb_t *xp, uint64_t xn, const limb_t *yp, uint64_t yn) {
    if (xn >= yn)
        mpn_mul(rp, xp, xn, yp, yn);
    else
        mpn_mul(rp, yp, yn, xp, xn);
}

void mpn_mul_pair(limb_t *r1, const limb_t *x1, uint64_t x1n, limb_t *r2, const limb_t *x2,
                  uint64_t x2n, const limb_t *yp, uint64_t yn) {
    VESK_ASSERTD(!mpn_overlap(r1, x1n + yn, r2, x2n + yn));
    VESK_ASSERTD(!mpn_overlap(r1, x1n + yn, x1, x1n) && !mpn_overlap(r1, x1n + yn, x2, x2n) &&
                 !mpn_overlap(r1, x1n + yn, yp, yn));
    VESK_ASSERTD(!mpn_overlap(r2, x2n + yn, x1, x1n) && !mpn_overlap(r2, x2n + yn, x2, x2n) &&
                 !mpn_overlap(r2, x2n + yn, yp, yn));
    ntt_params_t p;
    // A square is cheaper as a square.
    const bool square = (x1 == yp && x1n == yn) || (x2 == yp && x2n == yn);
    if (square || !ntt_pair_shares(x1n, x2n, yn, UINT64_MAX, &p)) {
        mul_apart(r1, x1, x1n, yp, yn);
        mul_apart(r2, x2, x2n, yp, yn);
        return;
    }
    ntt_spectrum_t s;
    ntt_spectrum_make(&s, p, yp, yn);
    ntt_spectrum_mul(r1, x1, x1n, s);
    ntt_spectrum_mul(r2, x2, x2n, s);
    ntt_spectrum_free(&s);
}

} // namespace vesk
