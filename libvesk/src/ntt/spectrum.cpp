// Products that share an operand: y is packed and transformed once, and each product x * y then
// costs x's packing, its forward transform, the inverse and the CRT. Two balanced products of the
// same transform length thus take five transforms per modulus instead of six. The price is
// memory: y's spectrum (all moduli) lives beside each product's residues, where a single
// product keeps only one modulus of y at a time.
#include "mpn/mpn.h"
#include "ntt/ntt.h"

namespace vesk {

// The plain product's plan for x * y and its modelled cost, or false when mpn_mul would not use
// the NTT for it or would cut x into pieces.
static bool whole_plan(uint64_t xn, uint64_t yn, ntt_params_t *out, double *cost) {
    const uint64_t an = xn > yn ? xn : yn, bn = xn > yn ? yn : xn;
    ntt_plan_t plan;
    if (!mpn_mul_uses_ntt(an, bn, false) || !ntt_choose_plan(an, bn, false, &plan) ||
        plan.pieces > 1)
        return false;
    *out = plan.p;
    *cost = ntt_plan_cost_ns(plan, an, bn);
    return true;
}

// Products at the parameters p with the given transforms per modulus in all, packing
// packed_limbs limbs of operands.
static double cost_ns(const ntt_params_t &p, int transforms, int products, uint64_t packed_limbs) {
    const int k = ntt_padded_log2(p.len_log2), K = p.mod_count;
    const double points = (double)((uint64_t)1 << k);
    const double pack = 64.0 * (double)packed_limbs / p.chunk_bits * ntt_pack_ns(K);
    return points * (transforms * K * ntt_transform_ns(k) + products * ntt_crt_ns(K)) + pack;
}

uint64_t ntt_spectrum_doubles(const ntt_params_t &p) {
    const int k = ntt_padded_log2(p.len_log2);
    return ((uint64_t)2 * p.mod_count << k) +
           ntt_held_modulus_groups(p.mod_count, k) * ntt_convolve_scratch_len(k);
}

uint64_t ntt_product_doubles(uint64_t product_len) {
    ntt_params_t p;
    if (!ntt_choose_params(product_len, &p)) return 0;
    return (uint64_t)(p.mod_count + 1) << ntt_padded_log2(p.len_log2);
}

bool ntt_pair_shares(uint64_t x1n, uint64_t x2n, uint64_t yn, uint64_t max_doubles,
                     ntt_params_t *out) {
    ntt_params_t p1, p2;
    double cost1, cost2;
    if (!whole_plan(x1n, yn, &p1, &cost1) || !whole_plan(x2n, yn, &p2, &cost2)) return false;
    double best = cost1 + cost2;
    // Parameters that hold the longer product hold both. Any moduli count, at lengths up to the
    // longer of the two plans'; the spectrum then saves one transform of the pair.
    const uint64_t xn = x1n > x2n ? x1n : x2n, an = xn > yn ? xn : yn, bn = xn > yn ? yn : xn;
    const int longest = p1.len_log2 > p2.len_log2 ? p1.len_log2 : p2.len_log2;
    bool shares = false;
    for (int K = 3; K <= NTT_MODULUS_COUNT; K++)
        for (int k = NTT_TRANSFORM_LOG2_MIN; k <= longest; k++) {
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
    s->len_log2 = ntt_padded_log2(p.len_log2);
    s->y_len = yn;
    const int k = s->len_log2, first = NTT_MODULUS_COUNT - p.mod_count;
    const uint64_t len = (uint64_t)1 << k, res_len = (uint64_t)p.mod_count * len;
    const int groups = s->groups = ntt_held_modulus_groups(p.mod_count, k);
    const uint64_t scratch_len = ntt_convolve_scratch_len(k);
    // One block for the spectrum and the products' residues and scratch: a block of its own
    // per product would come and go from the system on each, a page fault per page.
    s->y = ntt_alloc_doubles(2 * res_len + groups * scratch_len);
    s->x = s->y + res_len;
    s->scratch = s->x + res_len;
    limbs_to_residues(s->y, len, yp, yn, p.chunk_bits, first, p.mod_count);
    ntt_for_each_modulus(p.mod_count, groups, [&](int j, int g) {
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
    ntt_for_each_modulus(p.mod_count, s.groups, [&](int j, int g) {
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
