// The number record: creation, copies, small integers, special values, resizing, and the one
// rounding routine through which every result of the library passes.
//
// bigfloat_round takes a normalised mantissa (top bit of its top limb set) in the low limbs of
// the record's array and rounds it in place to a precision under one of six modes, applying
// the exponent range of the flags word: results below e_min become zeros (or keep a reduced
// precision under FLAG_SUBNORMAL), results above e_max become infinities or the largest finite
// number, depending on the mode. The status tells inexactness, underflow and overflow.
#include <cstring>

#include "base/pool.h"
#include "vesk_internal.h"

using namespace vesk;

// Long shifts and copies of a mantissa go to the pool in blocks of at least this many limbs.
static const uint64_t MOVE_BLOCK_LIMBS_MIN = 32768;

static const int64_t MOVE_BLOCKS_MAX = 64;

static int64_t move_blocks(uint64_t n) {
    const uint64_t fit = n / MOVE_BLOCK_LIMBS_MIN, threads = (uint64_t)pool_threads();
    const int64_t blocks = (int64_t)(fit < threads ? fit : threads);
    return blocks < MOVE_BLOCKS_MAX ? blocks : MOVE_BLOCKS_MAX;
}

// m[0 .. n) <<= cnt in place, zeros shifted out: each block shifts alone, and the bits that
// leave a block's top then go into the next one's bottom limb.
static void shift_up_in_place(limb_t *m, uint64_t n, unsigned cnt) {
    const int64_t blocks = move_blocks(n);
    if (blocks <= 1) {
        lshift(m, m, n, cnt);
        return;
    }
    const auto start = [&](int64_t b) { return n * (uint64_t)b / (uint64_t)blocks; };
    limb_t out[MOVE_BLOCKS_MAX];
    parallel_invoke(blocks, [&](int64_t b) {
        out[b] = lshift(m + start(b), m + start(b), start(b + 1) - start(b), cnt);
    });
    for (int64_t b = 0; b + 1 < blocks; b++) m[start(b + 1)] |= out[b];
}

// m[0 .. n) = m[from .. from + n), from > 0: in blocks when the two do not meet.
static void move_down(limb_t *m, uint64_t from, uint64_t n) {
    const int64_t blocks = from >= n ? move_blocks(n) : 1;
    if (blocks <= 1) {
        copy(m, m + from, n);
        return;
    }
    parallel_invoke(blocks, [&](int64_t b) {
        const uint64_t lo = n * (uint64_t)b / (uint64_t)blocks;
        copy(m + lo, m + from + lo, n * (uint64_t)(b + 1) / (uint64_t)blocks - lo);
    });
}

void bigfloat_init(bigfloat_t *r) {
    r->sign = 0;
    r->exponent = EXP_ZERO;
    r->limb_count = 0;
    r->limbs = nullptr;
}

void bigfloat_free(bigfloat_t *r) {
    vesk_dealloc(r->limbs);
    r->limbs = nullptr;
    r->limb_count = 0;
}

void bigfloat_resize(bigfloat_t *r, uint64_t n) {
    if (n == 0) {
        vesk_dealloc(r->limbs);
        r->limbs = nullptr;
    } else {
        if (n > UINT64_MAX / sizeof(limb_t)) vesk_out_of_memory(UINT64_MAX);
        r->limbs = (limb_t *)vesk_realloc(r->limbs, n * sizeof(limb_t));
    }
    r->limb_count = n;
}

void bigfloat_set(bigfloat_t *r, const bigfloat_t *a) {
    if (r == a) return;
    r->sign = a->sign;
    r->exponent = a->exponent;
    if (r->limb_count != a->limb_count) bigfloat_resize(r, a->limb_count);
    if (a->limb_count) std::memcpy(r->limbs, a->limbs, a->limb_count * sizeof(limb_t));
}

void bigfloat_set_ui(bigfloat_t *r, uint64_t v) {
    if (v == 0) {
        set_special(r, 0, EXP_ZERO);
        return;
    }
    r->sign = 0;
    if (r->limb_count != 1) bigfloat_resize(r, 1);
    int z = limb_clz(v);
    r->limbs[0] = v << z;
    r->exponent = 64 - z;
}

