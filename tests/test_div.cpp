// Division and reciprocal against MPFR: correctly rounded quotients in modes 0-4 and faithful
// ones under RND_F for every method (long division by one limb and by many, the reciprocal
// product, the exact large quotient) on both sides of the size switch; the special values;
// crafted operands for the quotient-limb estimate and the large-quotient correction; quotients
// at exponents across the whole range, narrow ranges and subnormals, with the statuses beside
// the range's ends; the result record as either operand; the argument checks; the faithful
// reciprocal and its one-limb base case, across the range too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include "div_check.h"
#include "oracle.h"
#include "vesk_internal.h"

namespace {

const Pattern SIZED_PATTERNS[] = {Pattern::Random, Pattern::AllOnes, Pattern::LongRuns};

Big from_double(double x) {
    Mp m(64);
    mpfr_set_d(m, x, MPFR_RNDN);
    Big r;
    from_mpfr(&r, m);
    return r;
}

enum Kind { NAN_, INF, ZERO, FIN };

Big special(Kind k, int sign) {
    Big r;
    switch (k) {
    case NAN_: bigfloat_set_nan(&r); break;
    case INF: bigfloat_set_inf(&r, sign); break;
    case ZERO: bigfloat_set_zero(&r, sign); break;
    case FIN: bigfloat_set_ui(&r, 5); r->sign = sign; break;
    }
    return r;
}

struct SpecialCase {
    Kind a;
    int sa;
    Kind b;
    int sb;
    Kind want;
    int want_sign;
    int want_status;
};

TEST(Div, SpecialValues) {
    const SpecialCase cases[] = {
        {ZERO, 0, ZERO, 0, NAN_, 0, ST_INVALID_OP}, {INF, 0, INF, 1, NAN_, 0, ST_INVALID_OP},
        {FIN, 0, ZERO, 0, INF, 0, ST_DIVIDE_ZERO},  {FIN, 1, ZERO, 0, INF, 1, ST_DIVIDE_ZERO},
        {FIN, 0, ZERO, 1, INF, 1, ST_DIVIDE_ZERO},  {INF, 0, ZERO, 0, INF, 0, 0},
        {INF, 1, ZERO, 0, INF, 1, 0},               {INF, 1, FIN, 1, INF, 0, 0},
        {ZERO, 0, FIN, 0, ZERO, 0, 0},              {ZERO, 1, FIN, 0, ZERO, 1, 0},
        {ZERO, 0, INF, 1, ZERO, 1, 0},              {FIN, 0, INF, 0, ZERO, 0, 0},
        {FIN, 1, INF, 0, ZERO, 1, 0},               {NAN_, 0, ZERO, 0, NAN_, 0, 0},
        {ZERO, 0, NAN_, 0, NAN_, 0, 0},             {NAN_, 0, INF, 0, NAN_, 0, 0},
        {INF, 0, NAN_, 0, NAN_, 0, 0},              {FIN, 1, NAN_, 0, NAN_, 0, 0},
    };
    for (const SpecialCase &c : cases) {
        Big a = special(c.a, c.sa), b = special(c.b, c.sb);
        for (uint32_t mode : ALL_MODES) {
            Big r(123); // a result that held limbs must release them
            const int status = bigfloat_div(&r, &a, &b, 64, mode);
            Big want = special(c.want, c.want_sign);
            EXPECT_EQ(status, c.want_status) << describe(&a) << " / " << describe(&b);
            EXPECT_EQ(r->limb_count, 0u);
            EXPECT_EQ(r->limbs, nullptr);
            EXPECT_EQ(r->exponent, want->exponent) << describe(&a) << " / " << describe(&b);
            EXPECT_EQ(r->sign, want->sign) << describe(&a) << " / " << describe(&b);
        }
    }
}

struct SizeCase {
    const char *what;
    uint64_t na, nb, prec;
    int reps;
};

// Random operands of exact limb counts in every mode. Working size n = max(na, (prec+65)/64);
// the Newton methods take over at n >= 300 with a divisor of 301 limbs or more.
TEST(Div, RandomAgainstMpfrAcrossMethods) {
    const SizeCase cases[] = {
        {"one limb by one limb, tiny precision", 1, 1, 1, 30},
        {"one quotient step pair, plain division", 1, 1, 60, 30},
        {"n = 2, reciprocal step", 1, 1, 64, 30},
        {"one-limb divisor, long dividend", 9, 1, 300, 20},
        {"two-limb divisor, n <= 2", 2, 2, 100, 30},
        {"two-limb divisor, n > 2", 2, 2, 200, 30},
        {"divisor longer than dividend", 2, 7, 64, 20},
        {"mid sizes", 12, 9, 1000, 10},
        {"working size 299 by dividend, long division", 299, 301, 64, 2},
        {"working size 300 by dividend, Newton", 300, 301, 64, 2},
        {"working size 299 by precision, long division", 1, 301, 19134, 1},
        {"working size 300 by precision, Newton", 1, 301, 19135, 1},
        {"divisor of 300 limbs, long division", 400, 300, 64, 1},
        {"divisor of 301 limbs, Newton", 400, 301, 64, 1},
        {"long operands, Newton at high precision", 330, 320, 21000, 1},
    };
    std::mt19937_64 rng = test_rng(20240601);
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(c.what);
        for (int rep = 0; rep < c.reps; rep++) {
            Big a, b;
            random_record(&a, rng, c.na, (int64_t)(rng() % 200) - 100, SIZED_PATTERNS[rng() % 3]);
            random_record(&b, rng, c.nb, (int64_t)(rng() % 200) - 100, SIZED_PATTERNS[rng() % 3]);
            for (uint32_t mode : ALL_MODES) EXPECT_TRUE(div_matches(&a, &b, c.prec, mode));
        }
    }
}

