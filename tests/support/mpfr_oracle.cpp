#include "mpfr_oracle.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

void oracle_init() {
    static bool done = false;
    if (done) return;
    done = true;
    mpfr_set_emin(mpfr_get_emin_min());
    mpfr_set_emax(mpfr_get_emax_max());
}

void to_mpfr(mpfr_t x, const bigfloat_t *a) {
    oracle_init();
    if (a->limb_count == 0) {
        mpfr_set_prec(x, 64);
        if (a->exponent == EXP_NAN) mpfr_set_nan(x);
        else if (a->exponent == EXP_INF) mpfr_set_inf(x, a->sign ? -1 : 1);
        else mpfr_set_zero(x, a->sign ? -1 : 1);
        return;
    }
    mpfr_set_prec(x, (mpfr_prec_t)(64 * a->limb_count));
    mpz_t z;
    mpz_init(z);
    mant_to_mpz(z, a);
    int t = mpfr_set_z_2exp(x, z, a->exponent - (int64_t)(64 * a->limb_count), MPFR_RNDN);
    if (t != 0) std::fprintf(stderr, "to_mpfr: inexact conversion\n");
    if (a->sign) mpfr_neg(x, x, MPFR_RNDN);
    mpz_clear(z);
}

void from_mpfr(bigfloat_t *r, mpfr_srcptr x) {
    oracle_init();
    if (mpfr_nan_p(x)) { bigfloat_set_nan(r); return; }
    if (mpfr_inf_p(x)) { bigfloat_set_inf(r, mpfr_signbit(x) ? 1 : 0); return; }
    if (mpfr_zero_p(x)) { bigfloat_set_zero(r, mpfr_signbit(x) ? 1 : 0); return; }
    mpz_t z;
    mpz_init(z);
    mpfr_exp_t e2 = mpfr_get_z_2exp(z, x); // x = z * 2^e2
    int sign = mpz_sgn(z) < 0;
    mpz_abs(z, z);
    size_t bits = mpz_sizeinbase(z, 2);
    size_t n = (bits + 63) / 64;
    mpz_mul_2exp(z, z, 64 * n - bits); // top bit of the top limb set
    std::vector<limb_t> limbs;
    mpz_to_limbs(limbs, z, n);
    size_t low = 0;
    while (limbs[low] == 0) low++;
    bigfloat_resize(r, n - low);
    for (size_t i = low; i < n; i++) r->limbs[i - low] = limbs[i];
    r->sign = sign;
    r->exponent = e2 + (int64_t)bits;
    mpz_clear(z);
}

void set_integer(bigfloat_t *r, mpz_srcptr z) {
    size_t bits = mpz_sizeinbase(z, 2);
    Mp x((mpfr_prec_t)std::max<size_t>(bits, 2));
    mpfr_set_z(x, z, MPFR_RNDN);
    from_mpfr(r, x);
}

Big big_from_text(const char *text) {
    oracle_init();
    Mp x(4096);
    mpfr_set_str(x, text, 0, MPFR_RNDN);
    Big b;
    from_mpfr(&b, x);
    return b;
}

mpfr_rnd_t mpfr_mode(uint32_t mode) {
    switch (mode) {
    case RND_Z: return MPFR_RNDZ;
    case RND_D: return MPFR_RNDD;
    case RND_U: return MPFR_RNDU;
    default: return MPFR_RNDN;
    }
}

int mpfr_round_mode(mpfr_t rop, mpfr_srcptr exact, mpfr_prec_t prec, uint32_t mode) {
    oracle_init();
    mpfr_set_prec(rop, prec);
    if (mode == RND_NA) {
        // Nearest, ties away: a tie is exact at prec + 1 bits and inexact at prec bits.
        Mp wide(prec + 1);
        if (mpfr_set(wide, exact, MPFR_RNDN) == 0 && mpfr_set(rop, exact, MPFR_RNDN) != 0) {
            return mpfr_set(rop, exact, mpfr_signbit(exact) ? MPFR_RNDD : MPFR_RNDU);
        }
        return mpfr_set(rop, exact, MPFR_RNDN);
    }
    return mpfr_set(rop, exact, mpfr_mode(mode));
}