void bigfloat_set_zero(bigfloat_t *r, int sign) { set_special(r, sign, EXP_ZERO); }
void bigfloat_set_inf(bigfloat_t *r, int sign) { set_special(r, sign, EXP_INF); }
void bigfloat_set_nan(bigfloat_t *r) { set_special(r, 0, EXP_NAN); }

// The largest finite number of precision prec: ceil(prec / 64) limbs of ones, the low
// (-prec mod 64) bits of limb 0 clear, exponent e_max.
static void set_largest_finite(bigfloat_t *r, int64_t prec, int sign, int64_t emax) {
    uint64_t limbs = ((uint64_t)prec + 63) / 64;
    if (r->limb_count != limbs) bigfloat_resize(r, limbs);
    for (uint64_t i = 0; i < limbs; i++) r->limbs[i] = ~(limb_t)0;
    unsigned low = (unsigned)((64 - prec % 64) % 64);
    r->limbs[0] &= ~(limb_t)0 << low;
    r->exponent = emax;
    r->sign = sign;
}

// Add one unit at bit lambda of the n-limb mantissa; a carry out of the top limb renormalises.
static void add_unit(bigfloat_t *r, uint64_t n, int64_t lambda) {
    limb_t *m = r->limbs + (uint64_t)lambda / 64;
    const uint64_t len = n - (uint64_t)lambda / 64;
    if (!add_1(m, m, len, (limb_t)1 << (lambda % 64))) return;
    // The kept bits were all ones: they are now zero, and the value is 2^exponent.
    rshift(m, m, len, 1);
    m[len - 1] |= (limb_t)1 << 63;
    r->exponent++;
}

// Clear the bits below lambda, drop low zero limbs, move the kept limbs to the bottom and fit
// the array to them.
static void trim_to(bigfloat_t *r, uint64_t n, int64_t lambda) {
    limb_t *m = r->limbs;
    uint64_t low;
    if (lambda < 0) {
        low = 0;
    } else {
        low = (uint64_t)lambda / 64;
        m[low] &= ~(limb_t)0 << (lambda % 64);
    }
    while (m[low] == 0) low++; // stops at the top limb at the latest
    uint64_t kept = n - low;
    if (low) move_down(m, low, kept);
    if (r->limb_count != kept) bigfloat_resize(r, kept);
}

// bigfloat_round once the flags are known to be valid.
static int round_in_place(bigfloat_t *r, int64_t prec, uint32_t flags, uint64_t n) {
    const int64_t emax = flags_emax(flags), emin = 3 - emax;
    const unsigned mode = flags & RND_MASK;
    const int s = r->sign;
    const limb_t *m = r->limbs;
    const int64_t total = (int64_t)(64 * n);

    int64_t p = prec;
    if (r->exponent < emin && (flags & FLAG_SUBNORMAL)) p = prec - (emin - r->exponent);
    const int64_t lambda = total - p;
    const bool round_inside = p >= 0 && p < total;
    const bool toward_sign = (mode == RND_D && s == 1) || (mode == RND_U && s == 0);

    bool add = false, inexact;
    if (mode == RND_F) {
        add = round_inside && bit_at(m, n, lambda - 1);
        inexact = true;
    } else {
        const int sticky = p < 0 ? 1 : any_below(m, n, lambda - 1);
        if (round_inside) {
            const int round_bit = bit_at(m, n, lambda - 1);
            inexact = round_bit || sticky;
            switch (mode) {
            case RND_N: add = round_bit && (sticky || bit_at(m, n, lambda)); break;
            case RND_Z: add = false; break;
            case RND_NA: add = round_bit; break;
            default: add = inexact && toward_sign; break;
            }
        } else {
            inexact = sticky;
            add = sticky && toward_sign;
        }
    }
    int status = inexact ? ST_INEXACT : 0;

    if (p <= 0) {
        if (add) {
            if (r->limb_count != 1) bigfloat_resize(r, 1);
            r->limbs[0] = (limb_t)1 << 63;
            r->exponent += 1 - p;
        } else {
            set_special(r, s, EXP_ZERO);
        }
        return ST_UNDERFLOW | ST_INEXACT;
    }
    if (add) add_unit(r, n, lambda);

    if (r->exponent < emin) {
        if (!(flags & FLAG_SUBNORMAL)) {
            set_special(r, s, EXP_ZERO);
            return ST_UNDERFLOW | ST_INEXACT;
        }
        if (status & ST_INEXACT) status |= ST_UNDERFLOW;
    }
    if (r->exponent > emax) {
        if ((mode & 3) == 0 || prec == PREC_INF || toward_sign)
            set_special(r, s, EXP_INF);
        else
            set_largest_finite(r, prec, s, emax);
        return ST_OVERFLOW | ST_INEXACT;
    }
    trim_to(r, n, lambda);
    return status;
}