TEST(Div, RandomSmallOperandsAllPatterns) {
    std::mt19937_64 rng = test_rng(77);
    for (int rep = 0; rep < 400; rep++) {
        Big a, b;
        random_record(&a, rng, 1 + rng() % 6, (int64_t)(rng() % 40) - 20,
                      random_pattern(rng));
        random_record(&b, rng, 1 + rng() % 6, (int64_t)(rng() % 40) - 20,
                      random_pattern(rng));
        const uint64_t prec = 1 + rng() % 450;
        for (uint32_t mode : ALL_MODES) ASSERT_TRUE(div_matches(&a, &b, prec, mode));
    }
}

// The reciprocal product carries three guard bits into the reciprocal; without them about one
// quotient in a hundred misses faithfulness, so this takes many cheap (low-precision) cases.
TEST(Div, ReciprocalProductIsFaithful) {
    std::mt19937_64 rng = test_rng(55);
    for (int rep = 0; rep < 3000; rep++) {
        Big a, b;
        random_record(&a, rng, 300 + rng() % 20, (int64_t)(rng() % 40) - 20,
                      rng() % 4 ? Pattern::Random : Pattern::AllOnes);
        random_record(&b, rng, 301 + rng() % 20, (int64_t)(rng() % 40) - 20,
                      rng() % 4 ? Pattern::Random : Pattern::AllOnes);
        ASSERT_TRUE(div_matches(&a, &b, 1 + rng() % 3000, RND_F));
    }
}

// Window tops equal to the divisor's top limb: the quotient-limb estimate is 2^64 - 1, right
// in the first case and one or two too large in the others, so the add-back must correct it.
// The first quotient step leaves the dividend's top limb (equal to d) as the window's top.
TEST(Div, EstimateOfAllOnes) {
    const limb_t ONES = ~(limb_t)0, H = (limb_t)1 << 63;
    struct Pair {
        Big a, b;
    };
    // Least significant limb first; the dividends keep their zero limbs.
    const auto raw = [](std::vector<limb_t> m, int64_t e) {
        return from_limbs_keeping_zeros(m, e);
    };
    Pair pairs[] = {
        {raw({0, H}, 1), raw({1, H}, 1)},
        {raw({0, H}, 1), raw({ONES, H}, 1)},
        {raw({0, 0, H + 12345}, 3), raw({ONES, ONES, H + 12345}, 1)},
        {raw({5, ONES - 1, ONES}, 0), raw({ONES, ONES}, 0)},
        {raw({1, ONES, 3, H | 7}, 0), raw({ONES, ONES, ONES, ONES, H | 7}, 0)},
    };
    for (const Pair &p : pairs)
        for (uint64_t prec : {20u, 64u, 127u, 128u, 300u, 1000u})
            for (uint32_t mode : ALL_MODES) EXPECT_TRUE(div_matches(&p.a, &p.b, prec, mode));
}

// The plain hardware division (at most two quotient limbs) and the reciprocal step (three or
// more) must give the same truncated quotient: the longer one, truncated again, is the shorter.
TEST(Div, OneLimbDivisorPlainAndReciprocalStepAgree) {
    std::mt19937_64 rng = test_rng(5);
    const Pattern patterns[] = {Pattern::Random, Pattern::AllOnes, Pattern::SingleBit};
    for (int rep = 0; rep < 2000; rep++) {
        Big a, b, plain, stepped;
        random_record(&a, rng, 1, 0, patterns[rng() % 3]);
        random_record(&b, rng, 1, 0, patterns[rng() % 3]);
        const uint64_t p_plain = 1 + rng() % 63;    // n = 1
        const uint64_t p_step = 64 + rng() % 150;   // n >= 2
        const int st_plain = bigfloat_div(&plain, &a, &b, p_plain, RND_Z);
        int st_step = bigfloat_div(&stepped, &a, &b, p_step, RND_Z);
        st_step |= bigfloat_round(&stepped, (int64_t)p_plain, RND_Z, stepped->limb_count);
        ASSERT_EQ(bigfloat_cmp_mant(&plain, &stepped), 0) << describe(&a) << " / " << describe(&b);
        ASSERT_EQ(plain->exponent, stepped->exponent);
        ASSERT_EQ(plain->limb_count, stepped->limb_count);
        ASSERT_EQ(st_plain, st_step);
    }
}

