// The byte buffer (growth, failure, formatting), the digit writer, and the text of numbers in
// every radix against MPFR's truncated digits, out to both ends of the exponent range and
// among the subnormals; the argument checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "oracle.h"
#include "radix_oracle.h"
#include "vesk_internal.h"

using namespace vesk;

namespace {

// A realloc_fn that records every request and fails on demand.
struct CountingAlloc {
    std::vector<uint64_t> sizes;
    bool fail = false;
};

void *counting_realloc(void *opaque, void *block, uint64_t size) {
    CountingAlloc *c = (CountingAlloc *)opaque;
    c->sizes.push_back(size);
    if (c->fail) return nullptr;
    return std::realloc(block, size);
}

struct Buf {
    bytebuf_t b;
    CountingAlloc alloc;
    Buf() {
        std::memset(&b, 0, sizeof b);
        b.realloc_fn = counting_realloc;
        b.realloc_arg = &alloc;
    }
    ~Buf() { std::free(b.data); }
    std::string text() const { return std::string((const char *)b.data, b.length); }
};

struct Text {
    char *s = nullptr;
    uint64_t len = 0;
    Text(const bigfloat_t *a, int radix, uint64_t n) { len = bigfloat_to_text(&s, a, radix, n); }
    ~Text() { bigfloat_release(s); }
    std::string str() const { return std::string(s, len); }
};

// The text the layout rules give for the digits and exponent MPFR finds.
std::string expected_text(const bigfloat_t *a, int radix, uint64_t n) {
    if (a->limb_count == 0 && a->exponent == EXP_NAN) return "NaN";
    std::string out = a->sign ? "-" : "";
    if (a->limb_count == 0 && a->exponent == EXP_INF) return out + "Inf";
    int64_t E = 0;
    std::string d(n, '0');
    if (a->limb_count != 0) d = oracle_radix_digits(a, radix, n, &E);
    int64_t nd = (int64_t)n;
    if (E >= -5 && E <= 0) return out + "0." + std::string((size_t)-E, '0') + d;
    if (E > 0 && E < nd) return out + d.substr(0, (size_t)E) + "." + d.substr((size_t)E);
    if (E == nd) return out + d;
    out += d.substr(0, 1) + (n > 1 ? "." + d.substr(1) : "");
    char exp[40];
    if (radix == 2 || radix == 4 || radix == 8 || radix == 16)
        std::snprintf(exp, sizeof exp, "p%" PRId64, (E - 1) * __builtin_ctz((unsigned)radix));
    else
        std::snprintf(exp, sizeof exp, "%c%" PRId64, radix <= 10 ? 'e' : '@', E - 1);
    return out + exp;
}

} // namespace

// ---- Byte buffer ----------------------------------------------------------------------------

// Growth is amortised: byte by byte to 100000 bytes the capacity always covers the length,
// the requests are logarithmic in the length and their sizes add up to a small multiple of it;
// a reserved capacity is used without asking again.
TEST(Bytebuf, GrowthIsAmortised) {
    Buf s;
    ASSERT_EQ(bytebuf_append(&s.b, "hello", 5), 0);
    EXPECT_EQ(s.alloc.sizes.size(), 1u);
    EXPECT_GE(s.b.capacity, 5u);

    Buf t;
    std::string want;
    const uint64_t n = 100000;
    for (uint64_t i = 0; i < n; i++) {
        const uint8_t c = (uint8_t)('a' + i % 26);
        ASSERT_EQ(bytebuf_append_byte(&t.b, c), 0);
        want += (char)c;
        ASSERT_GE(t.b.capacity, t.b.length);
    }
    EXPECT_EQ(t.text(), want);
    const uint64_t requests = t.alloc.sizes.size();
    uint64_t requested = 0;
    for (uint64_t size : t.alloc.sizes) requested += size;
    EXPECT_LE(requests, 2 * (64 - (uint64_t)__builtin_clzll(n)) + 8) << "requests for " << n << " bytes";
    EXPECT_LE(requested, 6 * n);

    Buf u;
    ASSERT_EQ(bytebuf_append_str(&u.b, "abc"), 0);
    ASSERT_EQ(bytebuf_reserve(&u.b, 2), 0); // already large enough: no request
    EXPECT_EQ(u.alloc.sizes.size(), 1u);
    ASSERT_EQ(bytebuf_reserve(&u.b, 100), 0);
    EXPECT_GE(u.b.capacity, 100u);
    const uint64_t after_reserve = u.alloc.sizes.size();
    for (int i = 0; i < 90; i++) ASSERT_EQ(bytebuf_append_byte(&u.b, 'x'), 0);
    ASSERT_EQ(bytebuf_append_byte(&u.b, 0), 0);
    EXPECT_EQ(u.alloc.sizes.size(), after_reserve);
    EXPECT_EQ(u.b.length, 94u);
    EXPECT_EQ(u.b.data[93], 0);
}

