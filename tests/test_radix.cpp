// Radix conversion against MPFR and GMP: the log2(radix) tables and estimates, integer powers,
// the rounding test, the truncated digit integer with its exponent, and the split of an
// integer into base-radix^k limbs, out to both ends of the exponent range and below it
// (subnormals); the argument checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "oracle.h"
#include "radix_oracle.h"
#include "vesk_internal.h"

using namespace vesk;

namespace {

// The integer value of an integer record.
void get_integer(mpz_ptr z, const bigfloat_t *a) {
    Mp x;
    to_mpfr(x, a);
    ASSERT_TRUE(mpfr_integer_p(x)) << describe(a);
    mpfr_get_z(z, x, MPFR_RNDZ);
}

// The digits of the magnitude of an integer record in the radix, most significant first.
std::string integer_digits(const bigfloat_t *a, int radix) {
    Mpz z;
    get_integer(z, a);
    mpz_abs(z, z);
    char *s = mpz_get_str(nullptr, radix, z);
    std::string d(s);
    free(s);
    return d;
}

// A cache of radix powers sized as the text code sizes it, freed on destruction.
struct PowCache {
    std::vector<bigfloat_t> entries;
    explicit PowCache(uint64_t n_top) {
        uint64_t levels = n_top <= 1 ? 0 : 64 - (uint64_t)__builtin_clzll(n_top - 1);
        entries.resize(2 * levels + 4);
        std::memset((void *)entries.data(), 0, entries.size() * sizeof(bigfloat_t));
    }
    ~PowCache() {
        for (auto &e : entries) bigfloat_free(&e);
    }
    bigfloat_t *data() { return entries.data(); }
};

limb_t limb_radix_of(int radix, unsigned *k) {
    *k = radix_digits_per_limb[radix - 2];
    limb_t p = 1;
    for (unsigned i = 0; i < *k; i++) p *= (limb_t)radix;
    return p;
}

// bigfloat_to_radix_int against the oracle: E, the n digits of |R|, R's sign (a's: R is a's
// scaled value truncated toward zero) and R's invariants.
void expect_radix_int(const bigfloat_t *a, int radix, uint64_t n) {
    SCOPED_TRACE(testing::Message() << "radix " << radix << " n " << n << " a " << describe(a));
    int64_t E_expected = 0;
    std::string digits = oracle_radix_digits(a, radix, n, &E_expected);
    Big R;
    int64_t E = 0;
    bigfloat_to_radix_int(&R, &E, a, radix, n);
    ASSERT_EQ(invariant_error(&R, PREC_INF), "");
    EXPECT_EQ(E, E_expected);
    EXPECT_EQ(R->sign, a->sign);
    EXPECT_EQ(integer_digits(&R, radix), digits);
}

// A one-limb record: mantissa m (top bit set) at the exponent.
void set_one_limb(bigfloat_t *r, limb_t m, int64_t exponent, int sign = 0) {
    bigfloat_resize(r, 1);
    r->limbs[0] = m;
    r->exponent = exponent;
    r->sign = sign;
}

const limb_t TOP_BIT = (limb_t)1 << 63;

} // namespace

// ---- Tables and estimates -------------------------------------------------------------------

TEST(RadixTables, MatchTheirRules) {
    for (int radix = 2; radix <= 36; radix++) {
        Mp l2(400), t(400);
        mpfr_set_ui(l2, (unsigned long)radix, MPFR_RNDN);
        mpfr_log2(l2, l2, MPFR_RNDN);
        Mpz expected, got;

        mpfr_mul_2ui(t, l2, 61, MPFR_RNDN);
        mpfr_rint(t, t, MPFR_RNDN);
        mpfr_get_z(expected, t, MPFR_RNDN);
        mpz_set_ui(got, radix_log2_table[radix - 2]);
        EXPECT_EQ(mpz_cmp(expected, got), 0) << "radix_log2_table, radix " << radix;

        mpfr_ui_div(t, 1, l2, MPFR_RNDN);
        mpfr_mul_2ui(t, t, 95, MPFR_RNDN);
        mpfr_rint(t, t, MPFR_RNDN);
        mpfr_get_z(expected, t, MPFR_RNDN);
        const uint32_t *w = radix_inv_log2_table[radix - 2];
        mpz_set_ui(got, w[0]);
        mpz_mul_2exp(got, got, 32);
        mpz_add_ui(got, got, w[1]);
        mpz_mul_2exp(got, got, 32);
        mpz_add_ui(got, got, w[2]);
        EXPECT_EQ(mpz_cmp(expected, got), 0) << "radix_inv_log2_table, radix " << radix;
    }
}