// x * y / y = x exactly: no ST_INEXACT under modes 0-4, whichever method divides; one unit more
// or less at the bottom of x * y gives quotients just beside x, inexact in every mode.
TEST(Div, ExactAndNearlyExactQuotients) {
    struct Sizes {
        uint64_t nx, ny;
    };
    const Sizes sizes[] = {{1, 1},     {2, 1},     {1, 3},   {4, 5},
                           {30, 2},    {320, 310}, {1, 310}, {1200, 900}};
    std::mt19937_64 rng = test_rng(99);
    for (const Sizes &s : sizes) {
        Big x, y, a, unit(1);
        random_record(&x, rng, s.nx, 3, Pattern::Random);
        random_record(&y, rng, s.ny, -7, Pattern::LongRuns);
        bigfloat_mul(&a, &x, &y, PREC_INF, RND_N);
        const uint64_t prec = 64 * s.nx;
        for (uint32_t mode : ALL_MODES) {
            Big r;
            const int status = bigfloat_div(&r, &a, &y, prec, mode);
            EXPECT_EQ(status, mode == RND_F ? ST_INEXACT : 0) << s.nx << " by " << s.ny;
            Mp want;
            to_mpfr(want, &x);
            EXPECT_TRUE(same_value(&r, want)) << describe(&r);
        }
        unit->exponent = a->exponent - (int64_t)(64 * a->limb_count) + 1;
        unit->sign = a->sign;
        for (int b_neg : {0, 1}) {
            Big near;
            bigfloat_addsub(&near, &a, &unit, PREC_INF, RND_N, b_neg);
            for (uint64_t p : {prec, prec + 70})
                for (uint32_t mode : ALL_MODES) EXPECT_TRUE(div_matches(&near, &y, p, mode));
        }
    }
    Big six(6), three(3), r;
    EXPECT_EQ(bigfloat_div(&r, &six, &three, 2, RND_N), 0);
    EXPECT_EQ(r->exponent, 2);
    EXPECT_EQ(r->limbs[0], (limb_t)1 << 63);
    Big p = from_limbs({(limb_t)1 << 63}, 900);
    EXPECT_EQ(bigfloat_div(&r, &six, &p, 3, RND_U), 0);
    EXPECT_EQ(r->exponent, 3 - 899);
}

// Operands for the exact large quotient (n = 320, divisor of 301 limbs) whose integer quotient
// A / B, A = a's mantissa * 2^(64 nb), lies just beside an integer Z that is a tie at tie_prec
// bits: A = Z B - sigma delta with delta = 2^(64 nb - 10) < B / 2^9. B is odd, so Z can be
// picked modulo 2^(64 nb) to make A a multiple of 2^(64 nb); its lowest set bit is then bit
// 64 nb - 10, and the bit above it is clear since B = 3 mod 4.
struct NearTie {
    Big a, b;
    mpz_t Z;
    uint64_t tie_prec;
};

const uint64_t NT_N = 320, NT_NB = 301;

void build_near_tie(NearTie &t, int sigma, std::mt19937_64 &rng) {
    mpz_t B, A, delta, inv, mod, k;
    mpz_inits(B, A, delta, inv, mod, k, t.Z, nullptr);
    std::vector<limb_t> bl = random_mantissa(rng, NT_NB, Pattern::Random);
    bl[0] |= 3;
    mpz_import(B, NT_NB, -1, sizeof(limb_t), 0, 0, bl.data());
    mpz_ui_pow_ui(mod, 2, 64 * NT_NB);
    mpz_ui_pow_ui(delta, 2, 64 * NT_NB - 10);
    mpz_invert(inv, B, mod);
    for (;;) {
        mpz_mul(t.Z, delta, inv);
        if (sigma < 0) mpz_neg(t.Z, t.Z);
        mpz_mod(t.Z, t.Z, mod);
        std::vector<limb_t> kl = random_mantissa(rng, NT_N - NT_NB, Pattern::Random);
        mpz_import(k, kl.size(), -1, sizeof(limb_t), 0, 0, kl.data());
        mpz_addmul(t.Z, k, mod);
        mpz_mul(A, t.Z, B);
        if (sigma > 0) mpz_sub(A, A, delta);
        else mpz_add(A, A, delta);
        if (mpz_sizeinbase(A, 2) == 64 * (NT_N + NT_NB)) break;
    }
    std::vector<limb_t> al;
    mpz_tdiv_q_2exp(A, A, 64 * NT_NB);
    mpz_to_limbs(al, A, NT_N);
    bigfloat_resize(&t.a, NT_N);
    std::copy(al.begin(), al.end(), t.a->limbs);
    t.a->exponent = 5;
    bigfloat_resize(&t.b, NT_NB);
    std::copy(bl.begin(), bl.end(), t.b->limbs);
    t.b->exponent = 1;
    t.tie_prec = mpz_sizeinbase(t.Z, 2) - (64 * NT_NB - 10) - 1;
    mpz_clears(B, A, delta, inv, mod, k, nullptr);
}

// sigma = +1: floor(A/B) = Z - 1, but the faithful quotient (ulp 1/2, error far below it)
// rounds to Z. An uncorrected Z, with its sticky bit for the nonzero remainder, would round up
// from the tie under RND_N; the corrected Z - 1 rounds down.
// A long quotient by one limb splits into blocks among the pool's threads, each block's
// remainder carried into the next: exact and inexact quotients, and the root of a one-limb
// operand, whose Newton steps divide by it, at every setting.
TEST(Div, LongQuotientByOneLimbInThreads) {
    std::mt19937_64 rng = test_rng(17);
    const uint64_t n = 70000;
    Big x, y, exact, unit(1);
    random_record(&x, rng, n, 5, Pattern::Random);
    random_record(&y, rng, 1, -3, Pattern::Random);
    bigfloat_mul(&exact, &x, &y, PREC_INF, RND_N);
    unit->exponent = exact->exponent - (int64_t)(64 * exact->limb_count) + 1;
    Big above;
    bigfloat_add(&above, &exact, &unit, PREC_INF, RND_N);
    Big ones;
    random_record(&ones, rng, 1, 0, Pattern::AllOnes);
    for (int threads : {1, 2, 3, 4}) {
        bigfloat_set_threads(threads);
        for (uint32_t mode : {RND_N, RND_Z, RND_U}) {
            EXPECT_TRUE(div_matches(&exact, &y, 64 * n, mode)) << threads << " threads";
            EXPECT_TRUE(div_matches(&above, &y, 64 * n, mode)) << threads << " threads";
            EXPECT_TRUE(div_matches(&above, &ones, 64 * n + 10, mode)) << threads << " threads";
        }
        EXPECT_TRUE(rsqrt_matches(&y, 64 * 40000)) << threads << " threads";
    }
    bigfloat_set_threads(1);
}