TEST(Bytebuf, FailedGrowthKeepsTheBytesAndStaysFailed) {
    Buf s;
    ASSERT_EQ(bytebuf_append(&s.b, "ab", 2), 0);
    ASSERT_EQ(bytebuf_reserve(&s.b, 4), 0);
    s.alloc.fail = true;
    size_t calls = s.alloc.sizes.size();
    EXPECT_EQ(bytebuf_append(&s.b, "cde", 3), -1);
    EXPECT_EQ(s.alloc.sizes.size(), calls + 1);
    EXPECT_EQ(s.b.failed, 1);
    EXPECT_EQ(s.b.length, 2u);
    EXPECT_EQ(s.b.capacity, 4u);
    EXPECT_EQ(s.text(), "ab");

    s.alloc.fail = false; // a later growth fails at once, without asking again
    EXPECT_EQ(bytebuf_append(&s.b, "cde", 3), -1);
    EXPECT_EQ(bytebuf_append_fmt(&s.b, "%0200d", 7), -1);
    EXPECT_EQ(bytebuf_reserve(&s.b, 5), -1);
    EXPECT_EQ(s.alloc.sizes.size(), calls + 1);
    EXPECT_EQ(bytebuf_append(&s.b, "cd", 2), 0); // still fits
    EXPECT_EQ(s.text(), "abcd");

    Buf e;
    e.alloc.fail = true;
    EXPECT_EQ(bytebuf_append_str(&e.b, "x"), -1);
    EXPECT_EQ(e.b.data, nullptr);
    EXPECT_EQ(e.b.length, 0u);
    EXPECT_EQ(e.b.capacity, 0u);
}

TEST(Bytebuf, FormatShortOnStackLongInPlace) {
    const std::string long_arg(300, 'q');
    // An empty buffer makes one request: for a long text, room for its NUL too.
    for (int width : {127, 128, 200}) {
        Buf s;
        ASSERT_EQ(bytebuf_append_fmt(&s.b, "%0*d", width, 42), 0);
        ASSERT_EQ(s.alloc.sizes.size(), 1u) << width;
        EXPECT_GE(s.alloc.sizes[0], (uint64_t)width + (width >= 128)) << width;
        std::string want = std::string((size_t)width - 2, '0') + "42";
        EXPECT_EQ(s.text(), want);
        if (width >= 128) {
            EXPECT_EQ(s.b.data[s.b.length], 0) << "NUL after the text";
        }
    }
    // The argument list survives the first pass: both are used again in place.
    Buf s;
    ASSERT_EQ(bytebuf_append_str(&s.b, "<"), 0);
    ASSERT_EQ(bytebuf_append_fmt(&s.b, "%s|%d|%s", long_arg.c_str(), -5, "end"), 0);
    EXPECT_EQ(s.text(), "<" + long_arg + "|-5|end");
}

// ---- Digits ---------------------------------------------------------------------------------

TEST(PutDigits, DigitsPerLimbTable) {
    for (int radix = 2; radix <= 36; radix++) {
        unsigned k = radix_digits_per_limb[radix - 2];
        if ((radix & (radix - 1)) == 0) {
            EXPECT_EQ(k, 64u / (unsigned)__builtin_ctz((unsigned)radix)) << radix;
            continue;
        }
        u128 p = 1;
        for (unsigned i = 0; i < k; i++) p *= (unsigned)radix;
        EXPECT_LT(p, (u128)1 << 64) << radix;
        EXPECT_GE(p * (unsigned)radix, (u128)1 << 64) << radix;
    }
}