TEST(Log2RadixScale, EdgeValues) {
    struct Case {
        int64_t a;
        int radix;
        bool is_inv, is_ceil;
        int64_t expected;
    };
    const Case cases[] = {
        {0, 10, false, true, 1},    // a whole-number estimate still gains one when rounded up
        {0, 10, false, false, 0},   //
        {-1, 10, true, false, -1},  // negative a rounds the other way in magnitude
        {1, 10, true, false, 0},    //
        {5, 10, false, true, 17},   // bits for five decimal digits
        {7, 8, true, false, 2},     // powers of two divide exactly
        {7, 8, true, true, 3},      //
        {6, 8, true, true, 2},      //
        {-7, 8, true, false, -3},   //
        {-7, 8, true, true, -2},    //
        {3, 8, false, false, 9},    //
        {3, 8, false, true, 9},     //
        {-100, 2, false, true, -100},
        {1000, 36, true, false, 193}, // 1000 / 5.1699... = 193.4
    };
    for (const Case &c : cases)
        EXPECT_EQ(log2_radix_scale(c.a, c.radix, c.is_inv, c.is_ceil), c.expected)
            << "a " << c.a << " radix " << c.radix << " inv " << c.is_inv << " ceil " << c.is_ceil;
}

// Within the exponents this library meets the estimates are the true floor and a ceiling at
// most one above the value; out to the full range they stay within two.
TEST(Log2RadixScale, AgreesWithExactValues) {
    std::mt19937_64 rng = test_rng(11);
    Mp l2(500), x(500), d(500);
    for (int radix = 2; radix <= 36; radix++) {
        mpfr_set_ui(l2, (unsigned long)radix, MPFR_RNDN);
        mpfr_log2(l2, l2, MPFR_RNDN);
        for (int i = 0; i < 600; i++) {
            bool is_inv = i & 1;
            bool small = (i & 2) != 0;
            int max_bits = small ? 32 : (is_inv ? 62 : 60);
            int bits = 1 + (int)(rng() % (uint64_t)max_bits);
            int64_t a = (int64_t)(rng() >> (64 - bits));
            if (rng() & 1) a = -a;
            mpfr_set_si(x, a, MPFR_RNDN);
            if (is_inv) mpfr_div(x, x, l2, MPFR_RNDN);
            else mpfr_mul(x, x, l2, MPFR_RNDN);
            for (bool is_ceil : {false, true}) {
                int64_t est = log2_radix_scale(a, radix, is_inv, is_ceil);
                mpfr_sub_si(d, x, est, MPFR_RNDN); // true value - estimate
                double diff = mpfr_get_d(d, MPFR_RNDN);
                SCOPED_TRACE(testing::Message() << "a " << a << " radix " << radix << " inv "
                                                << is_inv << " ceil " << is_ceil << " est " << est);
                if (small && !is_ceil) {
                    EXPECT_GE(diff, 0.0);
                    EXPECT_LT(diff, 1.0);
                } else if (small) {
                    EXPECT_LE(diff, 0.0);
                    EXPECT_GE(diff, -1.0);
                } else {
                    EXPECT_GT(diff, -2.0);
                    EXPECT_LT(diff, 2.0);
                }
            }
        }
    }
}

// ---- Powers and the rounding test ---------------------------------------------------------

TEST(PowUi, ExactPowersMatchGmp) {
    struct Case {
        uint64_t a, b;
    };
    const Case cases[] = {{7, 0},  {0, 5},   {1, 1000}, {2, 1},     {10, 1},          {3, 2},
                          {10, 3}, {36, 77}, {3, 1000}, {10, 1001}, {UINT64_MAX, 5}, {12, 4096}};
    for (const Case &c : cases) {
        Big r;
        int st = bigfloat_pow_ui(&r, c.a, c.b, PREC_INF, RND_Z);
        Mpz expected, got;
        mpz_ui_pow_ui(expected, c.a, c.b);
        get_integer(got, &r);
        EXPECT_EQ(mpz_cmp(expected, got), 0) << c.a << "^" << c.b;
        EXPECT_EQ(st, 0) << c.a << "^" << c.b;
        EXPECT_EQ(invariant_error(&r, PREC_INF), "");
    }
}

TEST(PowUi, RoundedPowers) {
    // b = 1 does no multiplication: the 64-bit base stays exact whatever the precision.
    Big r;
    EXPECT_EQ(bigfloat_pow_ui(&r, UINT64_MAX, 1, 10, RND_N), 0);
    EXPECT_EQ(r->limb_count, 1u);
    EXPECT_EQ(r->limbs[0], UINT64_MAX);

    // Every rounding is raised to the rest of the power: within 2b units of the last place,
    // and below under RND_Z.
    const uint64_t prec = 100;
    for (uint64_t b : {100u, 1000u, 12345u}) {
        for (uint32_t mode : {RND_N, RND_Z}) {
            int st = bigfloat_pow_ui(&r, 10, b, prec, mode);
            EXPECT_TRUE(st & ST_INEXACT) << b;
            EXPECT_EQ(invariant_error(&r, prec), "");
            Mp exact(20000), got, err(64);
            mpfr_ui_pow_ui(exact, 10, b, MPFR_RNDN);
            to_mpfr(got, &r);
            mpfr_sub(err, got, exact, MPFR_RNDN);
            mpfr_div(err, err, exact, MPFR_RNDN);
            double rel = mpfr_get_d(err, MPFR_RNDN);
            double bound = 2.0 * (double)b * std::ldexp(1.0, -(int)prec + 1);
            EXPECT_LE(std::fabs(rel), bound) << "10^" << b << " mode " << mode;
            if (mode == RND_Z) {
                EXPECT_LE(rel, 0.0) << "10^" << b;
            }
        }
    }
}