TEST(Div, LargeQuotientRoundingUpPastFloorIsCorrected) {
    std::mt19937_64 rng = test_rng(3);
    NearTie t;
    build_near_tie(t, +1, rng);

    Big A = t.a, B = t.b, q; // the premise: the faithful quotient truncates to Z
    A->exponent = (int64_t)(64 * (NT_N + NT_NB));
    B->exponent = (int64_t)(64 * NT_NB);
    bigfloat_div(&q, &A, &B, 64 * NT_N + 1, RND_F);
    bigfloat_trunc(&q);
    mpz_t qz;
    mpz_init(qz);
    mant_to_mpz(qz, &q);
    mpz_mul_2exp(qz, qz, (mp_bitcnt_t)(q->exponent - (int64_t)(64 * q->limb_count)));
    EXPECT_EQ(mpz_cmp(qz, t.Z), 0);
    mpz_clear(qz);

    for (uint64_t prec : {t.tie_prec, t.tie_prec + 1, (uint64_t)64})
        for (uint32_t mode : ALL_MODES) EXPECT_TRUE(div_matches(&t.a, &t.b, prec, mode));
    mpz_clear(t.Z);
}

// sigma = -1: floor(A/B) = Z exactly with the remainder delta. Only the sticky bit lifts the
// tie above half way (Z's kept last bit is even, so without it RND_N would round down), and Z
// has few limbs: at 5000 bits the sticky bit must go below all the limbs the rounding reads.
TEST(Div, LargeQuotientStickyBitBelowTheKeptLimbs) {
    std::mt19937_64 rng = test_rng(4);
    NearTie t;
    build_near_tie(t, -1, rng);
    for (uint64_t prec : {t.tie_prec, (uint64_t)5000})
        for (uint32_t mode : ALL_MODES) EXPECT_TRUE(div_matches(&t.a, &t.b, prec, mode));
    mpz_clear(t.Z);
}

// Division stays within the exponent range when the operands are at its ends, in every
// method; the reciprocal product does not need 1/b to be representable.
TEST(Div, OperandsAtTheEndsOfTheExponentRange) {
    const int64_t emax = flags_emax(0), emin = flags_emin(0);
    const int64_t exps[][2] = {{emax, emax}, {emin, emin}, {emax - 3, 40}, {emin + 5, -60}};
    std::mt19937_64 rng = test_rng(11);
    for (const auto &e : exps)
        for (uint64_t limbs : {3u, 310u}) {
            Big a, b;
            random_record(&a, rng, limbs, e[0], Pattern::Random);
            random_record(&b, rng, limbs, e[1], Pattern::Random);
            for (uint32_t mode : ALL_MODES) EXPECT_TRUE(div_matches(&a, &b, 200, mode));
        }
}

// The caller's exponent range applies to the quotient alone: with e_max = 2 (e_min = 1), a
// quotient of exponent 1 equals its full-range value in every method, and one of exponent 5
// overflows.
TEST(Div, NarrowExponentRange) {
    const uint32_t narrow = FLAG_EXP_RANGE(60);
    std::mt19937_64 rng = test_rng(12);
    for (uint64_t limbs : {3u, 310u}) {
        Big a, b;
        random_record(&a, rng, limbs, 0, Pattern::Random);
        random_record(&b, rng, limbs, 0, Pattern::Random);
        a->sign = b->sign = 0;
        a->limbs[limbs - 1] = (limb_t)1 << 63; // a's mantissa below b's: quotient below 1
        for (uint32_t mode : ALL_MODES) {
            Big want, got;
            b->exponent = -1;
            const int want_status = bigfloat_div(&want, &a, &b, 150, mode);
            EXPECT_EQ(bigfloat_div(&got, &a, &b, 150, mode | narrow), want_status);
            EXPECT_EQ(got->exponent, 1);
            EXPECT_EQ(bigfloat_cmp_mant(&got, &want), 0) << limbs << " limbs, mode " << mode;
            b->exponent = -5;
            EXPECT_EQ(bigfloat_div(&got, &a, &b, 150, mode | narrow), ST_OVERFLOW | ST_INEXACT);
            if (mode == RND_N) {
                EXPECT_EQ(got->exponent, EXP_INF);
            }
        }
    }
}

// The library's live bytes, through the allocator hook.
struct LiveBytes {
    std::map<void *, uint64_t> blocks;
    uint64_t live = 0, peak = 0;
};
LiveBytes tracked;

void *tracking_realloc(void *block, uint64_t size) {
    const auto it = tracked.blocks.find(block);
    if (it != tracked.blocks.end()) {
        tracked.live -= it->second;
        tracked.blocks.erase(it);
    }
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    void *p = std::realloc(block, size);
    tracked.blocks[p] = size;
    tracked.live += size;
    tracked.peak = std::max(tracked.peak, tracked.live);
    return p;
}

// What one bigfloat_div held: its peak of live bytes, and whether all it left behind is the
// result's array.
struct DivMemory {
    uint64_t peak;
    bool only_result_left;
};