// Digit counts around the group sizes, the radix point at and around group boundaries, and
// integers whose mantissa ends above the units bit.
TEST(PutDigits, GroupsAndRadixPoint) {
    const uint64_t seed = test_seed(3);
    gmp_randstate_t st;
    gmp_randinit_mt(st);
    gmp_randseed_ui(st, (unsigned long)seed);
    for (int radix : {2, 3, 8, 10, 16, 32, 36}) {
        uint64_t k = radix_digits_per_limb[radix - 2];
        for (uint64_t n : {(uint64_t)1, (uint64_t)2, k - 1, k, k + 1, 2 * k + 3, (uint64_t)150}) {
            for (int shape = 0; shape < 3; shape++) {
                mpz_t z, bound;
                mpz_inits(z, bound, nullptr);
                mpz_ui_pow_ui(bound, (unsigned long)radix, n);
                if (shape == 0) mpz_urandomm(z, st, bound);
                if (shape == 1) mpz_sub_ui(z, bound, 1);
                if (shape == 2 && n > 3) { // few bits followed by a long run of zero bits
                    mpz_set_ui(z, 5);
                    mpz_mul_2exp(z, z, mpz_sizeinbase(bound, 2) - 4);
                }
                char *zs = mpz_get_str(nullptr, radix, z);
                std::string digits(zs);
                free(zs);
                if (mpz_sgn(z) == 0) digits = "";
                digits = std::string(n - digits.size(), '0') + digits;
                Big a;
                set_integer(&a, z);
                mpz_clears(z, bound, nullptr);
                for (uint64_t dot : {(uint64_t)0, (uint64_t)1, k - 1, k, k + 1, n - 1, n, n + 5}) {
                    Buf s;
                    put_digits(&s.b, &a, radix, n, dot);
                    std::string want = digits;
                    if (dot < n) want.insert((size_t)dot, ".");
                    EXPECT_EQ(s.text(), want) << "radix " << radix << " n " << n << " dot " << dot
                                              << " shape " << shape;
                }
            }
        }
    }
    gmp_randclear(st);
}

// With threads a long digit string is written in blocks, here four of 75000 digits: the text of
// one thread, with the radix point at the front, on a block boundary and either side of it,
// inside a block, at the last digit and past the end.
TEST(PutDigits, BlocksInThreadsGiveTheTextOfOneThread) {
    gmp_randstate_t st;
    gmp_randinit_mt(st);
    gmp_randseed_ui(st, (unsigned long)test_seed(4));
    const int previous = bigfloat_set_threads(4);
    const uint64_t n = 300001;
    for (int radix : {3, 10}) {
        mpz_t z, bound;
        mpz_inits(z, bound, nullptr);
        mpz_ui_pow_ui(bound, (unsigned long)radix, n);
        mpz_urandomm(z, st, bound);
        char *zs = mpz_get_str(nullptr, radix, z);
        const std::string digits = std::string(n - std::strlen(zs), '0') + zs;
        free(zs);
        Big a;
        set_integer(&a, z);
        mpz_clears(z, bound, nullptr);
        for (uint64_t dot : {(uint64_t)0, (uint64_t)1, (uint64_t)74999, (uint64_t)75000,
                             (uint64_t)75001, (uint64_t)160007, n - 1, n}) {
            Buf s;
            put_digits(&s.b, &a, radix, n, dot);
            std::string want = digits;
            if (dot < n) want.insert((size_t)dot, ".");
            EXPECT_TRUE(s.text() == want) << "radix " << radix << " dot " << dot;
        }
    }
    bigfloat_set_threads(previous);
    gmp_randclear(st);
}

// ---- Text -----------------------------------------------------------------------------------