TEST(RoundIsDecided, Cases) {
    struct Case {
        const char *bits; // x's bits from the leading one; x is padded with zero bits
        int64_t prec;
        uint32_t mode;
        int64_t k;
        int expected;
    };
    const Case cases[] = {
        {"1011010", 3, RND_Z, 4, 0},  // k <= prec + 1 decides nothing
        {"1011010", 3, RND_Z, 5, 1},  // bits 4, 5 = 1, 0
        {"1010000", 3, RND_Z, 7, 0},  // just above a truncation point
        {"1011111", 3, RND_U, 7, 0},  // just below the next one
        {"1010010", 3, RND_D, 7, 1},  //
        {"1010111", 3, RND_N, 7, 0},  // just below a midpoint
        {"1011000", 3, RND_N, 7, 0},  // a midpoint
        {"1011000", 3, RND_NA, 7, 0}, //
        {"1010000", 3, RND_N, 7, 1},  // clear of the midpoint
        {"1010000", 3, RND_F, 7, 0},  // counts as directed
        {"1", 1, RND_Z, 200, 0},      // bits past the mantissa read as zero
        {"1", 1, RND_N, 200, 1},      //
        {"1", 1, RND_N, 64, 1},       //
    };
    for (const Case &c : cases) {
        Big x;
        size_t len = std::strlen(c.bits);
        bigfloat_resize(&x, 1);
        x->limbs[0] = 0;
        for (size_t i = 0; i < len; i++)
            if (c.bits[i] == '1') x->limbs[0] |= (limb_t)1 << (63 - i);
        x->exponent = 1;
        EXPECT_EQ(bigfloat_round_is_decided(&x, c.prec, c.mode, c.k), c.expected)
            << c.bits << " prec " << c.prec << " mode " << c.mode << " k " << c.k;
    }
    // Across limbs: only the lowest bit of a two-limb mantissa differs from bit 2.
    Big y;
    bigfloat_resize(&y, 2);
    y->limbs[1] = (limb_t)1 << 63;
    y->limbs[0] = 1;
    y->exponent = 0;
    EXPECT_EQ(bigfloat_round_is_decided(&y, 1, RND_Z, 127), 0);
    EXPECT_EQ(bigfloat_round_is_decided(&y, 1, RND_Z, 128), 1);
    EXPECT_EQ(bigfloat_round_is_decided(&y, 1, RND_N, 129), 1);
    y->limbs[0] = ~(limb_t)0;
    y->limbs[1] = ~(limb_t)0;
    EXPECT_EQ(bigfloat_round_is_decided(&y, 1, RND_Z, 128), 0);
    EXPECT_EQ(bigfloat_round_is_decided(&y, 1, RND_Z, 129), 1); // bit 129 reads as 0
    // Ranges that start at the top bit of the low limb, or one below it.
    y->limbs[1] = (limb_t)1 << 63;
    y->limbs[0] = (limb_t)1 << 63;
    EXPECT_EQ(bigfloat_round_is_decided(&y, 63, RND_Z, 128), 1);
    y->limbs[0] = ((limb_t)1 << 63) - 1;
    EXPECT_EQ(bigfloat_round_is_decided(&y, 64, RND_N, 128), 0);
    EXPECT_EQ(bigfloat_round_is_decided(&y, 64, RND_Z, 128), 1);
}

// ---- Digit integer and exponent -----------------------------------------------------------

TEST(ToRadixInt, Cases) {
    Mp x(256);
    struct Case {
        const char *value; // exact in 256 bits, or "pi"
        int radix;
        uint64_t n;
        int64_t E;
        const char *R;
    };
    const Case cases[] = {
        {"100", 10, 3, 3, "100"}, // first tries E = 2 and finds 1000 >= 10^3
        {"1", 10, 5, 1, "10000"},
        {"0.75", 10, 2, 0, "75"},
        {"1.5", 10, 2, 1, "15"},
        {"pi", 10, 5, 1, "31415"},
        {"pi", 16, 8, 1, "3243f6a8"},
        {"255", 16, 1, 2, "f"},
        {"1024", 2, 3, 11, "100"},
    };
    for (const Case &c : cases) {
        if (std::strcmp(c.value, "pi") == 0) mpfr_const_pi(x, MPFR_RNDN);
        else mpfr_set_str(x, c.value, 10, MPFR_RNDN);
        Big a, R;
        from_mpfr(&a, x);
        int64_t E = -99;
        bigfloat_to_radix_int(&R, &E, &a, c.radix, c.n);
        Mpz z;
        get_integer(z, &R);
        char *s = mpz_get_str(nullptr, c.radix, z);
        EXPECT_STREQ(s, c.R) << c.value << " radix " << c.radix;
        free(s);
        EXPECT_EQ(E, c.E) << c.value << " radix " << c.radix;
    }

    // Just below 1: truncation keeps the digits below the power of ten.
    Big a, R;
    mpfr_set_ui(x, 1, MPFR_RNDN);
    mpfr_div_2ui(x, x, 100, MPFR_RNDN);
    mpfr_ui_sub(x, 1, x, MPFR_RNDN);
    from_mpfr(&a, x);
    int64_t E = -99;
    bigfloat_to_radix_int(&R, &E, &a, 10, 5);
    EXPECT_EQ(E, 0);
    Mpz z;
    get_integer(z, &R);
    EXPECT_EQ(mpz_cmp_ui(z.z, 99999), 0);

    Big zero;
    bigfloat_to_radix_int(&R, &E, &zero, 10, 4);
    EXPECT_EQ(E, 0);
    EXPECT_EQ(R->limb_count, 0u);
    EXPECT_EQ(R->exponent, EXP_ZERO);
}