DivMemory divide_tracked(Big &r, const Big &a, const Big &b, uint64_t prec, uint32_t mode) {
    // An untracked run first: the engine keeps the twiddle arrays of each new length it meets.
    bigfloat_div(&r, &a, &b, prec, mode);
    tracked = LiveBytes();
    const bigfloat_realloc_fn old = bigfloat_set_allocator(tracking_realloc);
    bigfloat_div(&r, &a, &b, prec, mode);
    bigfloat_set_allocator(old);
    const bool only_result = tracked.blocks.size() == 1 &&
                             tracked.blocks.begin()->first == (void *)r->limbs &&
                             tracked.live == 8 * r->limb_count;
    return {tracked.peak, only_result};
}

// Division holds at most a small multiple of its operands and precision (a few times the limbs
// of dividend or precision and divisor together), and gives all of it back but the quotient,
// on either side of the method switch.
TEST(Div, WorkingMemoryIsBoundedAndReturned) {
    struct Case {
        uint64_t na, nb, prec;
    };
    const Case cases[] = {{2, 2, 64},     {1000, 1, 64},   {299, 301, 64},   {300, 301, 64},
                          {300, 300, 64}, {400, 400, 64},  {1, 310, 20000},  {330, 320, 21000},
                          {40, 30, 3000}, {600, 500, 300}, {350, 350, 40000}};
    std::mt19937_64 rng = test_rng(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.na << " by " << c.nb << " limbs at " << c.prec);
        Big a, b;
        random_record(&a, rng, c.na, 0, Pattern::Random);
        random_record(&b, rng, c.nb, 0, Pattern::Random);
        const uint64_t limbs = std::max(c.na, (c.prec + 65) / 64) + c.nb;
        for (uint32_t mode : {RND_N, RND_F}) {
            Big r;
            const DivMemory m = divide_tracked(r, a, b, c.prec, mode);
            EXPECT_LE(m.peak, 8 * 24 * limbs) << "mode " << mode;
            EXPECT_TRUE(m.only_result_left) << "mode " << mode;
        }
    }
}

// Short quotients take the long division, which holds a working copy of dividend and divisor;
// long operands at a short precision take the reciprocal product, which reads only the top of
// the divisor. Across sizes from a few limbs to past the switch both occur, and every quotient
// matches MPFR in every mode.
TEST(Div, SwitchesMethodAcrossSizes) {
    std::mt19937_64 rng = test_rng(6);
    int copies = 0, reads_top_only = 0;
    for (uint64_t na : {2, 50, 200, 290, 300, 310, 400, 600}) {
        for (uint64_t nb : {2, 50, 200, 300, 301, 310, 400, 600}) {
            SCOPED_TRACE(testing::Message() << na << " by " << nb << " limbs");
            Big a, b, r;
            random_record(&a, rng, na, 0, Pattern::Random);
            random_record(&b, rng, nb, 0, Pattern::Random);
            const uint64_t peak = divide_tracked(r, a, b, 64, RND_F).peak;
            if (peak >= 8 * (na + nb)) copies++;
            else if (peak < 8 * nb) reads_top_only++;
            else ADD_FAILURE() << "neither method's footprint: " << peak << " bytes";
            for (uint32_t mode : ALL_MODES) EXPECT_TRUE(div_matches(&a, &b, 64, mode));
        }
    }
    EXPECT_GT(copies, 0);
    EXPECT_GT(reads_top_only, 0);
}

// ---- Exponents across the range -----------------------------------------------------------

// Where the quotient t 2^target stands beside the power of two 2^target: a few units of a's
// last place below it or above it, or a few units below or above the half-way point
// (1 - 2^-(half + 1)) 2^target between it and the half-bit number below it.
enum Beside { UNIT_BELOW, BELOW_HALF, ABOVE_HALF, UNIT_ABOVE };

// Operands of nl limbs each with a / b = t 2^target as Beside says, the quotient's sign s, and
// both operands inside the default range.
void beside_power(Big &a, Big &b, std::mt19937_64 &rng, uint64_t nl, Beside kind, uint64_t half,
                  int64_t target, int s) {
    random_record(&b, rng, nl, 0, Pattern::Random);
    b->sign = 0;
    Mp bm, t((mpfr_prec_t)half + 2), prod(64 * (mpfr_prec_t)nl + (mpfr_prec_t)half + 4),
        am(64 * (mpfr_prec_t)nl);
    to_mpfr(bm, &b);
    mpfr_set_ui(t, 1, MPFR_RNDN);
    if (kind == BELOW_HALF || kind == ABOVE_HALF) {
        Mp step((mpfr_prec_t)half + 2);
        mpfr_set_ui_2exp(step, 1, -(mpfr_exp_t)(half + 1), MPFR_RNDN);
        mpfr_sub(t, t, step, MPFR_RNDN); // exact
    }
    mpfr_mul(prod, t, bm, MPFR_RNDN); // exact
    const bool below = kind == UNIT_BELOW || kind == BELOW_HALF;
    const int exact = mpfr_set(am, prod, below ? MPFR_RNDD : MPFR_RNDU);
    for (int k = (int)(rng() % 3) + (exact == 0); k > 0; k--) {
        if (below) mpfr_nextbelow(am);
        else mpfr_nextabove(am);
    }
    from_mpfr(&a, am);
    // b in [1/2, 2) by its exponent; a's exponent follows (a stays at e_min or above).
    const int64_t eb = target < 0 ? 1 : -1;
    b->exponent = eb;
    a->exponent += target + eb;
    b->sign = (int)(rng() & 1);
    a->sign = s ^ b->sign;
}

