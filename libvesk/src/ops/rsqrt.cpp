// Reciprocal square root: r = 1/sqrt(a) within one unit in the last place of prec bits, for
// any a, by Newton's iteration x + x (1 - a x^2) / 2 on precisions that double from an 8-bit
// table. Every step rounds faithfully, so the operation takes no rounding mode and reports no
// status. The recursion runs on a's mantissa at exponent 0 or 1 (a's parity), so that no
// intermediate leaves the exponent range whatever a's exponent; r may be a. A step's a r^2
// lies next to 1, so its long product is a wrapped one of the unknown part (div.cpp).
#include "vesk_internal.h"

using namespace vesk;

// Entry i - 64 is round(2048 / sqrt(i)) mod 256 for the top eight bits i of a mantissa in
// [1/4, 1): the 8-bit fraction nearest to 1 / (2 sqrt(i / 256)). Only i = 64 gives 256,
// stored as 0.
const uint8_t vesk::rsqrt_table[192] = {
    0,   254, 252, 250, 248, 247, 245, 243, 241, 240, 238, 236, 235, 233, 232, 230, // 64..79
    229, 228, 226, 225, 223, 222, 221, 220, 218, 217, 216, 215, 214, 212, 211, 210, // 80..95
    209, 208, 207, 206, 205, 204, 203, 202, 201, 200, 199, 198, 197, 196, 195, 194, // 96..111
    194, 193, 192, 191, 190, 189, 189, 188, 187, 186, 185, 185, 184, 183, 182, 182, // 112..127
    181, 180, 180, 179, 178, 178, 177, 176, 176, 175, 174, 174, 173, 172, 172, 171, // 128..143
    171, 170, 169, 169, 168, 168, 167, 167, 166, 166, 165, 164, 164, 163, 163, 162, // 144..159
    162, 161, 161, 160, 160, 159, 159, 158, 158, 158, 157, 157, 156, 156, 155, 155, // 160..175
    154, 154, 154, 153, 153, 152, 152, 151, 151, 151, 150, 150, 149, 149, 149, 148, // 176..191
    148, 147, 147, 147, 146, 146, 146, 145, 145, 144, 144, 144, 143, 143, 143, 142, // 192..207
    142, 142, 141, 141, 141, 140, 140, 140, 139, 139, 139, 138, 138, 138, 137, 137, // 208..223
    137, 137, 136, 136, 136, 135, 135, 135, 134, 134, 134, 134, 133, 133, 133, 132, // 224..239
    132, 132, 132, 131, 131, 131, 131, 130, 130, 130, 130, 129, 129, 129, 129, 128, // 240..255
};

// The table's value for a, truncated to prec (1..7) bits, without rounding.
static void rsqrt_start(bigfloat_t *r, const bigfloat_t *a, uint64_t prec) {
    int64_t e = a->exponent;
    limb_t u = a->limbs[a->limb_count - 1];
    if (e & 1) { // an even exponent halves exactly; the mantissa moves into [1/4, 1/2)
        u >>= 1;
        e += 1;
    }
    const unsigned c = rsqrt_table[(u >> 56) - 64];
    limb_t mant = (limb_t)c << 56;
    int64_t exponent = 1 - e / 2;
    if (c == 0) { // 256/256
        mant = (limb_t)1 << 63;
        exponent = 2 - e / 2;
    }
    if (r->limb_count != 1) bigfloat_resize(r, 1);
    r->limbs[0] = mant & (~(limb_t)0 << (64 - (prec ? prec : 1)));
    r->exponent = exponent;
    r->sign = 0;
}

// t = a r^2 as the faithful products (r r, then times a) at wp bits give it, for an r
// faithful at rp bits: |a r^2 - 1| < 2^(3 - rp). With a of one limb, a r^2 is formed next to 1
// and divided by a, half the square's transform; a longer a has t a formed next to 1, the
// rounding of r^2 adding below 2^(2 - wp).
static void root_residual(bigfloat_t *t, const bigfloat_t *r, const bigfloat_t *a, uint64_t wp,
                          uint64_t rp) {
    if (a->limb_count == 1) {
        if (!near_power_product(t, r, r, a->limbs[0], a->exponent, wp, rp - 3))
            bigfloat_mul(t, r, r, wp, RND_F);
        bigfloat_mul(t, t, a, wp, RND_F);
        return;
    }
    bigfloat_mul(t, r, r, wp, RND_F);
    bigfloat_t u;
    bigfloat_init(&u);
    if (near_power_product(&u, t, a, 1, 0, wp, rp - 4)) {
        vesk_dealloc(t->limbs);
        *t = u;
        return;
    }
    bigfloat_free(&u);
    bigfloat_mul(t, t, a, wp, RND_F);
}

void vesk::rsqrt_newton(bigfloat_t *r, const bigfloat_t *a, uint64_t prec) {
    if (prec <= RSQRT_BASE_PREC) {
        rsqrt_start(r, a, prec);
        return;
    }
    rsqrt_newton(r, a, prec / 2 + 2);
    const uint64_t wp = prec + 3;
    bigfloat_t t;
    bigfloat_init(&t);
    root_residual(&t, r, a, wp, prec / 2 + 2);
    newton_update(r, &t, wp, prec, 1);
    bigfloat_free(&t);
}

// 1/sqrt(a) for a finite positive a into an r distinct from a. a = m 2^(e0 + 2h) with e0 the
// parity of its exponent: the recursion takes m 2^e0, whose root is in (1/sqrt(2), sqrt(2)], and
// the result gets 2^-h. Every level rounds the same mantissas as on a itself, so a result
// that the range never touched is the same to the bit; one outside the range becomes zero or
// infinity.
static void rsqrt_finite(bigfloat_t *r, const bigfloat_t *a, uint64_t prec) {
    const int64_t e0 = a->exponent & 1;
    const int64_t h = (a->exponent - e0) / 2;
    bigfloat_t a0 = borrowed_at(a, e0);
    rsqrt_newton(r, &a0, prec);
    r->exponent -= h;
    if (r->exponent > flags_emax(RND_N) || r->exponent < flags_emin(RND_N))
        bigfloat_round(r, (int64_t)prec, RND_N, r->limb_count);
}

void bigfloat_rsqrt(bigfloat_t *r, const bigfloat_t *a, uint64_t prec) {
    vesk_check_finite_prec("bigfloat_rsqrt", prec);
    if (a->exponent == EXP_NAN || (a->sign && a->exponent != EXP_ZERO)) {
        set_special(r, 0, EXP_NAN); // negative numbers and -infinity as well
    } else if (a->exponent == EXP_ZERO) {
        set_special(r, 0, EXP_INF);
    } else if (a->exponent == EXP_INF) {
        set_special(r, 0, EXP_ZERO);
    } else if (r != a) {
        rsqrt_finite(r, a, prec);
    } else {
        bigfloat_t t; // every Newton level reads a's limbs
        bigfloat_init(&t);
        rsqrt_finite(&t, a, prec);
        vesk_dealloc(r->limbs);
        *r = t;
    }
}
