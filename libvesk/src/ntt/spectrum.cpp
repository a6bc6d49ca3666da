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

bool ntt_pair_shares(uint64_t x1n, uint64_t x2n, uint64_t yn, ntt_params_t *out) {
    ntt_params_t p1, p2;
    if (!whole_plan(x1n, yn, &p1) || !whole_plan(x2n, yn, &p2)) return false;
    if (padded_log2(p1) != padded_log2(p2)) return false;
    // The longer product's parameters hold the shorter one too; they pay when five transforms
    // at its moduli count cost no more than three at each product's own.
    const ntt_params_t &p = x1n >= x2n ? p1 : p2;
    if (5 * p.mod_count > 3 * (p1.mod_count + p2.mod_count)) return false;
    *out = p;
    return true;
}

void ntt_spectrum_make(ntt_spectrum_t *s, const ntt_params_t &p, const limb_t *yp, uint64_t yn) {
    s->p = p;
    s->len_log2 = padded_log2(p);
    s->y_len = yn;
    const int k = s->len_log2, first = NTT_MODULUS_COUNT - p.mod_count;
    const uint64_t len = (uint64_t)1 << k, scratch_len = ntt_convolve_scratch_len(k);
    const int groups = modulus_groups(p.mod_count, k);
    s->y = alloc_doubles((uint64_t)p.mod_count * len + groups * scratch_len);
    double *scratch = s->y + (uint64_t)p.mod_count * len;
    limbs_to_residues(s->y, len, yp, yn, p.chunk_bits, first, p.mod_count);
    for_each_modulus(p.mod_count, groups, [&](int j, int g) {
        ntt_spectrum_in({s->y + (uint64_t)j * len, ntt_convolve_rows(k), nullptr}, k, first + j,
                        scratch + g * scratch_len);
    });
}

void ntt_spectrum_free(ntt_spectrum_t *s) {
    vesk_free_aligned(s->y);
    s->y = nullptr;
}

bool ntt_spectrum_holds(const ntt_spectrum_t &s, uint64_t xn) {
    return 64 * (xn + s.y_len) <= (uint64_t)s.p.chunk_bits << s.len_log2;
}

// The doubles of rp[0 .. rn) from its first 32-byte boundary on, free once x has been packed.
static double *room_in(limb_t *rp, uint64_t rn, uint64_t *room) {
    const uintptr_t start = ((uintptr_t)rp + 31) & ~(uintptr_t)31, end = (uintptr_t)(rp + rn);
    *room = start < end ? (end - start) / sizeof(double) : 0;
    return (double *)start;
}

void ntt_spectrum_mul(limb_t *rp, const limb_t *xp, uint64_t xn, const ntt_spectrum_t &s) {
    const uint64_t rn = xn + s.y_len;
    VESK_CHECK(xn >= 1 && ntt_spectrum_holds(s, xn));
    VESK_ASSERTD(xp == rp + s.y_len || !mpn_overlap(rp, rn, xp, xn));
    const ntt_params_t &p = s.p;
    const int k = s.len_log2, first = NTT_MODULUS_COUNT - p.mod_count;
    const uint64_t len = (uint64_t)1 << k, res_len = (uint64_t)p.mod_count * len;
    const int groups = modulus_groups(p.mod_count, k);
    const uint64_t scratch_len = ntt_convolve_scratch_len(k), need = groups * scratch_len;
    uint64_t room;
    double *at = room_in(rp, rn, &room);
    double *x = alloc_doubles(res_len + (need <= room ? 0 : need));
    double *scratch = need <= room ? at : x + res_len;
    // x is packed first: from here on rp is free even when x lies inside it.
    limbs_to_residues(x, len, xp, xn, p.chunk_bits, first, p.mod_count);
    const uint64_t rows = ntt_convolve_rows(k);
    for_each_modulus(p.mod_count, groups, [&](int j, int g) {
        ntt_convolve_spectrum_in(x + (uint64_t)j * len, {s.y + (uint64_t)j * len, rows, nullptr},
                                 k, k, first + j, scratch + g * scratch_len);
    });
    residues_to_limbs(rp, rn, x, k, p.chunk_bits, p.mod_count);
    vesk_free_aligned(x);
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
    if (square || !ntt_pair_shares(x1n, x2n, yn, &p)) {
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