// The statuses of quotients beside the two ends of the range: 2^(e_min - 1), below which the
// exact quotient underflows, and 2^e_max, at which it overflows. The status is the one
// bigfloat_round gives the exact quotient under the flags (RND_F rounds it to nearest, half-way
// up), whichever neighbour the faithful quotient is; for long operands it once followed the
// reciprocal product instead (status 16 for 24 below 2^(e_min - 1), at precision 1 with
// subnormals always), and at e_max likewise. Long operands (the reciprocal product under RND_F,
// the exact large quotient in modes 0-4) and short ones (long division) alike, every mode
// against MPFR.
TEST(Div, StatusesBesideTheEndsOfTheRange) {
    const uint32_t SUB = FLAG_SUBNORMAL, R40 = FLAG_EXP_RANGE(40);
    const int U = ST_UNDERFLOW | ST_INEXACT, O = ST_OVERFLOW | ST_INEXACT, I = ST_INEXACT;
    struct Case {
        const char *what;
        uint32_t flags;
        bool at_emax; // else at 2^(e_min - 1)
        Beside kind;
        int half_minus_prec; // the half-way point's bit count less prec
        uint64_t prec;
        int want; // under RND_F
    };
    const Case cases[] = {
        {"a unit below 2^(e_min-1) carries to it", 0, false, UNIT_BELOW, 0, 64, I},
        {"below the half-way point: flushed to zero", 0, false, BELOW_HALF, 0, 64, U},
        {"above the half-way point: up to 2^(e_min-1)", 0, false, ABOVE_HALF, 0, 64, I},
        {"a unit above 2^(e_min-1)", 0, false, UNIT_ABOVE, 0, 64, I},
        {"prec 1, below the half-way point", 0, false, BELOW_HALF, 0, 1, U},
        {"prec 1, above the half-way point", 0, false, ABOVE_HALF, 0, 1, I},
        {"narrow range, below the half-way point", R40, false, BELOW_HALF, 0, 200, U},
        {"narrow range, prec 1", R40, false, BELOW_HALF, 0, 1, U},
        {"subnormals, prec 1: no bit left, a unit below", SUB, false, UNIT_BELOW, 0, 1, U},
        {"subnormals, prec 1, above the half-way point", SUB, false, ABOVE_HALF, 0, 1, U},
        {"subnormals, a unit below carries", SUB, false, UNIT_BELOW, 0, 64, I},
        {"subnormals, below the half-way point of prec - 1 bits", SUB, false, BELOW_HALF, -1, 64,
         U},
        {"subnormals, above the half-way point of prec - 1 bits", SUB, false, ABOVE_HALF, -1, 64,
         I},
        {"subnormals, narrow range, prec 1", SUB | R40, false, UNIT_BELOW, 0, 1, U},
        {"subnormals, narrow range, below the half-way point", SUB | R40, false, BELOW_HALF, -1,
         200, U},
        {"subnormals, prec 2, a unit above", SUB, false, UNIT_ABOVE, 0, 2, I},
        {"a unit below 2^e_max carries past it", 0, true, UNIT_BELOW, 0, 64, O},
        {"below the half-way point under 2^e_max: the largest number", 0, true, BELOW_HALF, 0, 64,
         I},
        {"above the half-way point under 2^e_max: overflow", 0, true, ABOVE_HALF, 0, 64, O},
        {"a unit above 2^e_max", 0, true, UNIT_ABOVE, 0, 64, O},
        {"narrow range, prec 1, below the half-way point", R40, true, BELOW_HALF, 0, 1, I},
        {"narrow range, prec 1, above the half-way point", R40, true, ABOVE_HALF, 0, 1, O},
        {"narrow range with subnormals, a unit below", R40 | SUB, true, UNIT_BELOW, 0, 200, O},
        {"subnormals, prec 2, below the half-way point", SUB, true, BELOW_HALF, 0, 2, I},
    };
    std::mt19937_64 rng = test_rng(14);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t target = c.at_emax ? flags_emax(c.flags) : flags_emin(c.flags) - 1;
        const uint64_t half = c.prec + c.half_minus_prec;
        for (uint64_t nl : {c.prec / 64 + 3, (uint64_t)310}) // a's last place below prec's
            for (int rep = 0; rep < 6; rep++) {
                Big a, b, r;
                beside_power(a, b, rng, nl, c.kind, half, target, rep & 1);
                EXPECT_EQ(bigfloat_div(&r, &a, &b, c.prec, RND_F | c.flags), c.want)
                    << describe(&r) << "\n" << case_text(&a, &b, c.prec, RND_F | c.flags);
                for (uint32_t mode : ALL_MODES)
                    EXPECT_TRUE(div_matches(&a, &b, c.prec, mode | c.flags));
            }
    }
}

// Random operands with exponents anywhere in the range, near either end and near 0, subnormal
// ones, in the default and narrow ranges with and without subnormals, and quotients aimed at
// the range's ends; short operands and long ones (every method), every mode.
TEST(Div, RandomAcrossTheExponentRange) {
    std::mt19937_64 rng = test_rng(2026);
    for (int rep = 0; rep < 1200; rep++) {
        const uint32_t flags = random_range_flags(rng);
        const bool long_ops = rep % 10 == 0;
        const uint64_t prec = long_ops && rep % 40 == 0 ? 19000 + rng() % 3000 : 1 + rng() % 450;
        Big a = random_operand(rng, long_ops ? 300 + rng() % 20 : 1 + rng() % 6, flags);
        Big b = random_operand(rng, long_ops ? 301 + rng() % 20 : 1 + rng() % 6, flags);
        if (rng() % 3 == 0) aim_at_range_end(a, b, rng, prec, flags);
        for (uint32_t mode : ALL_MODES)
            ASSERT_TRUE(div_matches(&a, &b, prec, mode | flags)) << "rep " << rep;
    }
}