TEST(ToRadixInt, AgreesWithMpfr) {
    std::mt19937_64 rng = test_rng(2024);
    for (int iter = 0; iter < 1400; iter++) {
        int radix = 2 + (int)(rng() % 35);
        uint64_t n;
        switch (rng() % 8) {
        case 0: n = 1; break;
        case 1: n = 2; break;
        case 2: n = 500 + rng() % 1500; break;
        default: n = 1 + rng() % 60; break;
        }
        size_t limbs = 1 + rng() % (iter % 10 == 0 ? 40 : 4);
        int64_t ea = radix_random_exponent(rng);
        Big a;
        random_record(&a, rng, limbs, ea, random_pattern(rng));
        expect_radix_int(&a, radix, n);
        if (HasFailure()) break;
    }
}

// Values at, and just below, powers of the radix: the exponent estimate and the retries of
// n + 1 and n - 1 digits meet here. Small powers are exact; those near the ends of the
// exponent range are rounded to 4000 bits, a hair above or below the power.
TEST(ToRadixInt, PowersOfTheRadix) {
    std::mt19937_64 rng = test_rng(5);
    oracle_init();
    Mp l2(128);
    for (int radix = 2; radix <= 36; radix++) {
        mpfr_set_ui(l2, (unsigned long)radix, MPFR_RNDN);
        mpfr_log2(l2, l2, MPFR_RNDN);
        const double log2_radix = mpfr_get_d(l2, MPFR_RNDN);
        // Powers near the largest and smallest records MPFR holds (a double's quotient is
        // within a few hundred of the exact one).
        const int64_t j_top = (int64_t)((double)flags_emax(0) / log2_radix) - 2048;
        const int64_t j_bottom = (int64_t)((double)mpfr_get_emin_min() / log2_radix) + 2048;
        const int64_t j_emin = (int64_t)((double)flags_emin(0) / log2_radix);
        for (int iter = 0; iter < 24; iter++) {
            int64_t j;
            switch (iter % 4) {
            case 0: j = j_top - (int64_t)(rng() % 20); break;
            case 1: j = j_bottom + (int64_t)(rng() % 20); break;
            case 2: j = j_emin + (int64_t)(rng() % 41) - 20; break;
            default: j = (int64_t)(rng() % 121) - 60; break;
            }
            uint64_t n = 1 + rng() % 30;
            Mp x(4000);
            if (std::llabs(j) <= 60) {
                Mpz p;
                mpz_ui_pow_ui(p, (unsigned long)radix, (unsigned long)std::llabs(j));
                mpfr_set_z(x, p, MPFR_RNDN);
                if (j < 0) mpfr_ui_div(x, 1, x, MPFR_RNDN);
            } else { // radix^j to nearest (mpfr_ui_pow_ui takes minutes at such j)
                mpfr_set_ui(x, (unsigned long)radix, MPFR_RNDN);
                mpfr_pow_si(x, x, (long)j, MPFR_RNDN);
            }
            if (iter & 4) mpfr_nextbelow(x);
            Big a;
            from_mpfr(&a, x);
            SCOPED_TRACE(testing::Message() << "radix " << radix << "^" << j << " below "
                                            << ((iter & 4) != 0));
            expect_radix_int(&a, radix, n);
        }
    }
}

TEST(ToRadixInt, FirstEstimateOneOff) {
    int high = 0, low = 0;
    for (const EstimateMisses &row : ESTIMATE_MISSES) {
        for (int64_t exponent : row.exponents) {
            Big a;
            set_one_limb(&a, TOP_BIT, exponent);
            int64_t E = 0;
            oracle_radix_digits(&a, row.radix, 2, &E);
            const int64_t estimate = log2_radix_scale(exponent - 1, row.radix, true, false) + 1;
            EXPECT_EQ(std::llabs(estimate - E), 1) << "radix " << row.radix << " e " << exponent;
            (estimate > E ? high : low)++;
            // 2^(e-1), the next number up (the estimate still misses) and the largest one of
            // the exponent (where it is right), with either sign.
            for (limb_t m : {TOP_BIT, TOP_BIT | 1, ~(limb_t)0}) {
                for (uint64_t n : {1, 2, 5, 23, 300}) {
                    set_one_limb(&a, m, exponent, (int)(n & 1));
                    expect_radix_int(&a, row.radix, n);
                }
            }
        }
    }
    EXPECT_GE(high, 2 * 30);
    EXPECT_GE(low, 30);
}