bool same_value(const bigfloat_t *a, mpfr_srcptr x) {
    if (a->limb_count == 0) {
        if (a->exponent == EXP_NAN) return mpfr_nan_p(x);
        if (mpfr_nan_p(x) || (mpfr_signbit(x) != 0) != (a->sign != 0)) return false;
        if (a->exponent == EXP_INF) return mpfr_inf_p(x);
        return mpfr_zero_p(x);
    }
    if (!mpfr_number_p(x) || mpfr_zero_p(x)) return false;
    Mp ax;
    to_mpfr(ax, a);
    return mpfr_equal_p(ax, x) != 0;
}

bool is_faithful(const bigfloat_t *a, mpfr_srcptr exact, mpfr_prec_t prec) {
    Mp lo(prec), hi(prec);
    mpfr_set(lo, exact, MPFR_RNDD);
    mpfr_set(hi, exact, MPFR_RNDU);
    return same_value(a, lo) || same_value(a, hi);
}

std::string mpfr_digits(mpfr_srcptr x, int radix, size_t n, int64_t *exp) {
    Mp ax(mpfr_get_prec(x));
    mpfr_abs(ax, x, MPFR_RNDN);
    mpfr_exp_t e = 0;
    // Truncations nest, so the first digit of two truncated digits is the one-digit answer.
    char *s = mpfr_get_str(nullptr, &e, radix, std::max<size_t>(n, 2), ax, MPFR_RNDZ);
    std::string d(s, n);
    mpfr_free_str(s);
    *exp = e;
    for (char &c : d) c = (char)std::tolower((unsigned char)c);
    return d;
}

// ---- The library's rounding ------------------------------------------------------------------

int64_t oracle_emax(uint32_t flags) {
    unsigned k = (flags >> FLAG_EXP_RANGE_SHIFT) & 63;
    if (k > 60) k = 60;
    return (int64_t)1 << (61 - k);
}

int64_t oracle_emin(uint32_t flags) { return 3 - oracle_emax(flags); }

void set_largest(bigfloat_t *r, int sign, uint64_t prec, int64_t emax) {
    Mp y((mpfr_prec_t)prec);
    mpfr_set_ui(y, 1, MPFR_RNDN);
    mpfr_nextbelow(y);
    from_mpfr(r, y);
    r->exponent = emax;
    r->sign = sign;
}

