// Multiplication: the special values as a table, exact products against GMP on both sides of
// the switch to the transform product, the operand trimming of faithful rounding, the
// multiplication by a machine integer, and a randomized comparison with MPFR in every mode and
// every aliasing of the result with the operands.
#include <gtest/gtest.h>

#include <cstring>

#include "oracle.h"
#include "vesk_internal.h"

#ifndef MUL_RANDOM_CASES
#define MUL_RANDOM_CASES 4000
#define MUL_RANDOM_SEED 9001
#endif

namespace {

// A record with mantissa `m` (least significant limb first, top bit set), low zero limbs
// dropped.
Big from_limbs(const std::vector<limb_t> &m, int64_t exponent, int sign = 0) {
    size_t low = 0;
    while (m[low] == 0) low++;
    Big b;
    bigfloat_resize(&b, m.size() - low);
    std::memcpy(b->limbs, m.data() + low, (m.size() - low) * sizeof(limb_t));
    b->exponent = exponent;
    b->sign = sign;
    return b;
}

// Empty when r (with status) is a correct a * b at prec under mode.
std::string check_product(const bigfloat_t *r, int status, const bigfloat_t *a,
                          const bigfloat_t *b, uint64_t prec, uint32_t mode) {
    Mp x, y, want;
    to_mpfr(x, a);
    to_mpfr(y, b);
    std::string inv = invariant_error(r, prec);
    if (!inv.empty()) return "invariant: " + inv;
    int want_status;
    if (prec == (uint64_t)PREC_INF) {
        mpfr_set_prec(want, 64 * (mpfr_prec_t)(a->limb_count + b->limb_count + 1));
        mpfr_mul(want, x, y, MPFR_RNDN);
        if (!same_value(r, want)) return "not the exact product";
        want_status = mode == RND_F && r->limb_count ? ST_INEXACT : 0;
    } else if (mode == RND_F) {
        Mp lo(prec), hi(prec);
        mpfr_mul(lo, x, y, MPFR_RNDD);
        mpfr_mul(hi, x, y, MPFR_RNDU);
        if (!same_value(r, lo) && !same_value(r, hi)) return "not faithful";
        want_status = r->limb_count ? ST_INEXACT : 0;
    } else {
        int t = mpfr_op_mode(want, mpfr_mul, x, y, (mpfr_prec_t)prec, mode);
        if (!same_value(r, want)) return "not correctly rounded";
        want_status = t ? ST_INEXACT : 0;
    }
    if (status != want_status)
        return "status " + std::to_string(status) + ", expected " + std::to_string(want_status);
    return "";
}

// ---- Special values ----------------------------------------------------------------------------

TEST(MulSpecial, Table) {
    const struct {
        const char *a, *b, *want;
        int status;
    } cases[] = {
        {"@Inf@", "-0", "@NaN@", ST_INVALID_OP},
        {"0", "-@Inf@", "@NaN@", ST_INVALID_OP},
        {"-@Inf@", "3", "-@Inf@", 0},
        {"3", "-@Inf@", "-@Inf@", 0},
        {"-@Inf@", "-@Inf@", "@Inf@", 0},
        {"-0", "5", "-0", 0},
        {"5", "-0", "-0", 0},
        {"-0", "-0", "0", 0},
        {"-7", "0", "-0", 0},
        {"@NaN@", "0", "@NaN@", 0},
        {"@Inf@", "@NaN@", "@NaN@", 0},
        {"-3", "@NaN@", "@NaN@", 0},
    };
    for (const auto &c : cases) {
        Big a = big_from_text(c.a), b = big_from_text(c.b), want = big_from_text(c.want);
        for (uint32_t mode : ALL_MODES) {
            SCOPED_TRACE(std::string(c.a) + " * " + c.b + " mode " + std::to_string(mode));
            Big r(99);
            EXPECT_EQ(bigfloat_mul(&r, &a, &b, 64, mode), c.status);
            EXPECT_TRUE(same_record(&r, &want)) << describe(&r);
            EXPECT_EQ(invariant_error(&r, 64), "");
            Big in_place = a;
            EXPECT_EQ(bigfloat_mul(&in_place, &in_place, &b, 64, mode), c.status);
            EXPECT_TRUE(same_record(&in_place, &want)) << describe(&in_place);
        }
    }
}

TEST(MulSpecial, RangeLimitsGoThroughTheRounding) {
    Big big, tiny;
    bigfloat_set_ui(&big, 3);
    big->exponent = ((int64_t)1 << 60) + 1;
    bigfloat_set_ui(&tiny, 3);
    tiny->exponent = -((int64_t)1 << 60);
    Big r;
    EXPECT_EQ(bigfloat_mul(&r, &big, &big, 64, RND_N), ST_OVERFLOW | ST_INEXACT);
    EXPECT_EQ(r->exponent, EXP_INF);
    EXPECT_EQ(bigfloat_mul(&r, &tiny, &tiny, 64, RND_N), ST_UNDERFLOW | ST_INEXACT);
    EXPECT_EQ(r->exponent, EXP_ZERO);
}

TEST(MulUi, AgainstMpfr) {
    const uint64_t values[] = {0, 1, 2, 3, 13591409, 4270934400u, ~(uint64_t)0};
    const char *operands[] = {"1", "-0x1.fffffffffffffffffffffffffffffffp10", "0x1p-300",
                              "-12345678901234567890123456789", "-0", "@Inf@", "@NaN@"};
    for (const char *text : operands) {
        for (uint64_t v : values) {
            for (uint64_t prec : {(uint64_t)PREC_INF, (uint64_t)1, (uint64_t)60}) {
                for (uint32_t mode : ALL_MODES) {
                    SCOPED_TRACE(std::string(text) + " * " + std::to_string(v) + " prec " +
                                 std::to_string(prec) + " mode " + std::to_string(mode));
                    Big a = big_from_text(text), r, vb(v);
                    int st = bigfloat_mul_ui(&r, &a, v, prec, mode);
                    if (a->exponent == EXP_INF && v == 0) {
                        EXPECT_EQ(st, ST_INVALID_OP);
                        EXPECT_EQ(r->exponent, EXP_NAN);
                    } else {
                        EXPECT_EQ(check_product(&r, st, &a, &vb, prec, mode), "");
                    }
                    if (v == 0 && a->exponent != EXP_INF && a->exponent != EXP_NAN) {
                        EXPECT_EQ(r->exponent, EXP_ZERO);
                        EXPECT_EQ(r->sign, a->sign);
                    }
                    EXPECT_EQ(bigfloat_mul_ui(&a, &a, v, prec, mode), st);
                    EXPECT_TRUE(same_record(&a, &r));
                }
            }
        }
    }
}

// ---- Exact products ----------------------------------------------------------------------------

// The exact product record of a and b from GMP's product of their mantissas.
Big gmp_product(const bigfloat_t *a, const bigfloat_t *b) {
    mpz_t x, y;
    mpz_inits(x, y, nullptr);
    mant_to_mpz(x, a);
    mant_to_mpz(y, b);
    mpz_mul(x, x, y);
    const uint64_t n = a->limb_count + b->limb_count;
    const uint64_t bits = mpz_sizeinbase(x, 2);
    const uint64_t top = (bits + 63) / 64 * 64;
    mpz_mul_2exp(x, x, top - bits);
    std::vector<limb_t> m;
    mpz_to_limbs(m, x, top / 64);
    mpz_clears(x, y, nullptr);
    return from_limbs(m, a->exponent + b->exponent - (int64_t)(64 * n - bits),
                      a->sign ^ b->sign);
}

TEST(MulExact, MatchesGmpOnBothSidesOfTheTransformSwitch) {
    const struct {
        size_t na, nb;
        Pattern pa, pb;
    } cases[] = {
        {1, 1, Pattern::AllOnes, Pattern::AllOnes},
        {1, 1000, Pattern::Random, Pattern::Random},
        {99, 1000, Pattern::Random, Pattern::AllOnes},
        {99, 99, Pattern::AllOnes, Pattern::AllOnes},
        {100, 100, Pattern::Random, Pattern::Random},
        {100, 100, Pattern::AllOnes, Pattern::AllOnes},
        {150, 151, Pattern::LongRuns, Pattern::Random},
        {100, 5000, Pattern::Random, Pattern::Random},
        {300, 700, Pattern::AllOnes, Pattern::Random},
        {257, 256, Pattern::SingleBit, Pattern::Random},
        {640, 640, Pattern::AllOnes, Pattern::AllOnes},
        {2000, 1200, Pattern::Random, Pattern::LongRuns},
    };
    std::mt19937_64 rng(5);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.na) + " x " + std::to_string(c.nb) + " limbs");
        Big a = from_limbs(random_mantissa(rng, c.na, c.pa), 7, 1);
        Big b = from_limbs(random_mantissa(rng, c.nb, c.pb), -3, 0);
        Big want = gmp_product(&a, &b), r;
        EXPECT_EQ(bigfloat_mul(&r, &a, &b, PREC_INF, RND_N), 0);
        EXPECT_TRUE(same_record(&r, &want));
        Big ra = a, rb = b;
        EXPECT_EQ(bigfloat_mul(&ra, &ra, &b, PREC_INF, RND_Z), 0);
        EXPECT_TRUE(same_record(&ra, &want));
        EXPECT_EQ(bigfloat_mul(&rb, &a, &rb, PREC_INF, RND_D), 0);
        EXPECT_TRUE(same_record(&rb, &want));
        Big sq = a, sq_want = gmp_product(&a, &a);
        EXPECT_EQ(bigfloat_mul(&sq, &sq, &sq, PREC_INF, RND_U), 0);
        EXPECT_TRUE(same_record(&sq, &sq_want));
    }
}

