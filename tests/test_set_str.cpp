// Reading numbers from text against MPFR's correctly rounded mpfr_strtofr: random texts in
// every radix and mode (every exponent form, leading and trailing zeros, points anywhere,
// either letter case), bit for bit with the inexact status from MPFR's ternary value, and under
// narrow ranges and subnormals against the rounding model of the division tests; round trips
// through bigfloat_to_text; texts exactly at, and a hair above or below, a midpoint of two
// prec-bit numbers (decimal and other even radices, up to 10^5 digits); long texts of 10^5
// digits; exponents at and beyond the ends of the range and of int64_t; PREC_INF in the
// power-of-two radices; special values; the table of texts that are not numbers, which leave
// the record unchanged; the argument checks.
//
// MPFR's syntax differs: it skips leading white space, takes "0x" and "0b" prefixes, reads
// "@inf@" and "@nan@" (and "inf", "nan" only up to radix 16, "inf" being digits in radix 36),
// and has "p" exponents only in radices 2 and 16. The texts given to it here are translated
// where that matters (radix 4 and 8 "p" texts become radix 2 ones).
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstring>

#include "div_check.h"
#include "oracle.h"
#include "vesk_internal.h"

namespace {

const char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";

bool binary_radix(int radix) { return (radix & (radix - 1)) == 0; }

// The text in MPFR's syntax and the base to read it in.
struct MpfrText {
    std::string text;
    int base;
};

MpfrText mpfr_syntax(const std::string &text, int radix) {
    const size_t p = text.find_first_of("pP");
    if ((radix != 4 && radix != 8) || p == std::string::npos) return {text, radix};
    // Every radix-4 or radix-8 digit becomes 2 or 3 binary digits; the point stays in place.
    const int b = radix == 4 ? 2 : 3;
    std::string out;
    for (size_t i = 0; i < p; i++) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            out += c;
            continue;
        }
        for (int k = b - 1; k >= 0; k--) out += (char)('0' + (((c - '0') >> k) & 1));
    }
    return {out + text.substr(p), 2};
}

// The value of text rounded toward zero at prec + 64 bits with one more bit set below when that
// was inexact: it rounds like the text's value at prec bits in every mode. False for a zero.
bool sticky_value(mpfr_t q, const std::string &text, int radix, mpfr_prec_t prec) {
    oracle_init();
    const MpfrText m = mpfr_syntax(text, radix);
    Mp t(prec + 64);
    char *end = nullptr;
    const int inexact = mpfr_strtofr(t, m.text.c_str(), &end, m.base, MPFR_RNDZ);
    EXPECT_EQ(*end, '\0') << "MPFR stopped at \"" << end << "\" of " << m.text;
    mpfr_set_prec(q, prec + 65);
    mpfr_set(q, t, MPFR_RNDN);
    if (mpfr_zero_p(q)) return false;
    if (inexact) {
        if (mpfr_sgn(q) > 0)
            mpfr_nextabove(q);
        else
            mpfr_nextbelow(q);
    }
    return true;
}

std::string text_case(const std::string &text, int radix, uint64_t prec, uint32_t flags) {
    std::string shown =
        text.size() > 300 ? text.substr(0, 140) + "..." + text.substr(text.size() - 140) : text;
    return "text \"" + shown + "\" (" + std::to_string(text.size()) + " characters) radix " +
           std::to_string(radix) + " prec " + std::to_string(prec) + " " + flags_text(flags);
}

// mpfr_strtofr in the library's mode 0-4 at prec bits (ties away: the value exact at prec + 1
// bits and not at prec); the ternary value.
int mpfr_read_mode(mpfr_t rop, const MpfrText &m, mpfr_prec_t prec, uint32_t mode) {
    mpfr_set_prec(rop, prec);
    if (mode == RND_NA) {
        Mp wide(prec + 1);
        if (mpfr_strtofr(wide, m.text.c_str(), nullptr, m.base, MPFR_RNDN) == 0 &&
            mpfr_strtofr(rop, m.text.c_str(), nullptr, m.base, MPFR_RNDN) != 0)
            return mpfr_strtofr(rop, m.text.c_str(), nullptr, m.base, MPFR_RNDA);
        return mpfr_strtofr(rop, m.text.c_str(), nullptr, m.base, MPFR_RNDN);
    }
    return mpfr_strtofr(rop, m.text.c_str(), nullptr, m.base, mpfr_mode(mode));
}