// The result record may be the dividend, the divisor or both: the same record and status as
// with a separate result, for every method, mode and special value.
TEST(Div, ResultMayBeEitherOperand) {
    struct Size {
        size_t na, nb;
        uint64_t prec;
    };
    const Size sizes[] = {{1, 1, 1},     {1, 1, 60},    {3, 2, 200},
                          {9, 1, 300},   {310, 305, 100}, {320, 310, 21000}};
    std::mt19937_64 rng = test_rng(13);
    for (const Size &z : sizes)
        for (uint32_t mode : ALL_MODES) {
            Big a, b, want, want_same;
            random_record(&a, rng, z.na, (int64_t)(rng() % 200) - 100, Pattern::Random);
            random_record(&b, rng, z.nb, (int64_t)(rng() % 200) - 100, Pattern::Random);
            const int st = bigfloat_div(&want, &a, &b, z.prec, mode);
            const int st_same = bigfloat_div(&want_same, &a, &a, z.prec, mode);
            Big x = a, y = b, w = a;
            EXPECT_EQ(bigfloat_div(&x, &x, &b, z.prec, mode), st);
            EXPECT_EQ(bigfloat_div(&y, &a, &y, z.prec, mode), st);
            EXPECT_EQ(bigfloat_div(&w, &w, &w, z.prec, mode), st_same);
            EXPECT_TRUE(same_record(&x, &want)) << describe(&x) << "\n" << describe(&want);
            EXPECT_TRUE(same_record(&y, &want)) << describe(&y) << "\n" << describe(&want);
            EXPECT_TRUE(same_record(&w, &want_same)) << describe(&w);
            Mp one(64);
            mpfr_set_ui(one, 1, MPFR_RNDN);
            EXPECT_TRUE(same_value(&w, one)) << describe(&w);
        }
    const Kind kinds[] = {NAN_, INF, ZERO, FIN};
    for (Kind ka : kinds)
        for (Kind kb : kinds) {
            Big a = special(ka, 1), b = special(kb, 0), want;
            const int st = bigfloat_div(&want, &a, &b, 64, RND_N);
            Big x = a, y = b;
            EXPECT_EQ(bigfloat_div(&x, &x, &b, 64, RND_N), st);
            EXPECT_EQ(bigfloat_div(&y, &a, &y, 64, RND_N), st);
            EXPECT_TRUE(same_record(&x, &want)) << describe(&a) << " / " << describe(&b);
            EXPECT_TRUE(same_record(&y, &want)) << describe(&a) << " / " << describe(&b);
        }
}

// Arguments outside the contract stop the process with the function's name, before the special
// values are looked at: a rounding mode of 6 or 7, a precision of 0, PREC_INF (a quotient has no
// exact form) or above it.
TEST(DivDeath, ArgumentsOutsideTheContract) {
    Big a(6), b(3), zero, r;
    for (const bigfloat_t *x : {&a, &zero}) {
        EXPECT_DEATH(bigfloat_div(&r, x, &b, 64, 6),
                     "libvesk: bigfloat_div: invalid rounding mode 6 \\(flags 0x6\\)");
        EXPECT_DEATH(bigfloat_div(&r, x, &zero, 64, 7 | FLAG_SUBNORMAL),
                     "libvesk: bigfloat_div: invalid rounding mode 7 \\(flags 0xf\\)");
        EXPECT_DEATH(bigfloat_div(&r, x, &b, 0, RND_N),
                     "libvesk: bigfloat_div: precision 0 is outside 1..PREC_INF");
        EXPECT_DEATH(bigfloat_div(&r, x, &b, PREC_INF, RND_Z),
                     "libvesk: bigfloat_div: precision PREC_INF is not finite");
        EXPECT_DEATH(bigfloat_div(&r, x, &zero, (uint64_t)PREC_INF + 1, RND_F),
                     "libvesk: bigfloat_div: precision 4611686018427387904 is outside");
    }
    EXPECT_DEATH(bigfloat_apply_aliased(&a, &a, &b, PREC_INF, RND_N, bigfloat_div),
                 "libvesk: bigfloat_div: precision PREC_INF is not finite");
}

// ---- Reciprocal ----------------------------------------------------------------------------

TEST(Recip, FaithfulForRandomOperandsAndPrecisions) {
    const uint64_t precs[] = {1,   2,   7,   8,   60,  61,   62,   63,   64,    65,   100,
                              127, 128, 129, 190, 500, 1003, 4000, 9999, 20000, 50000};
    std::mt19937_64 rng = test_rng(8);
    for (uint64_t prec : precs) {
        const int reps = prec > 5000 ? 3 : 40;
        for (int rep = 0; rep < reps; rep++) {
            Big a;
            const size_t limbs = 1 + rng() % (prec / 64 + 3);
            random_record(&a, rng, limbs, (int64_t)(rng() % 2000) - 1000,
                          random_pattern(rng));
            ASSERT_TRUE(recip_matches(&a, prec));
        }
    }
    for (int rep = 0; rep < 300; rep++) {
        Big a;
        const uint64_t prec = 1 + rng() % 3000;
        random_record(&a, rng, 1 + rng() % 60, (int64_t)(rng() % 100) - 50,
                      random_pattern(rng));
        ASSERT_TRUE(recip_matches(&a, prec));
    }
}