// ---- Trimming under faithful rounding ------------------------------------------------------

// The faithful product of a and b when both are cut to their `keep` top limbs: the cut product
// rounded to nearest, ties away (which is what the rounding does without a sticky bit).
Big cut_product(const bigfloat_t *a, const bigfloat_t *b, uint64_t keep, uint64_t prec) {
    auto cut = [keep](const bigfloat_t *x) {
        std::vector<limb_t> m(x->limbs, x->limbs + x->limb_count);
        if (m.size() > keep) m.erase(m.begin(), m.end() - (ptrdiff_t)keep);
        return from_limbs(m, x->exponent, x->sign);
    };
    Big ca = cut(a), cb = cut(b);
    Big exact = gmp_product(&ca, &cb);
    Mp e, rounded;
    to_mpfr(e, &exact);
    mpfr_round_mode(rounded, e, (mpfr_prec_t)prec, RND_NA);
    Big out;
    from_mpfr(&out, rounded);
    return out;
}

// Operands that a cut one limb longer than `keep` would round otherwise: a's top `keep` limbs
// lie one unit below a tie at prec bits and b's are exactly 1/2, so the cut product rounds
// down; a's and b's next limbs (all ones) lift the longer cut product above the tie.
void tie_straddling_operands(bigfloat_t *a, bigfloat_t *b, std::mt19937_64 &rng, size_t limbs,
                             uint64_t keep, uint64_t prec) {
    std::vector<limb_t> ma = random_mantissa(rng, limbs, Pattern::Random);
    std::vector<limb_t> mb = random_mantissa(rng, limbs, Pattern::Random);
    const size_t low = limbs - keep;
    const uint64_t round_bit = 64 * keep - prec - 1; // within the cut, counted from its bottom
    for (uint64_t bit = 0; bit <= round_bit; bit++) {
        limb_t &w = ma[low + bit / 64];
        const limb_t one = (limb_t)1 << (bit % 64);
        w = bit == round_bit ? w & ~one : w | one;
    }
    for (size_t i = 0; i < low; i++) ma[i] = ~(limb_t)0;
    for (size_t i = low; i < limbs; i++) mb[i] = 0;
    mb.back() = (limb_t)1 << 63;
    mb[low - 1] = ~(limb_t)0;
    Big x = from_limbs(ma, 0), y = from_limbs(mb, 0);
    bigfloat_set(a, &x);
    bigfloat_set(b, &y);
}