// bigfloat_set_str of a finite text under flags: in modes 0-4 the value and status of
// bigfloat_round on the exact value, and in the default range (where MPFR's result lies in it)
// mpfr_strtofr's value and ternary value directly; under RND_F a neighbour with the model's
// status; the record invariants always.
testing::AssertionResult set_str_matches(const std::string &text, int radix, uint64_t prec,
                                         uint32_t flags) {
    oracle_init(); // MPFR's widest exponent range before its first use
    Big r(12345);
    const int status = bigfloat_set_str(&r, text.c_str(), radix, prec, flags);
    if (status < 0)
        return testing::AssertionFailure() << "rejected: " << text_case(text, radix, prec, flags);
    const std::string inv = invariant_error(&r, prec);
    if (!inv.empty())
        return testing::AssertionFailure() << inv << "\n" << text_case(text, radix, prec, flags);
    const uint32_t mode = flags & RND_MASK;
    const MpfrText m = mpfr_syntax(text, radix);
    if ((flags & ~RND_MASK) == 0 && mode != RND_F) {
        Mp want;
        const int ternary = mpfr_read_mode(want, m, (mpfr_prec_t)prec, mode);
        const bool in_range =
            mpfr_zero_p(want) || (mpfr_number_p(want) && mpfr_get_exp(want) <= flags_emax(0) &&
                                  mpfr_get_exp(want) >= flags_emin(0));
        if (in_range) {
            Big w;
            from_mpfr(&w, want);
            const int want_status = ternary != 0 ? ST_INEXACT : 0;
            if (!same_record(&r, &w) || status != want_status)
                return testing::AssertionFailure()
                       << "against mpfr_strtofr: got " << describe(&r) << " status " << status
                       << "\nwant " << describe(&w) << " status " << want_status << "\n"
                       << text_case(text, radix, prec, flags);
        }
    }
    Mp q;
    Rounded want;
    if (!sticky_value(q, text, radix, (mpfr_prec_t)prec)) {
        bigfloat_set_zero(&want.value, text[0] == '-');
    } else {
        want = library_round(q, 0, prec, flags);
        const std::string mpfr_says = mpfr_range_disagreement(want, q, 0, prec, flags);
        if (!mpfr_says.empty())
            return testing::AssertionFailure()
                   << "oracle and MPFR's range disagree: " << mpfr_says << "\n"
                   << text_case(text, radix, prec, flags);
        if (mode == RND_F) {
            const std::string wrong = check_rounded(&r, status, q, 0, prec, flags,
                                                    FaithfulStatus::of_nearest);
            if (wrong.empty()) return testing::AssertionSuccess();
            return testing::AssertionFailure() << wrong << "\n" << text_case(text, radix, prec, flags);
        }
    }
    if (same_record(&r, &want.value) && status == want.status) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "got " << describe(&r) << " status " << status << "\nwant " << describe(&want.value)
           << " status " << want.status << "\n"
           << text_case(text, radix, prec, flags);
}

testing::AssertionResult all_modes_match(const std::string &text, int radix, uint64_t prec,
                                         uint32_t rest = 0) {
    for (uint32_t mode : ALL_MODES) {
        testing::AssertionResult ok = set_str_matches(text, radix, prec, mode | rest);
        if (!ok) return ok;
    }
    return testing::AssertionSuccess();
}

char digit_char(std::mt19937_64 &rng, unsigned v) {
    const char c = DIGITS[v];
    return c >= 'a' && rng() % 2 ? (char)(c - 'a' + 'A') : c;
}

// Random digits: uniform, or runs of zeros and of the top digit (texts beside a power of the
// radix or a boundary).
std::string random_digits(std::mt19937_64 &rng, int radix, size_t n) {
    std::string s;
    const int pattern = (int)(rng() % 4);
    for (size_t i = 0; i < n; i++) {
        unsigned v;
        if (pattern == 0 || i == 0)
            v = (unsigned)(rng() % (unsigned)radix);
        else if (pattern == 1)
            v = rng() % 8 ? 0 : (unsigned)(rng() % (unsigned)radix);
        else if (pattern == 2)
            v = rng() % 8 ? (unsigned)radix - 1 : (unsigned)(rng() % (unsigned)radix);
        else
            v = (unsigned)((i / (1 + rng() % 3)) % 2 ? radix - 1 : 0);
        s += digit_char(rng, v);
    }
    return s;
}