TEST(ToText, Examples) {
    oracle_init(); // MPFR's widest exponent range for the values read below
    Mp x(256);
    struct Case {
        const char *value; // exact in 256 bits; "pi", "-pi", "nan", "-inf", "inf", "-0"
        int radix;
        uint64_t n;
        const char *text;
    };
    const Case cases[] = {
        {"pi", 10, 5, "3.1415"},
        {"-pi", 10, 3, "-3.14"},
        {"100", 10, 3, "100"},             // E = n: no point
        {"1e6", 10, 3, "1.00e6"},          //
        {"1000", 10, 3, "1.00e3"},         // E = n + 1
        {"0x1p-10", 10, 3, "0.000976"},    //
        {"0x1p-30", 10, 4, "9.313e-10"},   //
        {"0x1p-30", 16, 3, "4.00p-32"},    // binary exponent, four per hexadecimal digit
        {"0x1p-17", 10, 3, "0.00000762"},  // E = -5: still fixed
        {"0x1p-20", 10, 3, "9.53e-7"},     // E = -6
        {"0", 10, 4, "0.0000"},            //
        {"-0", 10, 2, "-0.00"},            //
        {"nan", 10, 7, "NaN"},             //
        {"-inf", 10, 7, "-Inf"},           //
        {"inf", 16, 2, "Inf"},             //
        {"3e5", 10, 1, "3e5"},             // one digit: no point
        {"3", 10, 1, "3"},                 //
        {"0x1p50", 32, 2, "1.0@10"},       // radix above 10: "@"
        {"35", 36, 2, "z.0"},              //
        {"255", 16, 1, "fp4"},             //
        {"5", 2, 3, "101"},                //
        {"0.1875", 2, 2, "0.0011"},        //
        {"1e-7", 3, 2, "1.1e-15"},         // 3^-15 <= 1e-7 < 3^-14
        {"pi", 16, 9, "3.243f6a88"},       //
        {"-123456789", 7, 12, "-3026236221.00"},
        // The first estimate of E one too high (these came out as "0.9999e-655911705514964"
        // and "0.2222e483615324366283" while the estimate could only grow).
        {"0x1p-2178891522315645", 10, 5, "9.9999e-655911705514965"},
        {"0x1p766512153894657", 3, 5, "2.2222e483615324366282"},
        // Exponent e_min + 9: the scale 10^(5 - E) lies far above e_max.
        {"0x1p-2305843009213693941", 10, 5, "5.9742e-694127911065419639"},
        {"0x1p-2305843009213693941", 16, 5, "8.0000p-2305843009213693944"},
        {"-0x1p2305843009213693951", 36, 3, "-1.j4@446010920578230223"}, // at e_max
    };
    for (const Case &c : cases) {
        Big a;
        if (std::strcmp(c.value, "nan") == 0) bigfloat_set_nan(&a);
        else if (std::strcmp(c.value, "-inf") == 0) bigfloat_set_inf(&a, 1);
        else if (std::strcmp(c.value, "inf") == 0) bigfloat_set_inf(&a, 0);
        else if (std::strcmp(c.value, "-0") == 0) bigfloat_set_zero(&a, 1);
        else {
            if (std::strcmp(c.value + (c.value[0] == '-'), "pi") == 0) {
                mpfr_const_pi(x, MPFR_RNDN);
                if (c.value[0] == '-') mpfr_neg(x, x, MPFR_RNDN);
            } else {
                mpfr_set_str(x, c.value, 0, MPFR_RNDN);
            }
            from_mpfr(&a, x);
        }
        Text t(&a, c.radix, c.n);
        EXPECT_EQ(t.str(), c.text) << c.value << " radix " << c.radix << " n " << c.n;
        EXPECT_EQ(t.len, std::strlen(c.text));
        EXPECT_EQ(t.s[t.len], '\0');
    }

    // Just below one: truncated, never rounded up to 1.0000.
    mpfr_set_ui(x, 1, MPFR_RNDN);
    mpfr_div_2ui(x, x, 100, MPFR_RNDN);
    mpfr_ui_sub(x, 1, x, MPFR_RNDN);
    Big a;
    from_mpfr(&a, x);
    EXPECT_EQ(Text(&a, 10, 5).str(), "0.99999");
}

// Random numbers in every radix, with the digit exponent E spread over both notations and
// their boundaries (E from -7 to n + 2) as well as far outside them, out to both ends of the
// exponent range.
TEST(ToText, AgreesWithMpfrInEveryRadix) {
    std::mt19937_64 rng = test_rng(77);
    Mp l2(64);
    for (int radix = 2; radix <= 36; radix++) {
        mpfr_set_ui(l2, (unsigned long)radix, MPFR_RNDN);
        mpfr_log2(l2, l2, MPFR_RNDN);
        double log2_radix = mpfr_get_d(l2, MPFR_RNDN);
        for (int iter = 0; iter < 40; iter++) {
            uint64_t n;
            switch (iter % 10) {
            case 0: n = 1; break;
            case 1: n = 1000 + rng() % 2500; break;
            case 2: n = 100 + rng() % 400; break;
            default: n = 1 + rng() % 40; break;
            }
            int64_t E = (iter & 1) ? (int64_t)(rng() % (n + 10)) - 7
                                   : (int64_t)(rng() % 2001) - 1000;
            int64_t ea = (int64_t)((double)E * log2_radix) + (int64_t)(rng() % 5) - 2;
            if (iter % 4 == 2) ea = radix_random_exponent(rng); // anywhere in the range
            size_t limbs = 1 + rng() % (iter % 7 == 0 ? 60 : 5);
            Big a;
            random_record(&a, rng, limbs, ea, random_pattern(rng));
            Big copy(a);
            Text t(&a, radix, n);
            EXPECT_EQ(t.str(), expected_text(&a, radix, n))
                << "radix " << radix << " n " << n << " a " << describe(&a);
            EXPECT_EQ(t.s[t.len], '\0');
            ASSERT_EQ(a->limb_count, copy->limb_count); // a is left as it was
            EXPECT_TRUE(a->sign == copy->sign && a->exponent == copy->exponent &&
                        std::equal(a->limbs, a->limbs + a->limb_count, copy->limbs));
        }
    }
}