// Both ends of the exponent range in every radix: the largest numbers, the smallest normal
// ones, those up to about n * log2(radix) bits above e_min (whose scale radix^(n - E) lies
// above e_max), and subnormals down to the smallest exponent a record can carry,
// e_min + 1 - PREC_INF.
TEST(ToRadixInt, RangeEndsInEveryRadix) {
    const int64_t emax = flags_emax(0), emin = flags_emin(0);
    const int64_t lowest = emin + 1 - PREC_INF;
    std::mt19937_64 rng = test_rng(3);
    for (int radix = 2; radix <= 36; radix++) {
        for (uint64_t n : {1, 5, 40, 300}) {
            const int64_t scale_bits = log2_radix_scale((int64_t)n, radix, false, true);
            std::vector<int64_t> exponents = {
                emax,           emax - 1,           emin,
                emin + 1,       emin - 1,           emin - 64 * (int64_t)n - 7,
                emin - ((int64_t)1 << 40),          (int64_t)mpfr_get_emin_min(),
                lowest,         lowest + 1,
            };
            for (int64_t d = -3; d <= 3; d++) exponents.push_back(emin + scale_bits + d);
            for (int64_t exponent : exponents) {
                Big a;
                set_one_limb(&a, TOP_BIT, exponent);
                expect_radix_int(&a, radix, n);
                set_one_limb(&a, ~(limb_t)0, exponent, 1);
                expect_radix_int(&a, radix, n);
                random_record(&a, rng, 1 + rng() % 3, exponent, Pattern::Random);
                expect_radix_int(&a, radix, n);
            }
        }
        if (HasFailure()) break;
    }
}

// Many digits near e_max, where the scale radix^(E - n) divides a number near the top of the
// range, and near e_min.
TEST(ToRadixInt, ManyDigitsAtTheEnds) {
    std::mt19937_64 rng = test_rng(17);
    for (int radix : {3, 10, 16, 36}) {
        for (int64_t exponent : {flags_emax(0), flags_emin(0), flags_emin(0) + 20000}) {
            Big a;
            random_record(&a, rng, 200, exponent, Pattern::Random);
            expect_radix_int(&a, radix, 3000);
        }
    }
}

// Subnormals as the library makes them: FLAG_SUBNORMAL rounding keeps fewer bits the further
// below e_min the exponent lies, also in a narrowed exponent range.
TEST(ToRadixInt, RoundedSubnormals) {
    std::mt19937_64 rng = test_rng(23);
    for (uint32_t range : {FLAG_EXP_RANGE(0), FLAG_EXP_RANGE(40)}) {
        const int64_t emin = flags_emin(range);
        for (int64_t below : {1, 50, 200, 1000, 1150}) {
            Big a;
            random_record(&a, rng, 20, emin - below, Pattern::Random);
            int st = bigfloat_round(&a, 1200, RND_N | FLAG_SUBNORMAL | range, a->limb_count);
            ASSERT_NE(a->limb_count, 0u) << below;
            EXPECT_LT(a->exponent, emin) << below;
            EXPECT_TRUE(st & ST_UNDERFLOW) << below;
            for (int radix : {2, 3, 10, 16, 36}) expect_radix_int(&a, radix, 90);
        }
    }
}

// The oracle below MPFR's range, digits_by_logarithm, gives mpfr_get_str's digits where both
// apply.
TEST(ToRadixInt, LogarithmOracleAgreesWithMpfr) {
    std::mt19937_64 rng = test_rng(29);
    for (int iter = 0; iter < 300; iter++) {
        int radix = 2 + (int)(rng() % 35);
        size_t n = 1 + rng() % 100;
        int64_t exponent = radix_random_exponent(rng);
        if (exponent < (int64_t)mpfr_get_emin_min()) exponent = (int64_t)mpfr_get_emin_min();
        // Digits that end within n (a small exponent) leave the bracket undecided.
        const int64_t far = (int64_t)1 << 20;
        if (std::llabs(exponent) < far) exponent += exponent < 0 ? -far : far;
        Big a;
        random_record(&a, rng, 1 + rng() % 3, exponent, random_pattern(rng));
        if (!mpfr_get_str_is_safe(&a, radix)) continue;
        Mp x;
        to_mpfr(x, &a);
        int64_t e1 = 0, e2 = 0;
        std::string d1 = mpfr_digits(x, radix, n, &e1);
        std::string d2 = digits_by_logarithm(&a, radix, n, &e2);
        EXPECT_EQ(d1, d2) << "radix " << radix << " " << describe(&a);
        EXPECT_EQ(e1, e2) << "radix " << radix << " " << describe(&a);
    }
}

TEST(ToRadixIntDeathTest, ArgumentsOutsideTheContract) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Big a(7), R;
    int64_t E = 0;
    EXPECT_DEATH(bigfloat_to_radix_int(&R, &E, &a, 40, 3),
                 "libvesk: bigfloat_to_radix_int: radix 40 is outside 2\\.\\.36");
    EXPECT_DEATH(bigfloat_to_radix_int(&R, &E, &a, 1, 3),
                 "libvesk: bigfloat_to_radix_int: radix 1 is outside 2\\.\\.36");
    EXPECT_DEATH(bigfloat_to_radix_int(&R, &E, &a, 10, 0),
                 "libvesk: bigfloat_to_radix_int: n 0 must be at least 1");
    Big nan;
    bigfloat_set_nan(&nan); // checked before the special values are copied
    EXPECT_DEATH(bigfloat_to_radix_int(&R, &E, &nan, 0, 3), "bigfloat_to_radix_int: radix 0");
    EXPECT_DEATH(bigfloat_to_radix_int(&a, &E, &a, 10, 3),
                 "bigfloat_to_radix_int: R must be distinct from a");
}