// A random finite text: sign, digits with leading or trailing zeros and a point anywhere, and an
// exponent of any form the radix allows, small, large, or aimed at the range ends of flags.
std::string random_text(std::mt19937_64 &rng, int radix, size_t max_digits, uint32_t flags = 0) {
    std::string s;
    switch (rng() % 3) {
    case 0: s += '-'; break;
    case 1: s += '+'; break;
    default: break;
    }
    std::string d = random_digits(rng, radix, 1 + rng() % max_digits);
    if (rng() % 4 == 0) d = std::string(1 + rng() % 5, '0') + d;
    if (rng() % 4 == 0) d += std::string(1 + rng() % 5, '0');
    size_t int_digits = d.size();
    if (rng() % 3 != 0) {
        int_digits = rng() % (d.size() + 1);
        d.insert(int_digits, ".");
    }
    s += d;
    std::vector<std::string> markers = {"@"};
    if (radix <= 10) markers.insert(markers.end(), {"e", "E"});
    const bool p_ok = radix == 2 || radix == 4 || radix == 8 || radix == 16;
    if (p_ok) markers.insert(markers.end(), {"p", "P"});
    if (rng() % 4 == 0) return s;
    const std::string marker = markers[rng() % markers.size()];
    const bool binary = marker == "p" || marker == "P";
    const double per = binary ? 1.0 : std::log2((double)radix);
    const int64_t emax = flags_emax(flags);
    int64_t x;
    switch (rng() % 5) {
    case 0: x = (int64_t)(rng() % 81) - 40; break;
    case 1: x = (int64_t)(rng() % 10001) - 5000; break;
    case 2: { // anywhere within 1.2 times the default range, inside MPFR's
        const int64_t lim = (int64_t)(1.2 * std::ldexp(1.0, 61) / per);
        x = (int64_t)(rng() % (2 * (uint64_t)lim + 1)) - lim;
        break;
    }
    default: { // within a few digits of either end of the range of flags
        const double digits_before = (double)int_digits;
        const double target = rng() % 2 ? (double)emax : (double)(3 - emax) - (double)(rng() % 80);
        x = (int64_t)std::llround(target / per -
                                  digits_before * (binary ? std::log2((double)radix) : 1.0)) +
            (int64_t)(rng() % 7) - 3;
        break;
    }
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRId64, x);
    if (x >= 0 && rng() % 3 == 0)
        s += marker + "+" + buf;
    else
        s += marker + buf;
    return s;
}

// ---- Random texts --------------------------------------------------------------------------

TEST(SetStr, RandomTextsEveryRadixAndMode) {
    SEEDED_RNG(rng, 51);
    const uint64_t precs[] = {1, 2, 5, 24, 53, 64, 65, 113, 128, 200, 700, 2000};
    for (int radix = 2; radix <= 36; radix++) {
        for (uint64_t prec : precs) {
            const int reps = prec > 500 ? 6 : 14;
            for (int rep = 0; rep < reps; rep++) {
                const size_t max_digits = rep % 3 == 0 ? 8 : (size_t)(prec / 2 + 40);
                const std::string text = random_text(rng, radix, max_digits);
                ASSERT_TRUE(all_modes_match(text, radix, prec)) << "rep " << rep;
            }
        }
    }
}

// The same under narrow ranges and FLAG_SUBNORMAL, exponents aimed at the range's ends.
TEST(SetStr, RandomTextsUnderRangesAndSubnormals) {
    SEEDED_RNG(rng, 52);
    for (int rep = 0; rep < 1500; rep++) {
        const uint32_t flags = random_range_flags(rng, 0);
        const int radix = 2 + (int)(rng() % 35);
        const uint64_t prec = 1 + rng() % 300;
        const std::string text = random_text(rng, radix, 1 + rng() % 60, flags);
        for (uint32_t mode : ALL_MODES)
            ASSERT_TRUE(set_str_matches(text, radix, prec, mode | flags)) << "rep " << rep;
    }
}