namespace {

// The directions of the model: the library's modes 0..4 and, for the neighbour of RND_F away
// from zero, rounding away.
const uint32_t MODEL_AWAY = 100;

void set_power_of_two(bigfloat_t *r, int sign, int64_t exponent) {
    bigfloat_set_ui(r, 1);
    r->exponent = exponent;
    r->sign = sign;
}


// A value below the smallest subnormal 2^(e_min - prec) (p <= 0 bits left): it or zero,
// always an underflow.
Rounded below_smallest(mpfr_srcptr x, int64_t p, uint64_t prec, int64_t emin, uint32_t mode,
                       bool toward_sign) {
    const int sign = mpfr_signbit(x) ? 1 : 0;
    bool up;
    switch (mode) {
    case RND_N: {
        Mp ax(mpfr_get_prec(x));
        mpfr_abs(ax, x, MPFR_RNDN);
        up = p == 0 && mpfr_cmp_ui_2exp(ax, 1, mpfr_get_exp(x) - 1) != 0; // above the tie
        break;
    }
    case RND_NA: up = p == 0; break;
    case RND_Z: up = false; break;
    default: up = toward_sign; break;
    }
    Rounded out;
    if (up) set_power_of_two(&out.value, sign, emin - (int64_t)prec + 1);
    else bigfloat_set_zero(&out.value, sign);
    out.status = ST_UNDERFLOW | ST_INEXACT;
    return out;
}

// The library's rounding of x * 2^shift in one direction. faithful: the outcome as RND_F
// reports it when it rounds that way (always inexact; an overflow stays finite below PREC_INF).
Rounded model_round(mpfr_srcptr x, int64_t shift, uint64_t prec, uint32_t flags, uint32_t mode,
                    bool faithful) {
    oracle_init();
    const int64_t emax = oracle_emax(flags), emin = 3 - emax;
    const bool subnormal = flags & FLAG_SUBNORMAL;
    const bool exact_prec = prec == (uint64_t)PREC_INF;
    const int sign = mpfr_signbit(x) ? 1 : 0;
    const int64_t e = (int64_t)mpfr_get_exp(x) + shift;
    const bool toward_sign =
        mode == MODEL_AWAY || (mode == RND_D && sign) || (mode == RND_U && !sign);

    // Below e_min with subnormals the unit stays 2^(e_min - prec): p bits are left.
    int64_t p = (int64_t)prec;
    if (subnormal && e < emin) p = (int64_t)prec - (emin - e);
    if (p <= 0) return below_smallest(x, p, prec, emin, mode, toward_sign);

    Mp y(mpfr_get_prec(x));
    int ternary = 0;
    if (exact_prec || p >= (int64_t)mpfr_get_prec(x)) {
        mpfr_set(y, x, MPFR_RNDN); // exact
    } else if (mode == MODEL_AWAY) {
        mpfr_set_prec(y, (mpfr_prec_t)p);
        ternary = mpfr_set(y, x, MPFR_RNDA);
    } else {
        ternary = mpfr_round_mode(y, x, (mpfr_prec_t)p, mode);
    }
    Rounded out;
    const bool inexact = faithful || ternary != 0;
    const int64_t ey = (int64_t)mpfr_get_exp(y) + shift;
    if (ey < emin && !subnormal) {
        bigfloat_set_zero(&out.value, sign);
        out.status = ST_UNDERFLOW | ST_INEXACT;
    } else if (ey > emax) {
        if (exact_prec || (!faithful && ((mode & 3) == 0 || toward_sign)))
            bigfloat_set_inf(&out.value, sign);
        else
            set_largest(&out.value, sign, prec, emax);
        out.status = ST_OVERFLOW | ST_INEXACT;
    } else {
        from_mpfr(&out.value, y);
        out.value->exponent += shift;
        out.status = inexact ? ST_INEXACT | (ey < emin ? ST_UNDERFLOW : 0) : 0;
    }
    return out;
}

std::string got_want(const bigfloat_t *r, int status, const Rounded &want) {
    return "got " + describe(r) + " status " + std::to_string(status) + ", expected " +
           describe(&want.value) + " status " + std::to_string(want.status);
}

// Non-finite or zero exact values: the result is the value itself, status 0.
std::string check_special(const bigfloat_t *r, int status, mpfr_srcptr x) {
    if (!same_value(r, x)) return "got " + describe(r) + ", expected the exact special value";
    if (status != 0) return "status " + std::to_string(status) + " for an exact special value";
    return "";
}

std::string check_faithful(const bigfloat_t *r, int status, mpfr_srcptr x, int64_t shift,
                           uint64_t prec, uint32_t flags, FaithfulStatus faithful) {
    const uint32_t rest = flags & ~RND_MASK;
    const Rounded down = model_round(x, shift, prec, rest, RND_Z, true);
    const Rounded up = model_round(x, shift, prec, rest, MODEL_AWAY, true);
    const Rounded nearest = library_round(x, shift, prec, flags);
    const bool hit_down = same_record(r, &down.value), hit_up = same_record(r, &up.value);
    bool status_ok; // both neighbours may be one record (the largest finite number) apart
    if (faithful == FaithfulStatus::of_nearest)
        status_ok = status == nearest.status;
    else
        status_ok = (hit_down && status == down.status) || (hit_up && status == up.status);
    const bool hit = hit_down || hit_up;
    if (hit && status_ok) return "";
    const int want_status =
        faithful == FaithfulStatus::of_nearest || !hit ? nearest.status
                                                       : (hit_down ? down.status : up.status);
    return std::string(hit ? "" : "not faithful; ") + "got " + describe(r) + " status " +
           std::to_string(status) + ", expected " + describe(&down.value) + " or " +
           describe(&up.value) + " status " + std::to_string(want_status) + " (" +
           flags_text(flags) + ")";
}

} // namespace

Rounded library_round(mpfr_srcptr x, int64_t shift, uint64_t prec, uint32_t flags) {
    const uint32_t mode = flags & RND_MASK;
    if (mode == RND_F) return model_round(x, shift, prec, flags, RND_NA, true);
    return model_round(x, shift, prec, flags, mode, false);
}