TEST(PowUiDeathTest, ArgumentsOutsideTheContract) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Big r;
    EXPECT_DEATH(bigfloat_pow_ui(&r, 10, 3, 64, 6),
                 "libvesk: bigfloat_pow_ui: invalid rounding mode 6");
    EXPECT_DEATH(bigfloat_pow_ui(&r, 10, 0, 64, 7), // before the shortcut of b = 0
                 "libvesk: bigfloat_pow_ui: invalid rounding mode 7");
    EXPECT_DEATH(bigfloat_pow_ui(&r, 10, 0, 0, RND_N), "libvesk: bigfloat_pow_ui: precision 0");
    EXPECT_DEATH(bigfloat_pow_ui(&r, 10, 3, (uint64_t)PREC_INF + 1, RND_N),
                 "libvesk: bigfloat_pow_ui: precision 4611686018427387904 is outside");
}

// ---- Integer to limbs of radix^k ----------------------------------------------------------

namespace {

// The n base-limb_radix digits of z, least significant first.
std::vector<limb_t> expected_limbs(mpz_srcptr z, limb_t limb_radix, uint64_t n) {
    Mpz q;
    mpz_set(q, z);
    std::vector<limb_t> out(n);
    for (auto &d : out) d = mpz_tdiv_q_ui(q, q, limb_radix);
    EXPECT_EQ(mpz_sgn(q.z), 0) << "value too large for " << n << " limbs";
    return out;
}

std::vector<limb_t> convert(mpz_srcptr z, int radix, uint64_t n, PowCache &cache) {
    unsigned k;
    limb_t limb_radix = limb_radix_of(radix, &k);
    Big a;
    set_integer(&a, z);
    std::vector<limb_t> out(n, 0xdeadbeef);
    to_radix_limbs(cache.data(), out.data(), &a, n, 0, n, limb_radix,
                   64 - (uint64_t)__builtin_clzll(limb_radix));
    return out;
}

} // namespace

TEST(ToRadixLimbs, OneAndTwoLimbsReadTheMantissa) {
    const char *values[] = {"0", "12345", "9999999999999999999", "10000000000000000000",
                            "1180591620717411303424", // 2^70: units bit below the mantissa
                            "1000000000000000000000000000007",
                            "99999999999999999999999999999999999999"};
    for (const char *v : values) {
        Mpz z;
        mpz_set_str(z, v, 10);
        uint64_t n = mpz_sizeinbase(z, 10) > 19 ? 2 : 1;
        for (uint64_t m = n; m <= 2; m++) {
            PowCache cache(m);
            std::vector<limb_t> got = convert(z, 10, m, cache);
            EXPECT_EQ(got, expected_limbs(z, 10000000000000000000ull, m)) << v << " n " << m;
            for (auto &e : cache.entries) EXPECT_EQ(e.limb_count, 0u) << "cache used for " << v;
        }
    }
}

TEST(ToRadixLimbs, ThreeLimbsSplitTwoLowOneHigh) {
    Mpz z, p;
    mpz_ui_pow_ui(z, 10, 57);
    mpz_sub_ui(z, z, 1);
    PowCache cache(3);
    EXPECT_EQ(convert(z, 10, 3, cache), expected_limbs(z, 10000000000000000000ull, 3));
    mpz_ui_pow_ui(p, 10, 38);
    Mpz cached;
    get_integer(cached, &cache.entries[0]);
    EXPECT_EQ(mpz_cmp(cached, p), 0);
    EXPECT_NE(cache.entries[1].limb_count, 0u);
    for (size_t i = 2; i < cache.entries.size(); i++) EXPECT_EQ(cache.entries[i].limb_count, 0u);
}

// A reciprocal a few units off either way: the exact remainder corrects the quotient up
// and down.
TEST(ToRadixLimbs, CorrectsAnInexactReciprocal) {
    const limb_t limb_radix = 10000000000000000000ull;
    Mpz z;
    mpz_ui_pow_ui(z, 10, 57);
    mpz_sub_ui(z, z, 12345);
    for (int sign : {-1, 1}) {
        PowCache cache(3);
        bigfloat_pow_ui(&cache.entries[0], limb_radix, 2, PREC_INF, RND_Z);
        Mp p, inv(300), scale(300);
        to_mpfr(p, &cache.entries[0]);
        mpfr_ui_div(inv, 1, p, MPFR_RNDN);
        mpfr_set_si(scale, sign, MPFR_RNDN);
        mpfr_div_2ui(scale, scale, 61, MPFR_RNDN);
        mpfr_add_ui(scale, scale, 1, MPFR_RNDN);
        mpfr_mul(inv, inv, scale, MPFR_RNDN); // (1 +- 2^-61) / P
        from_mpfr(&cache.entries[1], inv);
        EXPECT_EQ(convert(z, 10, 3, cache), expected_limbs(z, limb_radix, 3)) << sign;
    }
}