// Small texts with known values, the forms bigfloat_to_text writes among them.
TEST(SetStr, KnownValues) {
    struct Case {
        const char *text;
        int radix;
        double want;
        int status; // at 53 bits, to nearest
    };
    const Case cases[] = {
        {"0.1", 10, 0.1, ST_INEXACT},
        {"1.5e3", 10, 1500, 0},
        {"1.00e6", 10, 1e6, 0},
        {"-2.25", 10, -2.25, 0},
        {"+.5", 10, 0.5, 0},
        {"5.", 10, 5, 0},
        {"0.000976", 10, 0.000976, ST_INEXACT},
        {"1E-3", 10, 0.001, ST_INEXACT},
        {"4.00p-32", 16, 0x4p-32, 0},
        {"1.8P3", 16, 12, 0},
        {"ff", 16, 255, 0},
        {"FF.8", 16, 255.5, 0},
        {"1e3", 16, 0x1e3, 0},
        {"1@3", 16, 4096, 0},
        {"1.1p3", 8, 9, 0},
        {"1.1e3", 8, 576, 0},
        {"11.01p-2", 2, 0.8125, 0},
        {"11.01e2", 2, 13, 0},
        {"1.1p3", 4, 10, 0},
        {"z.z@1", 36, 36 * 35 + 35, 0},
        {"10@-1", 36, 1, 0},
        {"-0.12@2", 3, -5, 0},
        {"1p1", 32, 32 * 32 + 25 * 32 + 1, 0}, // "p" is a digit in radix 32
        {"infx", 36, ((18.0 * 36 + 23) * 36 + 15) * 36 + 33, 0},
        {"0.3333333333333333333333333333333333", 10, 1.0 / 3, ST_INEXACT},
    };
    for (const Case &c : cases) {
        Big r;
        EXPECT_EQ(bigfloat_set_str(&r, c.text, c.radix, 53, RND_N), c.status) << c.text;
        Mp want(53);
        mpfr_set_d(want, c.want, MPFR_RNDN);
        EXPECT_TRUE(same_value(&r, want)) << c.text << " radix " << c.radix << ": " << describe(&r);
    }
}

TEST(SetStr, SpecialValuesAndZeros) {
    struct Case {
        const char *text;
        int radix;
        int64_t exponent;
        int sign;
    };
    const Case cases[] = {
        {"inf", 10, EXP_INF, 0},        {"Inf", 10, EXP_INF, 0},
        {"-Inf", 16, EXP_INF, 1},       {"+INF", 2, EXP_INF, 0},
        {"iNf", 36, EXP_INF, 0},        {"-inf", 36, EXP_INF, 1},
        {"NaN", 10, EXP_NAN, 0},        {"nan", 36, EXP_NAN, 0},
        {"-NAN", 7, EXP_NAN, 0},        {"+nan", 24, EXP_NAN, 0},
        {"0", 10, EXP_ZERO, 0},         {"-0", 10, EXP_ZERO, 1},
        {"+0.000", 3, EXP_ZERO, 0},     {"-0.0p-5", 16, EXP_ZERO, 1},
        {"000e99999", 10, EXP_ZERO, 0}, {"-.0@-9223372036854775808", 36, EXP_ZERO, 1},
        {"0.", 2, EXP_ZERO, 0},         {"-0e9223372036854775807", 10, EXP_ZERO, 1},
    };
    for (const Case &c : cases)
        for (uint32_t mode : ALL_MODES)
            for (uint32_t rest : {0u, FLAG_SUBNORMAL | FLAG_EXP_RANGE(60)}) {
                Big r(99);
                EXPECT_EQ(bigfloat_set_str(&r, c.text, c.radix, 64, mode | rest), 0) << c.text;
                EXPECT_EQ(r->exponent, c.exponent) << c.text;
                EXPECT_EQ(r->sign, c.sign) << c.text;
                EXPECT_EQ(r->limb_count, 0u) << c.text;
                EXPECT_EQ(r->limbs, nullptr) << c.text;
            }
}

// ---- Round trips ---------------------------------------------------------------------------

// bigfloat_to_text of a record read back: with enough digits to the nearest it is the record
// again in every radix (truncation moved it by less than a quarter of a unit), and in a radix
// 2^b with all its digits it is exact in every mode. Exponents across the whole range.
TEST(SetStr, RoundTripsThroughToText) {
    SEEDED_RNG(rng, 53);
    for (int rep = 0; rep < 3000; rep++) {
        const int radix = 2 + (int)(rng() % 35);
        const size_t limbs = 1 + rng() % (rep % 10 == 0 ? 40 : 4);
        const uint64_t prec = 64 * limbs;
        Big x;
        int64_t e;
        switch (rng() % 4) {
        case 0: e = flags_emax(0) - (int64_t)(rng() % 10); break;
        case 1: e = flags_emin(0) + (int64_t)(rng() % 10); break;
        case 2: e = (int64_t)(rng() % 201) - 100; break;
        default: e = random_exponent(rng, 0); break;
        }
        random_record(&x, rng, limbs, e, (Pattern)(rng() % (int)Pattern::Count));
        const double log2r = std::log2((double)radix);
        const uint64_t n = binary_radix(radix) ? prec / (uint64_t)log2r + 2
                                               : (uint64_t)std::ceil((prec + 2) / log2r) + 2;
        char *s = nullptr;
        bigfloat_to_text(&s, &x, radix, n);
        const std::string text = s;
        bigfloat_release(s);
        for (uint32_t mode : binary_radix(radix)
                                 ? std::vector<uint32_t>(std::begin(ALL_MODES), std::end(ALL_MODES))
                                 : std::vector<uint32_t>{RND_N, RND_NA, RND_F}) {
            Big r;
            const int status = bigfloat_set_str(&r, text.c_str(), radix, prec, mode);
            if (binary_radix(radix) && mode != RND_F) {
                ASSERT_EQ(status, 0) << text;
            }
            ASSERT_TRUE(same_record(&r, &x)) << describe(&r) << "\nwant " << describe(&x) << "\n"
                                             << text_case(text, radix, prec, mode);
        }
        if (rep % 10 == 0) {
            ASSERT_TRUE(all_modes_match(text, radix, 1 + rng() % prec));
        }
    }
    for (const char *t : {"Inf", "-Inf", "NaN"}) {
        Big x;
        bigfloat_set_str(&x, t, 10, 64, RND_N);
        char *s = nullptr;
        bigfloat_to_text(&s, &x, 10, 5);
        EXPECT_STREQ(s, t);
        bigfloat_release(s);
    }
}