// At 61 bits or less only a's top limb d is read: the result is 1/d truncated, in one limb.
TEST(Recip, BaseCaseIsOneTruncatedLimb) {
    std::mt19937_64 rng = test_rng(21);
    for (int rep = 0; rep < 500; rep++) {
        Big a, top, r;
        random_record(&a, rng, 1 + rng() % 4, (int64_t)(rng() % 200) - 100,
                      random_pattern(rng));
        const uint64_t prec = 1 + rng() % RECIP_BASE_PREC;
        bigfloat_recip(&r, &a, prec);
        top = a;
        bigfloat_round(&top, 64, RND_Z, top->limb_count);
        Mp x, want((mpfr_prec_t)prec);
        to_mpfr(x, &top);
        mpfr_ui_div(want, 1, x, MPFR_RNDZ);
        ASSERT_EQ(r->limb_count, 1u);
        ASSERT_TRUE(same_value(&r, want)) << describe(&r) << " for " << describe(&a);
    }
    // d = 2^63: floor(2^126 / d) = 2^63 does not double into a limb.
    Big a = from_limbs({1, (limb_t)1 << 63}, -40, 1), r;
    bigfloat_recip(&r, &a, 61);
    ASSERT_EQ(r->limb_count, 1u);
    EXPECT_EQ(r->limbs[0], (limb_t)1 << 63);
    EXPECT_EQ(r->exponent, 2 - -40);
    EXPECT_EQ(r->sign, 1);
}

TEST(Recip, SpecialValuesAndRangeEnds) {
    struct Case {
        Kind a;
        int sign;
        Kind want;
    };
    const Case cases[] = {{NAN_, 0, NAN_}, {INF, 0, ZERO}, {INF, 1, ZERO},
                          {ZERO, 0, INF},  {ZERO, 1, INF}};
    for (const Case &c : cases) {
        Big a = special(c.a, c.sign), r(77);
        bigfloat_recip(&r, &a, 100);
        EXPECT_EQ(r->limb_count, 0u);
        EXPECT_EQ(r->exponent, special(c.want, 0)->exponent);
        EXPECT_EQ(r->sign, c.a == NAN_ ? 0 : c.sign);
    }
    // At the ends of the exponent range: 1/a at e_min needs Newton corrections far below it,
    // and 1/a beyond the range becomes zero rather than an out-of-range record.
    std::mt19937_64 rng = test_rng(2);
    for (uint64_t prec : {30u, 300u, 5000u}) {
        for (int64_t e : {flags_emax(0) - 2, flags_emin(0)}) {
            Big a;
            random_record(&a, rng, 90, e, Pattern::Random);
            EXPECT_TRUE(recip_matches(&a, prec));
        }
        Big a = from_limbs({(limb_t)3 << 62}, flags_emax(0)), r;
        bigfloat_recip(&r, &a, prec);
        EXPECT_EQ(r->exponent, EXP_ZERO);
    }
}

// Random operands with exponents anywhere in the range, near either end (1/a of an operand at
// e_max is below e_min: zero) and subnormal ones (their reciprocals overflow: infinity).
TEST(Recip, FaithfulAtExponentsAcrossTheRange) {
    std::mt19937_64 rng = test_rng(9);
    for (int rep = 0; rep < 1500; rep++) {
        const uint64_t prec = rep % 50 == 0 ? 3000 + rng() % 20000 : 1 + rng() % 700;
        Big a = random_operand(rng, 1 + rng() % (prec / 64 + 3), FLAG_SUBNORMAL);
        ASSERT_TRUE(recip_matches(&a, prec)) << "rep " << rep;
    }
}

// The result record may be the operand: the same record as with a separate result.
TEST(Recip, ResultMayBeTheOperand) {
    std::mt19937_64 rng = test_rng(10);
    for (int rep = 0; rep < 60; rep++) {
        const uint64_t prec = rep % 10 == 0 ? 5000 : 1 + rng() % 600;
        Big a = random_operand(rng, 1 + rng() % 12, FLAG_SUBNORMAL), want;
        bigfloat_recip(&want, &a, prec);
        Big x = a;
        bigfloat_recip(&x, &x, prec);
        ASSERT_TRUE(same_record(&x, &want)) << describe(&x) << " for " << describe(&a);
    }
    for (Kind k : {NAN_, INF, ZERO})
        for (int sign : {0, 1}) {
            Big a = special(k, sign), want;
            bigfloat_recip(&want, &a, 64);
            bigfloat_recip(&a, &a, 64);
            EXPECT_TRUE(same_record(&a, &want)) << describe(&a);
        }
}

// A precision outside 1 .. PREC_INF - 1 stops the process with the function's name, before the
// special values are looked at.
TEST(RecipDeath, PrecisionOutsideItsContract) {
    Big a = from_double(3.0), zero, r;
    for (const bigfloat_t *x : {&a, &zero}) {
        EXPECT_DEATH(bigfloat_recip(&r, x, 0),
                     "libvesk: bigfloat_recip: precision 0 is outside 1..PREC_INF");
        EXPECT_DEATH(bigfloat_recip(&r, x, PREC_INF),
                     "libvesk: bigfloat_recip: precision PREC_INF is not finite");
        EXPECT_DEATH(bigfloat_recip(&r, x, UINT64_MAX),
                     "libvesk: bigfloat_recip: precision 18446744073709551615 is outside");
    }
}

} // namespace