// 200-limb operands are cut to 99 limbs at 6333 bits (a schoolbook product) and to 100 limbs
// at 6334 bits (a transform product): the result is that of the operands cut there, and
// neither a shorter nor a longer cut gives it.
TEST(MulFaithful, OperandsAreCutToWhatThePrecisionNeeds) {
    std::mt19937_64 rng(17);
    for (auto [prec, keep] : {std::pair<uint64_t, uint64_t>{6333, 99}, {6334, 100}, {125, 2},
                              {126, 3}}) {
        SCOPED_TRACE("prec " + std::to_string(prec));
        Big a, b, r;
        int attempts = 0;
        for (;;) {
            ASSERT_LT(++attempts, 200) << "no operands tell a shorter cut apart";
            random_record(&a, rng, 200, 0, Pattern::Random);
            random_record(&b, rng, 200, 0, Pattern::Random);
            Big fewer = cut_product(&a, &b, keep - 1, prec);
            Big want = cut_product(&a, &b, keep, prec);
            if (!same_record(&want, &fewer)) break;
        }
        Big want = cut_product(&a, &b, keep, prec);
        int st = bigfloat_mul(&r, &a, &b, prec, RND_F);
        EXPECT_TRUE(same_record(&r, &want)) << describe(&r);
        EXPECT_EQ(check_product(&r, st, &a, &b, prec, RND_F), "");
        st = bigfloat_mul(&r, &a, &b, prec, RND_N);
        EXPECT_EQ(check_product(&r, st, &a, &b, prec, RND_N), "");

        tie_straddling_operands(&a, &b, rng, 200, keep, prec);
        Big more = cut_product(&a, &b, keep + 1, prec);
        want = cut_product(&a, &b, keep, prec);
        ASSERT_FALSE(same_record(&want, &more));
        st = bigfloat_mul(&r, &a, &b, prec, RND_F);
        EXPECT_TRUE(same_record(&r, &want)) << describe(&r);
        EXPECT_EQ(check_product(&r, st, &a, &b, prec, RND_F), "");
    }
}