// ---- Near ties -----------------------------------------------------------------------------

// The digits of z in the radix with the point `point` digits from the right (zeros padded), or
// all digits and an exponent of -point.
std::string place_point(const std::string &digits, int64_t point, int radix, bool exponent_form) {
    if (point == 0) return digits;
    if (exponent_form) return digits + (radix <= 10 ? "e-" : "@-") + std::to_string(point);
    std::string d = digits;
    if ((int64_t)d.size() <= point)
        d = std::string((size_t)(point - (int64_t)d.size() + 1), '0') + d;
    d.insert(d.size() - (size_t)point, ".");
    return d;
}

// x a random prec-bit number at an exponent around shift; the midpoint x + u/2 printed exactly
// in an even radix, as itself, and moved by one unit of its last digit or of a digit far below
// it. The value, and the side of the tie, must come out right in every mode.
void check_near_ties(std::mt19937_64 &rng, int radix, uint64_t prec, int64_t shift) {
    mpz_t M, T, P;
    mpz_inits(M, T, P, nullptr);
    std::vector<limb_t> w((prec + 63) / 64);
    for (auto &x : w) x = rng();
    mpz_import(M, w.size(), -1, sizeof(limb_t), 0, 0, w.data());
    mpz_fdiv_r_2exp(M, M, prec);
    mpz_setbit(M, prec - 1);
    // midpoint = (2 M + 1) 2^j
    const int64_t j = shift - (int64_t)prec;
    mpz_mul_2exp(M, M, 1);
    mpz_add_ui(M, M, 1);
    int64_t point = 0;
    if (j >= 0) {
        mpz_mul_2exp(T, M, (mp_bitcnt_t)j);
    } else { // (2M + 1) 2^j = (2M + 1) (radix / 2)^-j / radix^-j
        mpz_ui_pow_ui(P, (unsigned long)(radix / 2), (unsigned long)-j);
        mpz_mul(T, M, P);
        point = -j;
    }
    const std::string sign = rng() % 2 ? "-" : "";
    struct Variant {
        const char *what;
        int64_t more; // digits appended: T radix^more
        int delta;    // then plus this
    };
    const Variant variants[] = {
        {"tie", 0, 0},        {"last digit up", 0, 1}, {"last digit down", 0, -1},
        {"far above", 25, 1}, {"far below", 25, -1},   {"just above", 1, 1}};
    for (const Variant &v : variants) {
        mpz_ui_pow_ui(P, (unsigned long)radix, (unsigned long)v.more);
        mpz_mul(P, P, T);
        if (v.delta > 0) mpz_add_ui(P, P, 1);
        if (v.delta < 0) mpz_sub_ui(P, P, 1);
        char *s = mpz_get_str(nullptr, radix, P);
        const std::string text = sign + place_point(s, point + v.more, radix, rng() % 2 == 0);
        free(s);
        SCOPED_TRACE(v.what);
        ASSERT_TRUE(all_modes_match(text, radix, prec));
        // And the side directly: the tie rounds to even, the others to their side.
        Big r;
        bigfloat_set_str(&r, text.c_str(), radix, prec, RND_N);
        mpz_t got;
        mpz_init(got);
        if (r->limb_count != 0) {
            mant_to_mpz(got, &r);
            const int64_t low = r->exponent - 64 * (int64_t)r->limb_count - (j + 1);
            if (low >= 0)
                mpz_mul_2exp(got, got, (mp_bitcnt_t)low);
            else
                mpz_fdiv_q_2exp(got, got, (mp_bitcnt_t)-low);
        }
        // got = r / 2^(j + 1); the midpoint is M / 2 with M odd: M - 1 / 2 or M + 1 / 2.
        mpz_t lo;
        mpz_init(lo);
        mpz_sub_ui(lo, M, 1);
        mpz_fdiv_q_2exp(lo, lo, 1);
        const bool went_up = mpz_cmp(got, lo) != 0;
        bool want_up = v.delta > 0;
        if (v.delta == 0) want_up = mpz_odd_p(lo); // to the even neighbour
        EXPECT_EQ(went_up, want_up) << text_case(text, radix, prec, RND_N);
        mpz_clears(got, lo, nullptr);
    }
    mpz_clears(M, T, P, nullptr);
}