TEST(ToRadixLimbs, IntegersAgainstGmp) {
    const uint64_t seed = test_seed(7);
    gmp_randstate_t st;
    gmp_randinit_mt(st);
    gmp_randseed_ui(st, (unsigned long)seed);
    struct Case {
        int radix;
        uint64_t digits;
        int shape; // 0 random, 1 odd * 2^bits (units bit above the mantissa), 2 radix^(digits-1)
    };
    const Case cases[] = {{10, 121, 1},  {10, 5000, 0}, {10, 2001, 2}, {3, 3000, 0},
                          {36, 2500, 0}, {7, 200, 1},   {35, 999, 2},  {10, 40, 0}};
    for (const Case &c : cases) {
        unsigned k;
        limb_t limb_radix = limb_radix_of(c.radix, &k);
        Mpz z, bound;
        mpz_ui_pow_ui(bound, (unsigned long)c.radix, c.digits);
        if (c.shape == 0) {
            mpz_urandomm(z, st, bound);
        } else if (c.shape == 1) {
            mpz_urandomb(z, st, 100);
            mpz_setbit(z, 0);
            mpz_mul_2exp(z, z, mpz_sizeinbase(bound, 2) - 101);
        } else {
            mpz_ui_pow_ui(z, (unsigned long)c.radix, c.digits - 1);
        }
        uint64_t n = (c.digits + k - 1) / k;
        PowCache cache(n);
        EXPECT_EQ(convert(z, c.radix, n, cache), expected_limbs(z, limb_radix, n))
            << "radix " << c.radix << " digits " << c.digits << " shape " << c.shape;
    }
    gmp_randclear(st);

    // Exact multiples of the cached powers, and one below them: a quotient estimate on the
    // wrong side of an integer has to be corrected.
    for (int radix : {10, 3}) {
        unsigned k;
        limb_t limb_radix = limb_radix_of(radix, &k);
        for (unsigned long j = 2; j <= 40; j++) {
            for (unsigned long below = 0; below <= 1; below++) {
                Mpz z;
                mpz_ui_pow_ui(z, limb_radix, j);
                mpz_mul_ui(z, z, 1 + j % 7);
                mpz_sub_ui(z, z, below);
                PowCache cache(j + 1);
                EXPECT_EQ(convert(z, radix, j + 1, cache), expected_limbs(z, limb_radix, j + 1))
                    << "radix " << radix << " j " << j << " below " << below;
            }
        }
    }
}

TEST(ToRadixLimbsDeathTest, ZeroLimbs) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Big a(5);
    limb_t out[1];
    EXPECT_DEATH(to_radix_limbs(nullptr, out, &a, 0, 0, 0, 10, 4),
                 "libvesk: consistency check failed: n >= 1");
}

// ---- Fractions to base-radix^k limbs --------------------------------------------------------

