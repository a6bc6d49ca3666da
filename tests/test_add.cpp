// Addition and subtraction: the special values and signs of zero as a table, the fixtures where
// the truncated sum, its carry, the cancellation count or the skipping of empty limbs would go
// wrong, the integer addition and the mantissa comparison, a randomized comparison with MPFR in
// every mode and every aliasing of the result with the operands, and another across the whole
// exponent range (narrow ranges, both ends, subnormals) with the statuses. The randomized
// comparisons run long under VESK_TEST_SCALE=big (the slow entry test_add_slow).
#include <gtest/gtest.h>

#include "oracle.h"
#include "vesk_internal.h"

namespace {

// x = a + (-1)^neg b exactly (a, b finite), an exact zero signed as the mode signs it. An
// operand that lies wholly below the other one and below every bit the rounding to prec reads
// is moved up to just below them first: the rounding, within any range, does not tell the two
// sums apart, and x stays short.
void exact_sum(mpfr_t x, const bigfloat_t *a, const bigfloat_t *b, int neg, uint64_t prec,
               uint32_t mode) {
    Big moved;
    const bigfloat_t *pa = a, *pb = b;
    if (a->limb_count && b->limb_count && prec != (uint64_t)PREC_INF) {
        const bool a_high = a->exponent >= b->exponent;
        const bigfloat_t *hi = a_high ? a : b, *lo = a_high ? b : a;
        const int64_t reach = 64 * (int64_t)(a->limb_count + b->limb_count) + (int64_t)prec + 64;
        if (hi->exponent - lo->exponent > reach) {
            bigfloat_set(&moved, lo);
            moved->exponent = hi->exponent - reach;
            (a_high ? pb : pa) = &moved;
        }
    }
    Mp xa, xb;
    to_mpfr(xa, pa);
    to_mpfr(xb, pb);
    mpfr_prec_t bits;
    if (pa->limb_count && pb->limb_count) {
        const int64_t top = std::max(pa->exponent, pb->exponent) + 1;
        const int64_t bottom = std::min(pa->exponent - 64 * (int64_t)pa->limb_count,
                                        pb->exponent - 64 * (int64_t)pb->limb_count);
        bits = (mpfr_prec_t)(top - bottom + 2);
    } else {
        bits = 64 * (mpfr_prec_t)(pa->limb_count + pb->limb_count) + 2;
    }
    mpfr_set_prec(x, bits);
    const mpfr_rnd_t rnd = mpfr_mode(mode);
    const int t = neg ? mpfr_sub(x, xa, xb, rnd) : mpfr_add(x, xa, xb, rnd);
    EXPECT_EQ(t, 0) << "oracle: sum not exact";
}

// Empty when r with status is a + (-1)^neg b (a, b finite) as the library rounds it under
// flags.
std::string check_sum(const bigfloat_t *r, int status, const bigfloat_t *a, const bigfloat_t *b,
                      int neg, uint64_t prec, uint32_t flags) {
    Mp x;
    exact_sum(x, a, b, neg, prec, flags & RND_MASK);
    return check_rounded(r, status, x, 0, prec, flags);
}

std::string case_text(const bigfloat_t *a, const bigfloat_t *b, int neg, uint64_t prec,
                      uint32_t mode) {
    return describe(a) + (neg ? " - " : " + ") + describe(b) + " prec " + std::to_string(prec) +
           " mode " + std::to_string(mode);
}

// ---- Special values and signs of zero ------------------------------------------------------

struct SpecialCase {
    const char *a, *b;
    int neg;
    const char *want;   // under every mode but RND_D
    const char *want_d; // under RND_D
    int status;         // under every mode but RND_F
    int status_f;
};

TEST(AddSpecial, Table) {
    const SpecialCase cases[] = {
        {"1", "1", 0, "2", "2", 0, ST_INEXACT},
        {"1", "1", 1, "0", "-0", 0, 0},
        {"-3", "-3", 1, "0", "-0", 0, 0},
        {"0", "-0", 0, "0", "-0", 0, 0},
        {"-0", "-0", 0, "-0", "-0", 0, 0},
        {"0", "-0", 1, "0", "0", 0, 0},
        {"-0", "0", 1, "-0", "-0", 0, 0},
        {"0", "0", 1, "0", "-0", 0, 0},
        {"5", "0", 0, "5", "5", 0, ST_INEXACT},
        {"0", "5", 0, "5", "5", 0, ST_INEXACT},
        {"-0", "5", 1, "-5", "-5", 0, ST_INEXACT},
        {"5", "-0", 1, "5", "5", 0, ST_INEXACT},
        {"@Inf@", "@Inf@", 1, "@NaN@", "@NaN@", ST_INVALID_OP, ST_INVALID_OP},
        {"-@Inf@", "@Inf@", 0, "@NaN@", "@NaN@", ST_INVALID_OP, ST_INVALID_OP},
        {"@Inf@", "@Inf@", 0, "@Inf@", "@Inf@", 0, 0},
        {"@Inf@", "5", 1, "@Inf@", "@Inf@", 0, 0},
        {"5", "@Inf@", 1, "-@Inf@", "-@Inf@", 0, 0},
        {"-@Inf@", "7", 0, "-@Inf@", "-@Inf@", 0, 0},
        {"0", "@Inf@", 1, "-@Inf@", "-@Inf@", 0, 0},
        {"-@Inf@", "-0", 1, "-@Inf@", "-@Inf@", 0, 0},
        {"@NaN@", "1", 0, "@NaN@", "@NaN@", 0, 0},
        {"1", "@NaN@", 1, "@NaN@", "@NaN@", 0, 0},
        {"@NaN@", "@NaN@", 1, "@NaN@", "@NaN@", 0, 0},
        {"@Inf@", "@NaN@", 0, "@NaN@", "@NaN@", 0, 0},
        {"-0", "@NaN@", 0, "@NaN@", "@NaN@", 0, 0},
    };
    for (const SpecialCase &c : cases) {
        Big a = big_from_text(c.a), b = big_from_text(c.b);
        Big want = big_from_text(c.want), want_d = big_from_text(c.want_d);
        for (uint32_t mode : ALL_MODES) {
            SCOPED_TRACE(std::string(c.a) + (c.neg ? " - " : " + ") + c.b + " mode " +
                         std::to_string(mode));
            Big r(12345);
            int st = bigfloat_addsub(&r, &a, &b, 64, mode, c.neg);
            EXPECT_TRUE(same_record(&r, mode == RND_D ? &want_d : &want)) << describe(&r);
            EXPECT_EQ(st, mode == RND_F ? c.status_f : c.status);
            EXPECT_EQ(invariant_error(&r, 64), "");
        }
    }
}

TEST(AddSpecial, OperandPlusZeroIsRoundedToPrecision) {
    std::mt19937_64 rng = test_rng(7);
    Big x, zero;
    random_record(&x, rng, 5, 3, Pattern::Random);
    for (uint32_t mode : ALL_MODES) {
        Big r;
        int st = bigfloat_add(&r, &x, &zero, 100, mode);
        EXPECT_EQ(check_sum(&r, st, &x, &zero, 0, 100, mode), "") << mode;
    }
}

TEST(AddSpecial, OverflowGoesThroughTheRounding) {
    Big top;
    bigfloat_resize(&top, 1);
    top->limbs[0] = ~(limb_t)0;
    top->exponent = (int64_t)1 << 61;
    Big r;
    EXPECT_EQ(bigfloat_add(&r, &top, &top, 64, RND_N), ST_OVERFLOW | ST_INEXACT);
    EXPECT_EQ(r->exponent, EXP_INF);
    EXPECT_EQ(bigfloat_add(&r, &top, &top, 64, RND_Z), ST_OVERFLOW | ST_INEXACT);
    EXPECT_TRUE(same_record(&r, &top)) << describe(&r);
}

// ---- Fixtures --------------------------------------------------------------------------------

TEST(Add, CarryOutOfTheTopLimbGivesANewLimb) {
    Big one(1), r;
    EXPECT_EQ(bigfloat_add(&r, &one, &one, 64, RND_N), 0);
    ASSERT_EQ(r->limb_count, 1u);
    EXPECT_EQ(r->limbs[0], (limb_t)1 << 63);
    EXPECT_EQ(r->exponent, 2);
}

// Long sums split into blocks among the pool's threads: a carry and a borrow that run through
// every block, and the Newton steps' shape (a short number plus a long one far below it, of
// either sign), against MPFR and the same records at every setting.
TEST(Add, LongSumsInBlocksAtEverySetting) {
    std::mt19937_64 rng = test_rng(31);
    const uint64_t n = 100000;
    std::vector<limb_t> top_bit(n, 0);
    top_bit[n - 1] = (limb_t)1 << 63;
    Big ones, power = from_limbs_keeping_zeros(top_bit, 1), unit(1), x, t;
    random_record(&ones, rng, n, 0, Pattern::AllOnes);
    unit->exponent = -(int64_t)(64 * n) + 1;
    random_record(&x, rng, n / 2, 1, Pattern::Random);
    random_record(&t, rng, n, -(int64_t)(32 * n) - 5, Pattern::LongRuns);
    ones->sign = x->sign = t->sign = 0;
    struct Sum {
        const bigfloat_t *a, *b;
        int neg;
        uint64_t prec;
    };
    const Sum sums[] = {{&ones, &unit, 0, PREC_INF}, {&power, &unit, 1, PREC_INF},
                        {&x, &t, 0, 64 * n}, {&x, &t, 1, 64 * n}, {&ones, &t, 1, 64 * n + 7}};
    for (const Sum &c : sums) {
        Big single;
        const int st_single = bigfloat_addsub(&single, c.a, c.b, c.prec, RND_F, c.neg);
        for (int threads : {2, 3, 4}) {
            bigfloat_set_threads(threads);
            for (uint32_t mode : {RND_N, RND_F}) {
                Big r;
                const int st = bigfloat_addsub(&r, c.a, c.b, c.prec, mode, c.neg);
                EXPECT_EQ(check_sum(&r, st, c.a, c.b, c.neg, c.prec, mode), "")
                    << case_text(c.a, c.b, c.neg, c.prec, mode) << ", " << threads << " threads";
                if (mode == RND_F) {
                    EXPECT_TRUE(same_record(&r, &single) && st == st_single);
                }
            }
        }
        bigfloat_set_threads(1);
    }
}

// The result record may be either operand or both: 3^200 + 5 and 3 + 4 into the first operand
// (which once gave 1.36e90 and 4), into the second, and a + a, a - a into a.
TEST(Add, ResultMayBeEitherOperandOrBoth) {
    Big p, one(1), three(3), four(4), five(5), six(6), seven(7);
    bigfloat_pow_ui(&p, 3, 200, PREC_INF, RND_N);
    Big want, a = p, b = five;
    const int st = bigfloat_add(&want, &p, &five, 64, RND_N);
    EXPECT_EQ(st, ST_INEXACT);
    EXPECT_EQ(bigfloat_add(&a, &a, &five, 64, RND_N), st);
    EXPECT_TRUE(same_record(&a, &want)) << describe(&a);
    EXPECT_EQ(bigfloat_add(&b, &p, &b, 64, RND_N), st);
    EXPECT_TRUE(same_record(&b, &want)) << describe(&b);

    Big x = three, y = four;
    EXPECT_EQ(bigfloat_add(&x, &x, &four, 64, RND_N), 0);
    EXPECT_TRUE(same_record(&x, &seven)) << describe(&x);
    EXPECT_EQ(bigfloat_add(&y, &three, &y, 64, RND_N), 0);
    EXPECT_TRUE(same_record(&y, &seven)) << describe(&y);
    Big z = three;
    EXPECT_EQ(bigfloat_add(&z, &z, &z, 64, RND_N), 0);
    EXPECT_TRUE(same_record(&z, &six)) << describe(&z);
    EXPECT_EQ(bigfloat_sub(&z, &z, &z, 64, RND_D), 0);
    EXPECT_EQ(z->exponent, EXP_ZERO);
    EXPECT_EQ(z->sign, 1);
    Big w = four;
    EXPECT_EQ(bigfloat_addsub(&w, &w, &three, 64, RND_N, 1), 0);
    EXPECT_TRUE(same_record(&w, &one)) << describe(&w);
}

struct FixtureCase {
    const char *what;
    const char *a, *b;
    int neg;
    uint64_t prec;
    uint32_t mode;
    std::string want;
    int status;
};

TEST(Add, Fixtures) {
    const FixtureCase cases[] = {
        {"massive cancellation keeps full precision", "0x1.0000000000000000000000001p0", "1", 1,
         64, RND_N, "0x1p-100", 0},
        {"cancellation across a power of two", "1", "0x1.fffffffffffffffffffffffffp-1", 1, 64,
         RND_N, "0x1p-101", 0},
        {"borrow run over whole words", "0x1.00000000000000000000000000000000000001p0",
         "0x1.fffffffffffffffffffffffffffffffffffffffp-1", 1, 200, RND_N,
         "0x1.08p-152", 0},
        {"1 - 2^-200 nearest", "1", "0x1p-200", 1, 53, RND_N, "1", ST_INEXACT},
        {"1 - 2^-200 toward zero", "1", "0x1p-200", 1, 53, RND_Z, "0x1.fffffffffffffp-1",
         ST_INEXACT},
        {"1 - 2^-200 up", "1", "0x1p-200", 1, 53, RND_U, "1", ST_INEXACT},
        {"far below: nearest", "0x1p1000000", "1", 0, 64, RND_N, "0x1p1000000", ST_INEXACT},
        {"far below: up", "0x1p1000000", "1", 0, 64, RND_U, "0x1.0000000000000002p1000000",
         ST_INEXACT},
        {"far below, subtracted: down", "0x1p1000000", "1", 1, 64, RND_D,
         "0x1.fffffffffffffffep999999", ST_INEXACT},
        {"far below, subtracted: nearest", "0x1p1000000", "1", 1, 64, RND_N, "0x1p1000000",
         ST_INEXACT},
        {"exponents 2^62 apart", "0x1p2305843009213693951", "-0x1p-2305843009213693940", 0, 64,
         RND_Z, "0x1.fffffffffffffffep2305843009213693950", ST_INEXACT},
        {"exponents 2^62 apart, up", "0x1p2305843009213693951", "0x1.8p-2305843009213693940", 0,
         80, RND_U, "0x1.00000000000000000002p2305843009213693951", ST_INEXACT},
        {"lone low limb above a gap, down",
         "0x1.000000000000000000000000000000000000000000000002p0", "0x1p-100000", 1, 64, RND_D,
         "1", ST_INEXACT},
        {"lone low limb above a gap, up",
         "0x1.000000000000000000000000000000000000000000000002p0", "0x1p-100000", 1, 64, RND_U,
         "0x1.0000000000000002p0", ST_INEXACT},
        {"tie to even", "0x1p64", "1", 0, 64, RND_N, "0x1p64", ST_INEXACT},
        {"tie away", "0x1p64", "1", 0, 64, RND_NA, "0x1.0000000000000002p64", ST_INEXACT},
        {"tie broken by a far bit", "0x1p64", "0x1.00000000000000000000000001p0", 0, 64, RND_N,
         "0x1.0000000000000002p64", ST_INEXACT},
        {"exact under PREC_INF", "0x1p1000", "0x1p-1000", 1, (uint64_t)PREC_INF, RND_N,
         "0x1." + std::string(499, 'f') + "ep999", 0},
    };
    for (const FixtureCase &c : cases) {
        SCOPED_TRACE(c.what);
        Big a = big_from_text(c.a), b = big_from_text(c.b), want = big_from_text(c.want.c_str()), r;
        int st = bigfloat_addsub(&r, &a, &b, c.prec, c.mode, c.neg);
        EXPECT_TRUE(same_record(&r, &want)) << describe(&r) << " expected " << describe(&want);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(check_sum(&r, st, &a, &b, c.neg, c.prec, c.mode), "");
    }
}

// The two operands share no limb position and their gap is wider than any array could be: a
// sum that walked the gap would not finish.
TEST(Add, WorkIsBoundedByLengthsNotExponentGap) {
    std::mt19937_64 rng = test_rng(11);
    for (int neg = 0; neg < 2; neg++) {
        for (uint64_t prec : {64u, 1000u, 20000u}) {
            Big a, b, r;
            random_record(&a, rng, 40, (int64_t)1 << 60, Pattern::Random);
            random_record(&b, rng, 300, -((int64_t)1 << 60), Pattern::LongRuns);
            for (uint32_t mode : ALL_MODES) {
                int st = bigfloat_addsub(&r, &a, &b, prec, mode, neg);
                EXPECT_EQ(check_sum(&r, st, &a, &b, neg, prec, mode), "")
                    << case_text(&a, &b, neg, prec, mode);
            }
        }
    }
}

TEST(Add, ApplyAliasedResultIsBothOperands) {
    std::mt19937_64 rng = test_rng(3);
    for (int i = 0; i < 50; i++) {
        Big x;
        random_record(&x, rng, 1 + rng() % 20, (int64_t)(rng() % 200) - 100,
                      random_pattern(rng));
        uint64_t prec = 1 + rng() % 1500;
        for (uint32_t mode : ALL_MODES) {
            Big sum = x, diff = x, x2 = x;
            int st = bigfloat_apply_aliased(&sum, &sum, &sum, prec, mode, bigfloat_add);
            EXPECT_EQ(check_sum(&sum, st, &x, &x2, 0, prec, mode), "") << describe(&x);
            st = bigfloat_apply_aliased(&diff, &diff, &diff, prec, mode, bigfloat_sub);
            EXPECT_EQ(st, 0);
            EXPECT_EQ(diff->exponent, EXP_ZERO);
            EXPECT_EQ(diff->sign, mode == RND_D ? 1 : 0);
            EXPECT_EQ(diff->limb_count, 0u);
        }
    }
}

TEST(AddSi, AgainstMpfr) {
    const int64_t values[] = {INT64_MIN, INT64_MIN + 1, -5, -1, 0, 1, 3, INT64_MAX};
    const char *operands[] = {"0x1p63", "0x1.0000000000000000ap63", "-7", "0", "-0", "0x1p-500",
                              "12345678901234567890123456789"};
    for (const char *text : operands) {
        for (int64_t v : values) {
            for (uint64_t prec : {(uint64_t)PREC_INF, (uint64_t)60}) {
                for (uint32_t mode : ALL_MODES) {
                    SCOPED_TRACE(std::string(text) + " + " + std::to_string(v) + " prec " +
                                 std::to_string(prec) + " mode " + std::to_string(mode));
                    Big a = big_from_text(text), r, vb;
                    Mp vx(64);
                    mpfr_set_si(vx, v, MPFR_RNDN);
                    from_mpfr(&vb, vx);
                    int st = bigfloat_add_si(&r, &a, v, prec, mode);
                    EXPECT_EQ(check_sum(&r, st, &a, &vb, 0, prec, mode), "");
                    int st_in_place = bigfloat_add_si(&a, &a, v, prec, mode);
                    EXPECT_EQ(st_in_place, st);
                    EXPECT_TRUE(same_record(&a, &r));
                }
            }
        }
    }
    // The smallest value subtracts exactly 2^63.
    Big two63 = big_from_text("0x1p63"), r;
    EXPECT_EQ(bigfloat_add_si(&r, &two63, INT64_MIN, PREC_INF, RND_N), 0);
    EXPECT_EQ(r->exponent, EXP_ZERO);
    EXPECT_EQ(r->sign, 0);
}

TEST(CmpMant, Table) {
    const limb_t TOP = (limb_t)1 << 63;
    struct {
        std::vector<limb_t> a, b; // least significant first
        int want;
    } cases[] = {
        {{TOP}, {1, TOP}, -1},
        {{1, TOP}, {TOP}, 1},
        {{5, TOP}, {5, TOP}, 0},
        {{}, {}, 0},
        {{7, 0, TOP}, {TOP}, 1},
        {{~(limb_t)0}, {TOP, ~(limb_t)0 - 1}, 1},
        {{TOP, TOP + 1}, {~(limb_t)0, TOP}, 1},
        {{0, TOP}, {TOP}, 0},
    };
    for (auto &c : cases) {
        bigfloat_t a = {0, 1, c.a.size(), c.a.data()}, b = {1, -40, c.b.size(), c.b.data()};
        EXPECT_EQ(bigfloat_cmp_mant(&a, &b), c.want);
        EXPECT_EQ(bigfloat_cmp_mant(&b, &a), -c.want);
    }
}

// ---- Random operands against MPFR --------------------------------------------------------------

size_t random_len(std::mt19937_64 &rng) {
    unsigned k = rng() % 10;
    if (k < 6) return 1 + rng() % 8;
    if (k < 9) return 9 + rng() % 56;
    return 65 + rng() % 336;
}

// A precision: edges of a limb, anything up to tens of thousands of bits, exact, or shorter
// than the operands (so that the sum is truncated and the low limbs become a sticky bit).
uint64_t random_prec(std::mt19937_64 &rng, size_t limbs) {
    static const uint64_t edges[] = {1, 2, 53, 63, 64, 65, 126, 127, 128, 129, 190, 191, 192};
    switch (rng() % 10) {
    case 8:
    case 9: return 1 + rng() % (64 * limbs);
    case 0: return edges[rng() % (sizeof edges / sizeof edges[0])];
    case 1: return 1 + rng() % 300;
    case 2: return 64 * (1 + rng() % 30) - 2 + rng() % 5;
    case 3: return 1 + rng() % 30000;
    case 4: return (uint64_t)PREC_INF;
    default: return 1 + rng() % 3000;
    }
}

// The exponent gap between the operands: none, one bit, inside the operands, around the
// precision, past everything, or wider than any array.
int64_t random_gap(std::mt19937_64 &rng, uint64_t span, uint64_t prec, bool exact) {
    const uint64_t p = prec == (uint64_t)PREC_INF ? span : prec;
    switch (rng() % 8) {
    case 0: return 0;
    case 1: return 1;
    case 2: return 2 + rng() % 129;
    case 3: return (int64_t)(rng() % (span + 256));
    case 4: return (int64_t)(p + rng() % 130) - 65 > 0 ? (int64_t)(p + rng() % 130) - 65 : 0;
    case 5: return (int64_t)(span + p + rng() % (exact ? 20000 : 1000000));
    case 6: return exact ? (int64_t)(rng() % 100000) : ((int64_t)1 << 40) + (int64_t)(rng() >> 24);
    default: return (int64_t)(rng() % 64);
    }
}

// b = a + delta exactly, delta far smaller than a: a - b then cancels most of a's bits.
void near_copy(bigfloat_t *b, std::mt19937_64 &rng, const bigfloat_t *a) {
    Big delta;
    int64_t shift = 1 + (int64_t)(rng() % (64 * a->limb_count + 130));
    random_record(&delta, rng, 1 + rng() % 8, a->exponent - shift,
                  random_pattern(rng));
    Mp x, y, s(64 * (a->limb_count + delta->limb_count) + shift + 130);
    to_mpfr(x, a);
    to_mpfr(y, &delta);
    mpfr_add(s, x, y, MPFR_RNDN);
    from_mpfr(b, s);
}

struct RandomSum {
    Big a, b;
    int neg;
    uint64_t prec;
};

RandomSum random_sum(std::mt19937_64 &rng) {
    RandomSum c;
    const size_t na = random_len(rng), nb = random_len(rng);
    c.prec = random_prec(rng, na > nb ? na : nb);
    c.neg = (int)(rng() & 1);
    const bool exact = c.prec == (uint64_t)PREC_INF;
    const int64_t ea = (int64_t)(rng() % 2001) - 1000;
    random_record(&c.a, rng, na, ea, random_pattern(rng));
    const unsigned kind = rng() % 20;
    if (kind < 5) {
        near_copy(&c.b, rng, &c.a);
        c.b->sign = c.a->sign ^ 1 ^ c.neg; // an effective subtraction
    } else if (kind == 5) {
        c.b = c.a;
        c.b->sign = (int)(rng() & 1);
    } else if (kind == 6) {
        bigfloat_set_zero(&c.b, (int)(rng() & 1));
    } else {
        int64_t gap = random_gap(rng, 64 * (na + nb), c.prec, exact);
        random_record(&c.b, rng, nb, ea - gap, random_pattern(rng));
    }
    if (rng() & 1) std::swap(c.a, c.b);
    return c;
}

TEST(AddRandom, AgainstMpfrInEveryModeAndAliasing) {
    std::mt19937_64 rng = test_rng(20240601);
    int failures = 0;
    const uint64_t cases = scaled(20000, 3000000);
    for (uint64_t i = 0; i < cases && failures < 10; i++) {
        RandomSum c = random_sum(rng);
        for (uint32_t mode : ALL_MODES) {
            Big r;
            int st = bigfloat_addsub(&r, &c.a, &c.b, c.prec, mode, c.neg);
            std::string err = check_sum(&r, st, &c.a, &c.b, c.neg, c.prec, mode);
            bigfloat_binop_fn fn = c.neg ? bigfloat_sub : bigfloat_add;
            Big ra = c.a, rb = c.b, da = c.a, db = c.b;
            int st_a = bigfloat_apply_aliased(&ra, &ra, &c.b, c.prec, mode, fn);
            int st_b = bigfloat_apply_aliased(&rb, &c.a, &rb, c.prec, mode, fn);
            int st_da = fn(&da, &da, &c.b, c.prec, mode);
            int st_db = fn(&db, &c.a, &db, c.prec, mode);
            if (err.empty() && !(same_record(&ra, &r) && st_a == st))
                err = "result = a differs: " + describe(&ra);
            if (err.empty() && !(same_record(&rb, &r) && st_b == st))
                err = "result = b differs: " + describe(&rb);
            if (err.empty() && !(same_record(&da, &r) && st_da == st))
                err = "result = a (direct) differs: " + describe(&da);
            if (err.empty() && !(same_record(&db, &r) && st_db == st))
                err = "result = b (direct) differs: " + describe(&db);
            if (!err.empty()) {
                ADD_FAILURE() << err << "\n  case " << i << ": "
                              << case_text(&c.a, &c.b, c.neg, c.prec, mode)
                              << "\n  got " << describe(&r) << " status " << st;
                failures++;
            }
        }
    }
}

// ---- Random operands across the exponent range -----------------------------------------------

// A sum whose operands lie anywhere in the range of flags (or just below it), in the ways
// random_sum builds them: near copies that cancel, equal magnitudes, a zero, any gap, and
// (below PREC_INF) two independent exponents of the range.
RandomSum range_sum(std::mt19937_64 &rng, int64_t emin, int64_t emax) {
    RandomSum c;
    const size_t na = random_len(rng), nb = random_len(rng);
    c.prec = rng() % 4 ? random_prec(rng, na > nb ? na : nb) : 1 + rng() % 70;
    c.neg = (int)(rng() & 1);
    const bool exact = c.prec == (uint64_t)PREC_INF;
    const int64_t ea = range_exponent(rng, emin, emax, c.prec);
    random_record(&c.a, rng, na, ea, random_pattern(rng));
    const unsigned kind = rng() % 20;
    if (kind < 4) {
        near_copy(&c.b, rng, &c.a);
        c.b->sign = c.a->sign ^ 1 ^ c.neg;
    } else if (kind == 4) {
        c.b = c.a;
        c.b->sign = (int)(rng() & 1);
    } else if (kind == 5) {
        bigfloat_set_zero(&c.b, (int)(rng() & 1));
    } else if (kind < 10 && !exact) {
        random_record(&c.b, rng, nb, range_exponent(rng, emin, emax, c.prec),
                      random_pattern(rng));
    } else {
        const int64_t gap =
            kind < 14 ? (int64_t)(rng() % 4) : random_gap(rng, 64 * (na + nb), c.prec, exact);
        random_record(&c.b, rng, nb, ea - gap, random_pattern(rng));
    }
    if (rng() & 1) std::swap(c.a, c.b);
    return c;
}

TEST(AddRandom, AcrossTheExponentRangeWithStatuses) {
    std::mt19937_64 rng = test_rng(20261222);
    int failures = 0;
    const uint64_t cases = scaled(4000, 600000);
    for (uint64_t i = 0; i < cases && failures < 10; i++) {
        const uint32_t range = random_range_flags(rng);
        const int64_t emax = oracle_emax(range), emin = oracle_emin(range);
        RandomSum c = range_sum(rng, emin, emax);
        for (uint32_t mode : ALL_MODES) {
            const uint32_t flags = range | mode;
            Big r, ra = c.a;
            const int st = bigfloat_addsub(&r, &c.a, &c.b, c.prec, flags, c.neg);
            std::string err = check_sum(&r, st, &c.a, &c.b, c.neg, c.prec, flags);
            const int st_a = bigfloat_addsub(&ra, &ra, &c.b, c.prec, flags, c.neg);
            if (err.empty() && !(same_record(&ra, &r) && st_a == st))
                err = "result = a differs: " + describe(&ra);
            if (!err.empty()) {
                ADD_FAILURE() << err << "\n  case " << i << ": "
                              << case_text(&c.a, &c.b, c.neg, c.prec, mode) << " flags 0x"
                              << std::hex << flags << std::dec << "\n  got " << describe(&r)
                              << " status " << st;
                failures++;
            }
        }
    }
}

} // namespace