TEST(SetStr, DecimalTextsAtAndBesideMidpoints) {
    SEEDED_RNG(rng, 54);
    for (uint64_t prec : {1u, 2u, 24u, 53u, 64u, 113u, 200u, 1000u, 3000u}) {
        for (int rep = 0; rep < (prec >= 1000 ? 4 : 25); rep++) {
            const int64_t shift = (int64_t)(rng() % 2401) - 1200;
            check_near_ties(rng, 10, prec, shift);
        }
    }
    for (int radix : {6, 12, 36, 30}) check_near_ties(rng, radix, 53, -300);
}

// Texts of about 10^5 digits exactly at or beside a midpoint: the approximation of the first
// digits cannot settle them and the exact integer comparison must.
TEST(SetStr, LongTextsAtMidpoints) {
    SEEDED_RNG(rng, 55);
    check_near_ties(rng, 10, 53, -140000); // about 10^5 significant digits after 4 10^4 zeros
    check_near_ties(rng, 10, 3000, -100000);
    check_near_ties(rng, 10, 64, 330000); // an integer of 10^5 digits
}

// Random texts of 10^5 digits against MPFR, from a precision far below the digits' to one above.
TEST(SetStr, LongTexts) {
    SEEDED_RNG(rng, 56);
    for (int radix : {10, 7, 16}) {
        std::string d = random_digits(rng, radix, 100000);
        for (const std::string &text : {d, "0." + d, d.substr(0, 3) + "." + d.substr(3) + "@-17"}) {
            for (uint64_t prec : {53u, 4000u, 333000u, 400000u})
                for (uint32_t mode : {RND_N, RND_D, RND_NA})
                    ASSERT_TRUE(set_str_matches(text, radix, prec, mode)) << prec;
        }
    }
}

// ---- Exponents at the ends -----------------------------------------------------------------

struct Expect {
    int kind; // 0 zero, 1 infinity, 2 largest finite, 3 least subnormal
    int status;
};

void check_expect(const char *text, int radix, uint64_t prec, uint32_t flags, Expect e) {
    Big r;
    const int status = bigfloat_set_str(&r, text, radix, prec, flags);
    const int sign = text[0] == '-';
    Big want;
    const int64_t emax = flags_emax(flags), emin = 3 - emax;
    switch (e.kind) {
    case 0: bigfloat_set_zero(&want, sign); break;
    case 1: bigfloat_set_inf(&want, sign); break;
    case 2: set_largest(&want, sign, prec, emax); break;
    default:
        bigfloat_set_ui(&want, 1);
        want->exponent = emin - (int64_t)prec + 1;
        want->sign = sign;
        break;
    }
    EXPECT_TRUE(same_record(&r, &want)) << describe(&r) << "\n"
                                        << text_case(text, radix, prec, flags);
    EXPECT_EQ(status, e.status) << text_case(text, radix, prec, flags);
}