namespace {

// The k m digits of the limbs digits[0 .. m), most significant first, leading zeros included.
std::string limb_digits(const std::vector<limb_t> &digits, int radix) {
    const unsigned k = radix_digits_per_limb[radix - 2];
    std::string out;
    for (size_t j = digits.size(); j-- > 0;) {
        std::string group(k, '0');
        limb_t v = digits[j];
        for (unsigned i = k; i-- > 0; v /= (limb_t)radix)
            group[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[v % (limb_t)radix];
        out += group;
    }
    return out;
}

// a = radix^j * (c +- d 2^-shift), c a random integer of c_bits bits (1 for c = 1) and d a
// random record of `limbs` limbs in [1, 2): after the digits of c (or of c - 1) a run of zeros
// (or of radix - 1 digits) of about shift / log2(radix) digits, then digits without end.
void near_integer_value(bigfloat_t *a, std::mt19937_64 &rng, int radix, int64_t j, int64_t c_bits,
                        int64_t shift, bool below, size_t limbs) {
    Big d, p;
    if (c_bits == 1) bigfloat_set_ui(a, 1);
    else random_record(a, rng, (size_t)(c_bits + 63) / 64, c_bits, Pattern::Random);
    bigfloat_trunc(a);
    random_record(&d, rng, limbs, 1 - shift, Pattern::Random);
    d->sign = below;
    bigfloat_add(a, a, &d, PREC_INF, RND_Z);
    bigfloat_pow_ui(&p, (uint64_t)radix, (uint64_t)(j < 0 ? -j : j), PREC_INF, RND_Z);
    if (j >= 0) bigfloat_mul(a, a, &p, PREC_INF, RND_Z);
    else bigfloat_div(a, a, &p, 64 * (uint64_t)(limbs + (size_t)c_bits / 64 + 200), RND_Z);
}

} // namespace

// The tree either gives the truncated digits and E of the oracle or declines. It must decline
// where a run of zeros or of top digits meets a limb boundary, at the first digits (y near
// 1/radix or 1) or deep inside (a run near the end of a leaf or a split), and decide
// everywhere else, leaves alone or with splits, in even and odd radices.
TEST(FractionToRadixLimbs, DecidesOrDeclinesAtRuns) {
    std::mt19937_64 rng = test_rng(91);
    struct Case {
        int radix;
        uint64_t m;     // digit limbs
        int64_t j;      // a near radix^j times an integer
        int64_t c_bits; // the run starts after the digits of a c_bits-bit integer
        bool below;     // a run of top digits instead of zeros
        bool decides;
    };
    // Runs of about 60 digits (200 bits), at the first digit or deeper, inside the digits or
    // past them; 800 limbs split once into two leaves.
    const Case cases[] = {
        {10, 3, 0, 1, false, false},      // 1.000..., the first leaf's first step
        {10, 3, 5, 1, true, false},       // 99999.99...: y just below 1
        {10, 3, -3, 1, false, false},     // y = 0.1000...: just above 1/radix
        {10, 20, 0, 2000, false, true},   // the run begins past the 380 digits
        {10, 40, 0, 2000, true, false},   // the run within the 760 digits
        {10, 800, 0, 25247, false, false}, // at the first split's boundary (7600 digits)
        {10, 800, 2, 8000, true, false},  // inside a leaf of the high half
        {10, 800, 0, 60000, false, true}, // past the 15200 digits
        {3, 900, 1, 7000, false, false},
        {3, 900, -2, 70000, true, true},
        {36, 250, 4, 5000, true, false},
        {7, 2, 0, 1, false, false},
    };
    for (const Case &c : cases) {
        Big a;
        near_integer_value(&a, rng, c.radix, c.j, c.c_bits, 200, c.below, c.m + 20);
        std::vector<limb_t> digits(c.m);
        int64_t E = 0;
        const bool decided = fraction_to_radix_limbs(digits.data(), &E, &a, c.radix, c.m);
        const std::string where = "radix " + std::to_string(c.radix) + " m " +
                                  std::to_string(c.m) + " c_bits " + std::to_string(c.c_bits);
        EXPECT_EQ(decided, c.decides) << where;
        if (!decided) continue;
        const size_t n = radix_digits_per_limb[c.radix - 2] * c.m;
        int64_t E_oracle = 0;
        EXPECT_EQ(limb_digits(digits, c.radix), oracle_radix_digits(&a, c.radix, n, &E_oracle))
            << where;
        EXPECT_EQ(E, E_oracle) << where;
    }
}

// Random values of every size of tree against the oracle, with the digit exponent anywhere:
// the tree decides them all (their digits hold no long runs).
TEST(FractionToRadixLimbs, RandomValuesAgainstMpfr) {
    std::mt19937_64 rng = test_rng(92);
    for (int radix : {3, 5, 6, 10, 12, 36}) {
        for (uint64_t m : {1, 2, 399, 400, 401, 850, 1700}) {
            Big a;
            const int64_t ea = (int64_t)(rng() % 4001) - 2000;
            random_record(&a, rng, m + 5, ea, Pattern::Random);
            a->sign = (int)(m & 1);
            std::vector<limb_t> digits(m);
            int64_t E = 0;
            ASSERT_TRUE(fraction_to_radix_limbs(digits.data(), &E, &a, radix, m))
                << "radix " << radix << " m " << m;
            int64_t E_oracle = 0;
            const size_t n = radix_digits_per_limb[radix - 2] * m;
            EXPECT_EQ(limb_digits(digits, radix), oracle_radix_digits(&a, radix, n, &E_oracle))
                << "radix " << radix << " m " << m;
            EXPECT_EQ(E, E_oracle);
        }
    }
}

namespace {

[[noreturn]] void abort_on_self_check(const char *what) {
    std::fprintf(stderr, "self-check failed: %s\n", what);
    std::abort();
}

} // namespace

// With threads the top splits run their halves as pieces of the pool: the digits, E and the
// decision must be those of one thread, with the self-checks off and on (which keep each
// split's product until its halves are done). Parts of 17000 limbs split twice in parallel
// under four threads; the run of zeros lands in the low half's low half.
TEST(FractionToRadixLimbs, ThreadsGiveTheDigitsOfOneThread) {
    std::mt19937_64 rng = test_rng(93);
    struct Case {
        int radix;
        uint64_t m;
        int64_t c_bits; // 0: a random value without runs
        bool decides;
    };
    const Case cases[] = {{10, 17000, 0, true}, {3, 17000, 0, true}, {10, 17000, 1000000, false}};
    for (const Case &c : cases) {
        Big a;
        if (c.c_bits == 0) random_record(&a, rng, c.m + 5, 77, Pattern::Random);
        else near_integer_value(&a, rng, c.radix, 0, c.c_bits, 200, false, c.m + 20);
        std::vector<limb_t> one(c.m);
        int64_t E_one = 0;
        ASSERT_EQ(fraction_to_radix_limbs(one.data(), &E_one, &a, c.radix, c.m), c.decides);
        for (bool checks : {false, true}) {
            bigfloat_set_self_check(checks ? abort_on_self_check : nullptr);
            bigfloat_set_threads(4);
            std::vector<limb_t> four(c.m);
            int64_t E_four = 0;
            const bool decided = fraction_to_radix_limbs(four.data(), &E_four, &a, c.radix, c.m);
            bigfloat_set_threads(1);
            bigfloat_set_self_check(nullptr);
            const std::string where = "radix " + std::to_string(c.radix) + " checks " +
                                      std::to_string(checks);
            EXPECT_EQ(decided, c.decides) << where;
            if (!decided) continue;
            EXPECT_EQ(four, one) << where;
            EXPECT_EQ(E_four, E_one) << where;
        }
    }
}