int bigfloat_round(bigfloat_t *r, int64_t prec, uint32_t flags, uint64_t n) {
    if (__builtin_expect((flags & RND_MASK) > RND_F, 0)) {
        vesk_check_flags("bigfloat_round", flags);
        vesk_check_failed_at("vesk_check_flags stops for this mode", __FILE__, __LINE__);
    }
    return round_in_place(r, prec, flags, n);
}

int bigfloat_round_raw(bigfloat_t *r, uint64_t prec, uint32_t flags) {
    vesk_check_prec_flags("bigfloat_round_raw", prec, flags);
    if (r->limb_count == 0) {
        r->exponent = EXP_ZERO;
        return 0;
    }
    uint64_t n = r->limb_count;
    while (n > 0 && r->limbs[n - 1] == 0) n--;
    if (n == 0) {
        set_special(r, r->sign, EXP_ZERO);
        return 0;
    }
    r->exponent -= (int64_t)(64 * (r->limb_count - n));
    int z = limb_clz(r->limbs[n - 1]);
    if (z > 0) {
        shift_up_in_place(r->limbs, n, (unsigned)z); // shifts out zeros only
        r->exponent -= z;
    }
    return round_in_place(r, (int64_t)prec, flags, n);
}

int bigfloat_trunc(bigfloat_t *r) {
    if (r->limb_count == 0) return 0;
    const int64_t e = r->exponent;
    if (e <= 0) return round_in_place(r, e, RND_Z, r->limb_count) & ~ST_UNDERFLOW;
    return round_in_place(r, e < PREC_INF ? e : PREC_INF, RND_Z, r->limb_count);
}

// x is the p-bit number nearest to v, and v is x (side 0) or lies between x and a p-bit
// neighbour of x, on the side of the sign of side. The first p bits of the result are then those
// of v truncated, and a bit below them is set exactly when v is not x: rounded at any precision
// below p, subnormal ones included, it gives v's result and status in every mode. For side != 0
// x gets room for p + 64 more bits, and one unit is added (v above x) or taken away (v below x)
// at the lowest of them. The exponent field stays; the mantissa may lose its top bit (x a power
// of two, v below it), so the record is raw, for bigfloat_round_raw.
void vesk::place_beside(bigfloat_t *x, int side, uint64_t p) {
    if (side == 0) return;
    const uint64_t n = x->limb_count;
    const uint64_t len = (p + 63) / 64 + 2; // more than n: x has at most ceil(p / 64) limbs
    VESK_CHECK(n < len);
    bigfloat_resize(x, len);
    limb_t *m = x->limbs;
    for (uint64_t i = n; i-- > 0;) m[len - n + i] = m[i];
    for (uint64_t i = 0; i < len - n; i++) m[i] = 0;
    if (side > 0) {
        m[0] = 1;
        return;
    }
    uint64_t i = 0;
    while (m[i] == 0) m[i++] = ~(limb_t)0; // the borrow runs up to x's lowest limb
    m[i] -= 1;
}