// Exponents beyond the range, up to those of int64_t and past MPFR's range: overflow gives an
// infinity or the largest finite number by mode, underflow a zero or the least subnormal.
TEST(SetStr, ExponentsBeyondTheRange) {
    const int OV = ST_OVERFLOW | ST_INEXACT, UN = ST_UNDERFLOW | ST_INEXACT;
    for (const char *t :
         {"1e9223372036854775807", "1e2000000000000000000", "3@700000000000000000",
          "1p9223372036854775807", "0.0001p9223372036854775807", "1e694127911065419642"}) {
        const int radix = t[1] == 'p' || t[6] == 'p' ? 2 : t[1] == '@' ? 36 : 10;
        std::string neg = std::string("-") + t;
        check_expect(t, radix, 64, RND_N, {1, OV});
        check_expect(t, radix, 64, RND_NA, {1, OV});
        check_expect(t, radix, 64, RND_U, {1, OV});
        check_expect(t, radix, 64, RND_Z, {2, OV});
        check_expect(t, radix, 64, RND_D, {2, OV});
        check_expect(neg.c_str(), radix, 64, RND_D, {1, OV});
        check_expect(neg.c_str(), radix, 64, RND_U, {2, OV});
        check_expect(neg.c_str(), radix, 100, RND_Z, {2, OV});
    }
    for (const char *t :
         {"1e-9223372036854775808", "7e-2000000000000000000", "1@-900000000000000000",
          "1p-9223372036854775808", "100000p-9223372036854775808", "1e-694127911065419700"}) {
        const int radix = t[1] == 'p' || t[6] == 'p' ? 2 : t[1] == '@' ? 36 : 10;
        std::string neg = std::string("-") + t;
        for (uint32_t sub : {0u, FLAG_SUBNORMAL}) {
            check_expect(t, radix, 64, RND_N | sub, {0, UN});
            check_expect(t, radix, 64, RND_Z | sub, {0, UN});
            check_expect(t, radix, 64, RND_U | sub, {sub ? 3 : 0, UN});
            check_expect(neg.c_str(), radix, 64, RND_D | sub, {sub ? 3 : 0, UN});
            check_expect(neg.c_str(), radix, 64, RND_U | sub, {0, UN});
        }
    }
    // A narrow range: e_max = 2^11.
    check_expect("1e700", 10, 53, RND_N | FLAG_EXP_RANGE(50), {1, ST_OVERFLOW | ST_INEXACT});
    check_expect("1e-700", 10, 53, RND_U | FLAG_EXP_RANGE(50) | FLAG_SUBNORMAL,
                 {3, ST_UNDERFLOW | ST_INEXACT});
    ASSERT_TRUE(all_modes_match("1e616", 10, 53, FLAG_EXP_RANGE(50)));
    ASSERT_TRUE(all_modes_match("1e-616", 10, 53, FLAG_EXP_RANGE(50) | FLAG_SUBNORMAL));
    ASSERT_TRUE(all_modes_match("1.7e-632", 10, 53, FLAG_EXP_RANGE(50) | FLAG_SUBNORMAL));
    // At the ends of the default range, within MPFR's.
    const double l10 = std::log10(2.0);
    for (double bits :
         {std::ldexp(1.0, 61) - 1, -std::ldexp(1.0, 61) + 3, -std::ldexp(1.0, 61) - 40}) {
        const int64_t e10 = (int64_t)std::floor(bits * l10);
        for (int64_t d = -2; d <= 2; d++)
            for (const char *m : {"1", "3.1415926535897932384626", "9.99999999999999999999"}) {
                const std::string text = std::string(m) + "e" + std::to_string(e10 + d);
                ASSERT_TRUE(all_modes_match(text, 10, 64));
                ASSERT_TRUE(all_modes_match(text, 10, 64, FLAG_SUBNORMAL));
            }
    }
}

// ---- PREC_INF ------------------------------------------------------------------------------

// In a radix 2^b the value is a binary fraction and PREC_INF keeps it exactly, without status.
TEST(SetStr, PrecInfInPowerOfTwoRadices) {
    SEEDED_RNG(rng, 57);
    for (int radix : {2, 4, 8, 16, 32})
        for (int rep = 0; rep < 100; rep++) {
            std::string text = rng() % 2 ? "-" : "";
            std::string d = random_digits(rng, radix, 1 + rng() % 300);
            d.insert(rng() % (d.size() + 1), ".");
            text += d;
            const int64_t x = (int64_t)(rng() % 2001) - 1000;
            if (rng() % 3)
                text += (radix == 32 ? "@" : "p") + std::to_string(radix == 32 ? x / 5 : x);
            Big r;
            const int status = bigfloat_set_str(&r, text.c_str(), radix, PREC_INF, rng() % 5);
            ASSERT_EQ(status, 0) << text;
            const MpfrText m = mpfr_syntax(text, radix);
            Mp exact(5 * (mpfr_prec_t)text.size() + 64);
            ASSERT_EQ(mpfr_strtofr(exact, m.text.c_str(), nullptr, m.base, MPFR_RNDN), 0);
            ASSERT_TRUE(same_value(&r, exact)) << text << ": " << describe(&r);
            ASSERT_TRUE(invariant_error(&r, PREC_INF).empty());
        }
    // Overflow at PREC_INF is an infinity in every mode.
    Big r;
    EXPECT_EQ(bigfloat_set_str(&r, "1p9223372036854775807", 2, PREC_INF, RND_Z),
              ST_OVERFLOW | ST_INEXACT);
    EXPECT_EQ(r->exponent, EXP_INF);
}