std::string check_rounded(const bigfloat_t *r, int status, mpfr_srcptr x, int64_t shift,
                          uint64_t prec, uint32_t flags, FaithfulStatus faithful) {
    const std::string inv = invariant_error(r, prec);
    if (!inv.empty()) return "invariant: " + inv;
    if (!mpfr_regular_p(x)) return check_special(r, status, x);
    if ((flags & RND_MASK) == RND_F)
        return check_faithful(r, status, x, shift, prec, flags, faithful);
    const Rounded want = library_round(x, shift, prec, flags);
    const std::string mpfr_says = mpfr_range_disagreement(want, x, shift, prec, flags);
    if (!mpfr_says.empty()) return "the model and MPFR's range disagree: " + mpfr_says;
    if (same_record(r, &want.value) && status == want.status) return "";
    return got_want(r, status, want) + " (prec " + std::to_string(prec) + ", " +
           flags_text(flags) + ")";
}

// Rounded at prec bits, then mpfr_check_range under e_min / e_max (with subnormals under
// e_min - prec + 1) and mpfr_subnormalize. MPFR's underflow flag is not compared, as MPFR
// raises it for the prec-bit rounding where the library looks at the subnormal one.
std::string mpfr_range_disagreement(const Rounded &model, mpfr_srcptr x, int64_t shift,
                                    uint64_t prec, uint32_t flags) {
    const uint32_t mode = flags & RND_MASK;
    const int64_t emax = oracle_emax(flags), emin = 3 - emax;
    const bool subnormal = (flags & FLAG_SUBNORMAL) != 0;
    const int64_t e = (int64_t)mpfr_get_exp(x) + shift;
    const int64_t range_min = subnormal ? emin - (int64_t)prec + 1 : emin;
    if (mode > RND_U || prec > ((uint64_t)1 << 24) || e <= mpfr_get_emin_min() + 2 ||
        e >= mpfr_get_emax_max() - 2 || range_min <= mpfr_get_emin_min())
        return "";
    const mpfr_rnd_t rnd = mpfr_mode(mode);
    Mp xx(mpfr_get_prec(x)), w((mpfr_prec_t)prec);
    mpfr_mul_2si(xx, x, shift, MPFR_RNDN); // exact
    int t = mpfr_set(w, xx, rnd);
    const mpfr_exp_t old_min = mpfr_get_emin(), old_max = mpfr_get_emax();
    mpfr_set_emax(emax);
    mpfr_set_emin(range_min);
    mpfr_clear_flags();
    t = mpfr_check_range(w, t, rnd);
    if (subnormal) t = mpfr_subnormalize(w, t, rnd);
    const bool overflow = mpfr_overflow_p() != 0, underflow = mpfr_underflow_p() != 0;
    mpfr_set_emin(old_min);
    mpfr_set_emax(old_max);
    Big want;
    if (!subnormal && underflow) bigfloat_set_zero(&want, mpfr_signbit(x) ? 1 : 0);
    else from_mpfr(&want, w);
    std::string what;
    if (!same_record(&model.value, &want))
        what += "value " + describe(&model.value) + ", MPFR's " + describe(&want) + "; ";
    if (((model.status & ST_INEXACT) != 0) != (t != 0)) what += "inexact bit; ";
    if (((model.status & ST_OVERFLOW) != 0) != overflow) what += "overflow bit; ";
    return what;
}

bool faithful_in_range(const bigfloat_t *r, mpfr_unop_t op, const bigfloat_t *a0, int64_t shift,
                       uint64_t prec) {
    const int64_t emax = oracle_emax(RND_N), emin = 3 - emax;
    Mp x, lo((mpfr_prec_t)prec), hi((mpfr_prec_t)prec);
    to_mpfr(x, a0);
    op(lo, x, MPFR_RNDD);
    op(hi, x, MPFR_RNDU);
    for (mpfr_srcptr c : {(mpfr_srcptr)lo, (mpfr_srcptr)hi}) {
        Big v;
        from_mpfr(&v, c);
        if (v->limb_count != 0) {
            const int64_t e = v->exponent + shift;
            if (e > emax) bigfloat_set_inf(&v, v->sign);
            else if (e < emin) bigfloat_set_zero(&v, v->sign);
            else v->exponent = e;
        }
        if (same_record(r, &v)) return true;
    }
    return false;
}

int mpfr_recip(mpfr_ptr rop, mpfr_srcptr x, mpfr_rnd_t rnd) { return mpfr_ui_div(rop, 1, x, rnd); }