namespace {

void expect_text(const bigfloat_t *a, int radix, uint64_t n) {
    Text t(a, radix, n);
    EXPECT_EQ(t.str(), expected_text(a, radix, n))
        << "radix " << radix << " n " << n << " a " << describe(a);
    EXPECT_EQ(t.s[t.len], '\0');
}

void set_one_limb(bigfloat_t *r, limb_t m, int64_t exponent, int sign) {
    bigfloat_resize(r, 1);
    r->limbs[0] = m;
    r->exponent = exponent;
    r->sign = sign;
}

} // namespace

// Both ends of the exponent range in every radix: the largest numbers, the smallest normal
// ones, those up to about n * log2(radix) bits above e_min (where the conversion used to stop
// the process), and subnormals down to the smallest exponent a record can carry.
TEST(ToText, RangeEndsInEveryRadix) {
    std::mt19937_64 rng = test_rng(13);
    const int64_t emax = flags_emax(0), emin = flags_emin(0);
    const int64_t lowest = emin + 1 - PREC_INF;
    for (int radix = 2; radix <= 36; radix++) {
        for (uint64_t n : {1, 5, 40}) {
            const int64_t scale_bits = log2_radix_scale((int64_t)n, radix, false, true);
            std::vector<int64_t> exponents = {emax, emax - 1, emin, emin - 1, emin - 12345,
                                              (int64_t)mpfr_get_emin_min(), lowest};
            for (int64_t d = -2; d <= 2; d++) exponents.push_back(emin + scale_bits + d);
            for (int64_t exponent : exponents) {
                Big a;
                set_one_limb(&a, (limb_t)1 << 63, exponent, 0);
                expect_text(&a, radix, n);
                set_one_limb(&a, ~(limb_t)0, exponent, 1);
                expect_text(&a, radix, n);
                random_record(&a, rng, 1 + rng() % 3, exponent, Pattern::Random);
                expect_text(&a, radix, n);
            }
        }
        if (HasFailure()) break;
    }
}

// Where the first estimate of the digit count is one off, the text still starts with a
// nonzero digit.
TEST(ToText, FirstEstimateOneOff) {
    for (const EstimateMisses &row : ESTIMATE_MISSES) {
        for (int64_t exponent : row.exponents) {
            for (uint64_t n : {1, 5, 30}) {
                Big a;
                set_one_limb(&a, (limb_t)1 << 63, exponent, (int)(n & 1));
                Text t(&a, row.radix, n);
                EXPECT_EQ(t.str(), expected_text(&a, row.radix, n))
                    << "radix " << row.radix << " n " << n << " a " << describe(&a);
                EXPECT_NE(t.s[a->sign], '0') << t.str();
            }
        }
    }
}

// Arguments outside the contract stop the process with the function and the argument named,
// before any special value is looked at (radix 40 used to end in SIGFPE).
TEST(ToTextDeathTest, ArgumentsOutsideTheContract) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Big one(1), nan;
    bigfloat_set_nan(&nan);
    char *s = nullptr;
    EXPECT_DEATH(bigfloat_to_text(&s, &one, 40, 5),
                 "libvesk: bigfloat_to_text: radix 40 is outside 2\\.\\.36");
    EXPECT_DEATH(bigfloat_to_text(&s, &one, 1, 5),
                 "libvesk: bigfloat_to_text: radix 1 is outside 2\\.\\.36");
    EXPECT_DEATH(bigfloat_to_text(&s, &nan, -3, 5), "libvesk: bigfloat_to_text: radix -3 is");
    EXPECT_DEATH(bigfloat_to_text(&s, &one, 10, 0),
                 "libvesk: bigfloat_to_text: n_digits 0 must be at least 1");
    EXPECT_DEATH(bigfloat_to_text(&s, &nan, 10, 0), "libvesk: bigfloat_to_text: n_digits 0");
}

namespace {

// Fails every request above 50000 bytes: the digit text of 2^0 in radix 2 is the only one.
void *small_blocks_only(void *block, uint64_t size) {
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    return size > 50000 ? nullptr : std::realloc(block, size);
}

} // namespace

// A text that cannot grow is reported, not cut short.
TEST(ToTextDeathTest, FailedGrowthReportsOutOfMemory) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Big one(1);
    EXPECT_EXIT(
        {
            bigfloat_set_allocator(small_blocks_only);
            char *s = nullptr;
            bigfloat_to_text(&s, &one, 2, 100000);
            std::exit(0);
        },
        testing::ExitedWithCode(1), "out of memory: an allocation of 100001 bytes");
}