// ---- Texts that are not numbers ------------------------------------------------------------

TEST(SetStr, TextsThatAreNotNumbersLeaveTheRecord) {
    struct Case {
        const char *text;
        int radix;
    };
    const Case cases[] = {
        {"", 10},
        {"+", 10},
        {"-", 10},
        {".", 10},
        {"+.", 10},
        {"-.e1", 10},
        {"e5", 10},
        {"@5", 36},
        {"1e", 10},
        {"1e+", 10},
        {"1e-", 10},
        {"1@", 36},
        {"1@x", 36},
        {"1.2.3", 10},
        {" 1", 10},
        {"1 ", 10},
        {"1\n", 10},
        {"1x", 10},
        {"0x10", 16},
        {"0b1", 2},
        {"1e5", 11},
        {"1e5", 14},
        {"1p5", 10},
        {"1p5", 3},
        {"1p5", 20},
        {"12", 2},
        {"9", 8},
        {"z", 35},
        {"A", 10},
        {"1e9223372036854775808", 10},
        {"1e-9223372036854775809", 10},
        {"1@99999999999999999999", 36},
        {"1p9223372036854775808", 16},
        {"infinity", 10},
        {"inf ", 10},
        {"in", 10},
        {"nan1", 10},
        {"-nan(1)", 10},
        {"--1", 10},
        {"+-1", 10},
        {"-+1", 10},
        {"1e5.5", 10},
        {"1.5e5e5", 10},
        {"1e5@3", 10},
        {"1@3e5", 10},
        {"Inf.0", 10},
        {".inf", 10},
        {"1_000", 10},
        {"1,5", 10},
        {"\xd9\xa1", 10},
        {"\xff", 36},
        {"1p", 16},
        {"p5", 16},
        {"1e+5", 16},
        {"0x1p3", 16},
        {"1p3.5", 2},
        {"1e3", 12},
        {"@inf@", 10},
        {"1P", 8},
        {"1e 5", 10},
        {"1ee5", 10},
    };
    for (const Case &c : cases)
        for (uint32_t mode : {RND_N, RND_F}) {
            Big r(777), before(777);
            r->sign = 1;
            before->sign = 1;
            EXPECT_EQ(bigfloat_set_str(&r, c.text, c.radix, 64, mode), -1)
                << "\"" << c.text << "\" radix " << c.radix;
            EXPECT_TRUE(same_record(&r, &before)) << c.text;
        }
}

// ---- Argument checks -----------------------------------------------------------------------

TEST(SetStrDeath, ArgumentsOutsideTheContract) {
    Big r;
    EXPECT_DEATH(bigfloat_set_str(&r, "1", 1, 64, RND_N),
                 "libvesk: bigfloat_set_str: radix 1 is outside 2..36");
    EXPECT_DEATH(bigfloat_set_str(&r, "1", 37, 64, RND_N),
                 "libvesk: bigfloat_set_str: radix 37 is outside 2..36");
    EXPECT_DEATH(bigfloat_set_str(&r, "1", 10, 64, 6),
                 "libvesk: bigfloat_set_str: invalid rounding mode 6");
    EXPECT_DEATH(bigfloat_set_str(&r, "1", 10, 0, RND_N),
                 "libvesk: bigfloat_set_str: precision 0 is outside 1..PREC_INF");
    EXPECT_DEATH(bigfloat_set_str(&r, "1", 10, (uint64_t)PREC_INF + 1, RND_N),
                 "libvesk: bigfloat_set_str: precision 4611686018427387904 is outside");
    EXPECT_DEATH(bigfloat_set_str(&r, "1", 10, PREC_INF, RND_N),
                 "libvesk: bigfloat_set_str: precision PREC_INF is not finite in radix 10");
    EXPECT_DEATH(bigfloat_set_str(&r, "junk", 3, PREC_INF, RND_N),
                 "libvesk: bigfloat_set_str: precision PREC_INF is not finite in radix 3");
    EXPECT_DEATH(bigfloat_set_str(&r, nullptr, 10, 64, RND_N),
                 "libvesk: bigfloat_set_str: text is NULL");
}

} // namespace