// Operands cut to exactly prec + 2 bits can lose three quarters of a unit when the product
// lies just under a power of two: a = 1/2 + small, b = 1 - small, ones below the cut.
TEST(MulFaithful, NeighbourEvenJustUnderAPowerOfTwo) {
    const struct {
        size_t keep, limbs;
        limb_t x, y;
    } cases[] = {{1, 2, 0xed9, 0xeed7210dff}, {2, 3, 0x8f18, 0x5163b229f1},
                 {99, 200, 0x1bb, 0xadb52a43ab}};
    for (const auto &c : cases) {
        std::vector<limb_t> ma(c.limbs, ~(limb_t)0), mb(c.limbs, ~(limb_t)0);
        const size_t low = c.limbs - c.keep;
        std::fill(ma.begin() + (ptrdiff_t)low, ma.end(), 0);
        ma[low] = c.x;
        ma.back() |= (limb_t)1 << 63;
        mb[low] = ~(limb_t)0 - c.y;
        Big a = from_limbs(ma, 0), b = from_limbs(mb, 0), r;
        const uint64_t prec = 64 * c.keep - 2;
        int st = bigfloat_mul(&r, &a, &b, prec, RND_F);
        EXPECT_EQ(check_product(&r, st, &a, &b, prec, RND_F), "") << "prec " << prec;
    }
}

// ---- Random operands against MPFR --------------------------------------------------------------

size_t random_len(std::mt19937_64 &rng) {
    unsigned k = rng() % 10;
    if (k < 5) return 1 + rng() % 8;
    if (k < 8) return 9 + rng() % 91;
    return 100 + rng() % 300;
}

uint64_t random_prec(std::mt19937_64 &rng, size_t limbs) {
    static const uint64_t edges[] = {1, 2, 53, 62, 63, 64, 65, 126, 127, 128, 129, 190, 191};
    switch (rng() % 8) {
    case 0: return edges[rng() % (sizeof edges / sizeof edges[0])];
    case 1: return 1 + rng() % 300;
    case 2: return 64 * (1 + rng() % 400) - 3 + rng() % 5;
    case 3: return 1 + rng() % 30000;
    case 4: return (uint64_t)PREC_INF;
    default: return 1 + rng() % (128 * limbs);
    }
}

TEST(MulRandom, AgainstMpfrInEveryModeAndAliasing) {
    std::mt19937_64 rng(MUL_RANDOM_SEED);
    int failures = 0;
    for (int i = 0; i < MUL_RANDOM_CASES && failures < 10; i++) {
        const size_t na = random_len(rng), nb = rng() % 4 ? random_len(rng) : na;
        const uint64_t prec = random_prec(rng, na > nb ? na : nb);
        Big a, b;
        random_record(&a, rng, na, (int64_t)(rng() % 2001) - 1000,
                      Pattern(rng() % (int)Pattern::Count));
        random_record(&b, rng, nb, (int64_t)(rng() % 2001) - 1000,
                      Pattern(rng() % (int)Pattern::Count));
        for (uint32_t mode : ALL_MODES) {
            Big r, ra = a, rb = b, sq = a, sq_sep;
            int st = bigfloat_mul(&r, &a, &b, prec, mode);
            std::string err = check_product(&r, st, &a, &b, prec, mode);
            int st_a = bigfloat_mul(&ra, &ra, &b, prec, mode);
            int st_b = bigfloat_mul(&rb, &a, &rb, prec, mode);
            if (err.empty() && !(same_record(&ra, &r) && st_a == st))
                err = "result = a differs: " + describe(&ra);
            if (err.empty() && !(same_record(&rb, &r) && st_b == st))
                err = "result = b differs: " + describe(&rb);
            int st_sep = bigfloat_mul(&sq_sep, &a, &a, prec, mode);
            int st_sq = bigfloat_mul(&sq, &sq, &sq, prec, mode);
            if (err.empty()) err = check_product(&sq_sep, st_sep, &a, &a, prec, mode);
            if (err.empty() && !(same_record(&sq, &sq_sep) && st_sq == st_sep))
                err = "squaring in place differs: " + describe(&sq);
            if (!err.empty()) {
                ADD_FAILURE() << err << "\n  case " << i << ": " << describe(&a) << " * "
                              << describe(&b) << " prec " << prec << " mode " << mode
                              << "\n  got " << describe(&r) << " status " << st;
                failures++;
            }
        }
    }
}

} // namespace
