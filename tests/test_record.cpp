// The number record and its rounding: the rounding edge cases as a table, the exponent range
// (overflow, underflow, subnormals), truncation, and a randomized comparison with MPFR's
// rounding of random mantissas in every mode.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>

#include "oracle.h"
#include "vesk_internal.h"

namespace {

// A one-limb record holding top bits `bits` (as written, most significant first) of its limb.
Big one_limb(limb_t limb, int64_t exponent, int sign = 0) {
    Big b;
    bigfloat_resize(&b, 1);
    b->limbs[0] = limb;
    b->exponent = exponent;
    b->sign = sign;
    return b;
}

const limb_t B111 = (limb_t)7 << 61; // 0.111
const limb_t B101 = (limb_t)5 << 61; // 0.101
const limb_t B110 = (limb_t)3 << 62; // 0.11
const limb_t B100 = (limb_t)1 << 63; // 0.1

struct RoundCase {
    const char *what;
    limb_t limb;
    int sign;
    int64_t prec;
    uint32_t flags;
    limb_t want_limb; // 0: a zero is expected
    int64_t want_exp; // relative to the input exponent 10
    int want_status;
};

TEST(Round, EdgeCaseTable) {
    const RoundCase cases[] = {
        {"0.111 N", B111, 0, 2, RND_N, B100, 1, ST_INEXACT},
        {"0.111 NA", B111, 0, 2, RND_NA, B100, 1, ST_INEXACT},
        {"0.111 F", B111, 0, 2, RND_F, B100, 1, ST_INEXACT},
        {"0.111 Z", B111, 0, 2, RND_Z, B110, 0, ST_INEXACT},
        {"0.111 U+", B111, 0, 2, RND_U, B100, 1, ST_INEXACT},
        {"0.111 U-", B111, 1, 2, RND_U, B110, 0, ST_INEXACT},
        {"0.111 D+", B111, 0, 2, RND_D, B110, 0, ST_INEXACT},
        {"0.111 D-", B111, 1, 2, RND_D, B100, 1, ST_INEXACT},
        {"0.101 N tie to even", B101, 0, 2, RND_N, B100, 0, ST_INEXACT},
        {"0.101 NA tie away", B101, 0, 2, RND_NA, B110, 0, ST_INEXACT},
        {"short enough N", B101, 0, 64, RND_N, B101, 0, 0},
        {"short enough Z", B101, 0, 3, RND_Z, B101, 0, 0},
        {"short enough F", B101, 0, 3, RND_F, B101, 0, ST_INEXACT},
        {"F ignores sticky", B100 | 1, 0, 2, RND_F, B100, 0, ST_INEXACT},
        {"N sticky far below", B100 | (B100 >> 2) | 1, 0, 2, RND_N, B110, 0, ST_INEXACT},
        {"U one low bit", B100 | 1, 0, 1, RND_U, B100, 1, ST_INEXACT},
        {"prec 1 N", B110, 0, 1, RND_N, B100, 1, ST_INEXACT},
    };
    for (const RoundCase &c : cases) {
        Big b = one_limb(c.limb, 10, c.sign);
        int st = bigfloat_round(&b, c.prec, c.flags, 1);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(st, c.want_status);
        ASSERT_EQ(b->limb_count, 1u);
        EXPECT_EQ(b->limbs[0], c.want_limb);
        EXPECT_EQ(b->exponent, 10 + c.want_exp);
        EXPECT_EQ(b->sign, c.sign);
    }
}

TEST(Round, LowZeroLimbsAreRemoved) {
    Big b;
    bigfloat_resize(&b, 3);
    b->limbs[0] = 0;
    b->limbs[1] = 0;
    b->limbs[2] = B101;
    b->exponent = 3;
    EXPECT_EQ(bigfloat_round(&b, 200, RND_N, 3), 0);
    ASSERT_EQ(b->limb_count, 1u);
    EXPECT_EQ(b->limbs[0], B101);
}

TEST(Round, RawNormalisesAndKeepsZeroSign) {
    Big b;
    bigfloat_resize(&b, 3);
    b->limbs[0] = 5;
    b->limbs[1] = 0;
    b->limbs[2] = 0;
    b->exponent = 192;
    EXPECT_EQ(bigfloat_round_raw(&b, 64, RND_N), 0);
    ASSERT_EQ(b->limb_count, 1u);
    EXPECT_EQ(b->limbs[0], B101);
    EXPECT_EQ(b->exponent, 3);

    Big z;
    bigfloat_resize(&z, 2);
    z->limbs[0] = z->limbs[1] = 0;
    z->sign = 1;
    z->exponent = 7;
    EXPECT_EQ(bigfloat_round_raw(&z, 64, RND_N), 0);
    EXPECT_EQ(z->limb_count, 0u);
    EXPECT_EQ(z->limbs, nullptr);
    EXPECT_EQ(z->exponent, EXP_ZERO);
    EXPECT_EQ(z->sign, 1);
}

TEST(Record, SetUiAndSpecials) {
    Big b;
    bigfloat_set_ui(&b, 0);
    EXPECT_EQ(b->limb_count, 0u);
    EXPECT_EQ(b->limbs, nullptr);
    EXPECT_EQ(b->exponent, EXP_ZERO);
    bigfloat_set_ui(&b, 1);
    EXPECT_EQ(b->limbs[0], B100);
    EXPECT_EQ(b->exponent, 1);
    bigfloat_set_ui(&b, ~(uint64_t)0);
    EXPECT_EQ(b->limbs[0], ~(uint64_t)0);
    EXPECT_EQ(b->exponent, 64);
    bigfloat_set_ui(&b, 10005);
    EXPECT_EQ(b->limbs[0], (limb_t)10005 << 50);
    EXPECT_EQ(b->exponent, 14);

    Big c;
    bigfloat_set(&c, &b);
    EXPECT_EQ(c->limbs[0], b->limbs[0]);
    EXPECT_NE(c->limbs, b->limbs);
    bigfloat_set(&c, &c);
    EXPECT_EQ(c->exponent, 14);

    bigfloat_set_inf(&c, 1);
    EXPECT_EQ(c->limb_count, 0u);
    EXPECT_EQ(c->exponent, EXP_INF);
    EXPECT_EQ(c->sign, 1);
    bigfloat_set_nan(&b);
    EXPECT_EQ(b->exponent, EXP_NAN);
    EXPECT_EQ(b->sign, 0);
    bigfloat_set_zero(&b, 1);
    EXPECT_EQ(b->exponent, EXP_ZERO);
    EXPECT_EQ(b->sign, 1);
}

// A narrow exponent range: e_max = 2^(61 - 58) = 8, e_min = -5.
const uint32_t NARROW = FLAG_EXP_RANGE(58);

TEST(Round, OverflowByMode) {
    struct Case {
        uint32_t mode;
        int sign;
        bool want_inf;
    } cases[] = {
        {RND_N, 0, true},  {RND_N, 1, true},  {RND_NA, 0, true}, {RND_Z, 0, false},
        {RND_Z, 1, false}, {RND_F, 0, false}, {RND_D, 0, false}, {RND_D, 1, true},
        {RND_U, 0, true},  {RND_U, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " sign " << c.sign);
        Big b = one_limb(B101, 9, c.sign);
        EXPECT_EQ(bigfloat_round(&b, 70, c.mode | NARROW, 1), ST_OVERFLOW | ST_INEXACT);
        EXPECT_EQ(b->sign, c.sign);
        if (c.want_inf) {
            EXPECT_EQ(b->exponent, EXP_INF);
            EXPECT_EQ(b->limb_count, 0u);
        } else { // (1 - 2^-70) * 2^8: two limbs, the low 58 bits of limb 0 clear
            EXPECT_EQ(b->exponent, 8);
            ASSERT_EQ(b->limb_count, 2u);
            EXPECT_EQ(b->limbs[1], ~(limb_t)0);
            EXPECT_EQ(b->limbs[0], ~(limb_t)0 << 58);
        }
    }
    // Rounding up across e_max overflows too; exact results under PREC_INF become infinite.
    Big up = one_limb(~(limb_t)0, 8);
    EXPECT_EQ(bigfloat_round(&up, 3, RND_N | NARROW, 1), ST_OVERFLOW | ST_INEXACT);
    EXPECT_EQ(up->exponent, EXP_INF);
    Big exact = one_limb(B100, 9);
    EXPECT_EQ(bigfloat_round(&exact, PREC_INF, RND_Z | NARROW, 1), ST_OVERFLOW | ST_INEXACT);
    EXPECT_EQ(exact->exponent, EXP_INF);
}

// e_max = 2^(61 - k) and e_min = 3 - e_max for k up to 60 (e_min = 1, e_max = 2); every k
// above 60 gives the range of 60, never an empty one. Numbers at e_min and e_max stay, one
// binade beyond either end overflows or underflows.
TEST(Round, ExponentRangeOfEveryK) {
    for (unsigned k = 0; k < 64; k++) {
        SCOPED_TRACE(testing::Message() << "k " << k);
        const uint32_t range = FLAG_EXP_RANGE(k);
        const int64_t emax = (int64_t)1 << (61 - (k < 60 ? k : 60));
        EXPECT_EQ(flags_emax(range), emax);
        EXPECT_EQ(flags_emin(range), 3 - emax);
        EXPECT_EQ(oracle_emax(range), emax);
        EXPECT_EQ(oracle_emin(range), 3 - emax);
        ASSERT_LT(flags_emin(range), flags_emax(range));
        for (uint32_t sub : {0u, FLAG_SUBNORMAL}) {
            Big top = one_limb(B101, emax), bottom = one_limb(B101, 3 - emax);
            EXPECT_EQ(bigfloat_round(&top, 64, RND_N | range | sub, 1), 0);
            EXPECT_EQ(top->exponent, emax);
            EXPECT_EQ(bigfloat_round(&bottom, 64, RND_N | range | sub, 1), 0);
            EXPECT_EQ(bottom->exponent, 3 - emax);
            Big above = one_limb(B101, emax + 1), below = one_limb(B101, 2 - emax);
            EXPECT_EQ(bigfloat_round(&above, 64, RND_N | range | sub, 1), ST_OVERFLOW | ST_INEXACT);
            EXPECT_EQ(above->exponent, EXP_INF);
            // 0.101 * 2^(e_min - 1) at precision 2 keeps one bit as a subnormal: 2^(e_min - 2).
            EXPECT_EQ(bigfloat_round(&below, 2, RND_N | range | sub, 1), ST_UNDERFLOW | ST_INEXACT);
            EXPECT_EQ(below->exponent, sub ? 2 - emax : EXP_ZERO);
        }
    }
}

TEST(Round, UnderflowWithoutSubnormals) {
    for (int sign = 0; sign < 2; sign++) {
        Big b = one_limb(B101, -6, sign);
        EXPECT_EQ(bigfloat_round(&b, 10, RND_N | NARROW, 1), ST_UNDERFLOW | ST_INEXACT);
        EXPECT_EQ(b->exponent, EXP_ZERO);
        EXPECT_EQ(b->sign, sign);
        EXPECT_EQ(b->limb_count, 0u);
    }
    Big edge = one_limb(B101, -5); // exactly at e_min: in range
    EXPECT_EQ(bigfloat_round(&edge, 10, RND_N | NARROW, 1), 0);
    EXPECT_EQ(edge->exponent, -5);
}

// Subnormal results have the fixed unit 2^(e_min - prec): compare with rounding x / unit to an
// integer in the same mode.
TEST(Round, SubnormalsAgainstFixedUnit) {
    std::mt19937_64 rng = test_rng(11);
    const int64_t emin = -5;
    for (int iter = 0; iter < 4000; iter++) {
        uint32_t mode = (uint32_t)(rng() % 5);
        int64_t prec = 1 + (int64_t)(rng() % 80);
        int64_t e = emin - (int64_t)(rng() % (prec + 3));
        Big b;
        random_record(&b, rng, 1 + rng() % 2, e, random_pattern(rng));
        Mp exact;
        to_mpfr(exact, &b);
        Mp scaled(mpfr_get_prec(exact));
        mpfr_mul_2si(scaled, exact, prec - emin, MPFR_RNDN);
        mpfr_rnd_t rm = mode == RND_NA ? MPFR_RNDNA : mpfr_mode(mode);
        int ternary = mode == RND_NA ? mpfr_round(scaled, scaled) : mpfr_rint(scaled, scaled, rm);
        mpfr_mul_2si(scaled, scaled, emin - prec, MPFR_RNDN);
        int st = bigfloat_round(&b, prec, mode | NARROW | FLAG_SUBNORMAL, b->limb_count);
        SCOPED_TRACE(testing::Message() << "iter " << iter << " mode " << mode << " prec " << prec
                                        << " e " << e);
        EXPECT_TRUE(same_value(&b, scaled)) << describe(&b);
        // A precision used up entirely (p <= 0) always reports underflow; otherwise it is
        // reported for inexact results that stay below e_min.
        int want = 0;
        if (ternary != 0) {
            bool below = prec - (emin - e) <= 0 || mpfr_zero_p(scaled) ||
                         mpfr_get_exp(scaled) < emin;
            want = ST_INEXACT | (below ? ST_UNDERFLOW : 0);
        }
        EXPECT_EQ(st, want);
    }
}

TEST(Trunc, Cases) {
    struct Case {
        limb_t limb;
        int64_t e;
        int sign;
        limb_t want;
        int64_t want_e; // EXP_ZERO for a zero
        int status;
    } cases[] = {
        {(limb_t)11 << 60, 2, 0, B100, 2, ST_INEXACT},           // 2.75 -> 2
        {B100, 0, 1, 0, EXP_ZERO, ST_INEXACT},                   // -0.5 -> -0
        {B101, 3, 0, B101, 3, 0},                                // 5 -> 5
        {B100 | 1, 70, 0, B100 | 1, 70, 0},                      // already an integer
        {B100 | 1, 63, 0, B100, 63, ST_INEXACT},                 // 2^62 + 2^-1
    };
    for (const Case &c : cases) {
        Big b = one_limb(c.limb, c.e, c.sign);
        EXPECT_EQ(bigfloat_trunc(&b), c.status);
        EXPECT_EQ(b->exponent, c.want_e);
        EXPECT_EQ(b->sign, c.sign);
        if (c.want_e != EXP_ZERO) {
            EXPECT_EQ(b->limbs[0], c.want);
        }
    }
    for (int kind = 0; kind < 3; kind++) {
        Big s;
        if (kind == 1) bigfloat_set_inf(&s, 1);
        if (kind == 2) bigfloat_set_nan(&s);
        int64_t e = s->exponent;
        EXPECT_EQ(bigfloat_trunc(&s), 0);
        EXPECT_EQ(s->exponent, e);
    }
}

// Random mantissas of 1 to 6 limbs in every pattern, rounded to random precisions in every
// mode, against MPFR: value, sign, inexact bit and the record's invariants. RND_F must round
// exactly as "truncate to prec + 1 bits, then ties away", which is also faithful.
TEST(Round, RandomAgainstMpfr) {
    std::mt19937_64 rng = test_rng(2026);
    for (int iter = 0; iter < 60000; iter++) {
        size_t n = 1 + rng() % 6;
        Pattern pat = random_pattern(rng);
        Big b;
        random_record(&b, rng, n, (int64_t)(rng() % 2001) - 1000, pat);
        int64_t prec = rng() % 8 == 0 ? 64 * (int64_t)n + (int64_t)(rng() % 70)
                                      : 1 + (int64_t)(rng() % (64 * n));
        uint32_t mode = (uint32_t)(rng() % 6);
        Mp exact;
        to_mpfr(exact, &b);
        Mp want;
        int ternary;
        if (mode == RND_F) {
            Mp cut(prec + 1);
            mpfr_set(cut, exact, MPFR_RNDZ);
            ternary = mpfr_round_mode(want, cut, prec, RND_NA);
        } else {
            ternary = mpfr_round_mode(want, exact, prec, mode);
        }
        int st = bigfloat_round(&b, prec, mode, b->limb_count);
        SCOPED_TRACE(testing::Message() << "iter " << iter << " n " << n << " prec " << prec
                                        << " mode " << mode << " pattern " << (int)pat);
        ASSERT_TRUE(same_value(&b, want)) << describe(&b);
        ASSERT_EQ(invariant_error(&b, (uint64_t)prec), "");
        int want_st = (mode == RND_F || ternary != 0) ? ST_INEXACT : 0;
        ASSERT_EQ(st, want_st);
        if (mode == RND_F) {
            ASSERT_TRUE(is_faithful(&b, exact, prec));
        }
    }
}

// Raw mantissas with leading zero limbs and bits, rounded to precisions well below their
// length (the normalising shift then skips the limbs under the round bit), against MPFR.
TEST(RoundRaw, RandomUnnormalisedAgainstMpfr) {
    std::mt19937_64 rng = test_rng(77);
    for (int iter = 0; iter < 20000; iter++) {
        size_t n = 2 + rng() % 8;
        Pattern pat = random_pattern(rng);
        std::vector<limb_t> m = random_mantissa(rng, n, pat);
        m[n - 1] >>= rng() % 64; // leading zero bits
        if (rng() % 4 == 0) m[n - 1] = 0, m[n - 2] |= 1; // a leading zero limb
        Big b;
        bigfloat_resize(&b, n);
        for (size_t i = 0; i < n; i++) b->limbs[i] = m[i];
        b->exponent = 64 * (int64_t)n;
        b->sign = (int)(rng() & 1);
        Mp exact(64 * n);
        mpz_t z;
        mpz_init(z);
        mpz_import(z, n, -1, sizeof(limb_t), 0, 0, m.data());
        mpfr_set_z(exact, z, MPFR_RNDN);
        if (b->sign) mpfr_neg(exact, exact, MPFR_RNDN);
        mpz_clear(z);
        uint64_t prec = 1 + rng() % (64 * n);
        uint32_t mode = (uint32_t)(rng() % 5);
        Mp want;
        int ternary = mpfr_round_mode(want, exact, (mpfr_prec_t)prec, mode);
        int st = bigfloat_round_raw(&b, prec, mode);
        SCOPED_TRACE(testing::Message() << "iter " << iter << " n " << n << " prec " << prec
                                        << " mode " << mode);
        ASSERT_TRUE(same_value(&b, want)) << describe(&b);
        ASSERT_EQ(invariant_error(&b, prec), "");
        ASSERT_EQ(st, ternary ? ST_INEXACT : 0);
    }
}

// Long mantissas shift and move in blocks among the pool's threads: leading zero bits shifted
// out of 160000 limbs, and the kept limbs moved down from far above, at every setting.
TEST(RoundRaw, LongMantissasInBlocksAtEverySetting) {
    std::mt19937_64 rng = test_rng(78);
    const size_t n = 160000;
    std::vector<limb_t> m = random_mantissa(rng, n, Pattern::Random);
    m[n - 1] >>= 13;
    Mp exact(64 * n);
    mpz_t z;
    mpz_init(z);
    mpz_import(z, n, -1, sizeof(limb_t), 0, 0, m.data());
    mpfr_set_z(exact, z, MPFR_RNDN);
    mpz_clear(z);
    for (uint64_t prec : {(uint64_t)64 * n, (uint64_t)64 * 70000 + 9}) {
        Mp want;
        const int ternary = mpfr_round_mode(want, exact, (mpfr_prec_t)prec, RND_N);
        for (int threads : {1, 2, 3, 4}) {
            bigfloat_set_threads(threads);
            Big b;
            bigfloat_resize(&b, n);
            std::copy(m.begin(), m.end(), b->limbs);
            b->exponent = 64 * (int64_t)n;
            const int st = bigfloat_round_raw(&b, prec, RND_N);
            EXPECT_TRUE(same_value(&b, want)) << prec << " bits, " << threads << " threads";
            EXPECT_EQ(invariant_error(&b, prec), "");
            EXPECT_EQ(st, ternary ? ST_INEXACT : 0);
        }
        bigfloat_set_threads(1);
    }
}

TEST(RoundDeath, InvalidModeAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Big b = one_limb(B101, 1);
    EXPECT_DEATH(bigfloat_round(&b, 2, 6, 1), "libvesk: bigfloat_round: invalid rounding mode 6");
    EXPECT_DEATH(bigfloat_round(&b, 2, 7, 1), "libvesk: bigfloat_round: invalid rounding mode 7");
}

// The allocator hook: every limb array goes through it, and a failing allocator reaches the
// out-of-memory handler, whose default reports the size and exits with status 1.
void *failing_realloc(void *block, uint64_t size) {
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    return nullptr;
}

TEST(AllocDeath, DefaultHandlerReportsSizeAndExits) {
    EXPECT_EXIT(
        {
            bigfloat_set_allocator(failing_realloc);
            Big b;
            bigfloat_resize(&b, 1000);
        },
        testing::ExitedWithCode(1), "libvesk: out of memory: an allocation of 8000 bytes");
}

uint64_t last_request = 0;
void recording_oom(uint64_t size) {
    last_request = size;
    std::fprintf(stderr, "recorded %llu\n", (unsigned long long)size);
    std::exit(3);
}

TEST(AllocDeath, ReplacedHandlerIsCalled) {
    EXPECT_EXIT(
        {
            bigfloat_set_allocator(failing_realloc);
            bigfloat_set_oom_handler(recording_oom);
            Big b(7);
        },
        testing::ExitedWithCode(3), "recorded 8");
}

TEST(Alloc, AlignedBlocksAndCountingAllocator) {
    static int live = 0;
    auto counting = [](void *block, uint64_t size) -> void * {
        if (size == 0) {
            if (block) live--;
            std::free(block);
            return nullptr;
        }
        if (!block) live++;
        return std::realloc(block, size);
    };
    bigfloat_realloc_fn old = bigfloat_set_allocator(counting);
    for (uint64_t size : {1u, 8u, 63u, 64u, 1000u, 100000u}) {
        void *p = vesk_try_alloc_aligned(size);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ((uintptr_t)p % 64, 0u);
        std::memset(p, 0xab, size);
        vesk_free_aligned(p);
    }
    {
        Big b(12345);
        bigfloat_resize(&b, 10);
        EXPECT_EQ(live, 1);
    }
    EXPECT_EQ(live, 0);
    bigfloat_set_allocator(old);
}

// The standard allocator keeps a freed large block mapped and hands that very block to the next
// request it fits (no fresh pages to fault in); bigfloat_free_cache returns it to the system.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
TEST(Alloc, FreedLargeBlocksAreReusedUntilTheCacheIsFreed) {
    const uint64_t size = (uint64_t)64 << 20; // beyond glibc's largest mmap threshold
    const size_t mapped_before = mallinfo2().hblkhd;
    void *first = vesk_alloc_aligned(size);
    const size_t mapped_in_use = mallinfo2().hblkhd;
    if (mapped_in_use < mapped_before + size) { // a replaced malloc (ThreadSanitizer's)
        vesk_free_aligned(first);
        GTEST_SKIP() << "malloc does not report its mappings";
    }
    vesk_free_aligned(first);
    EXPECT_EQ(mallinfo2().hblkhd, mapped_in_use);
    void *again = vesk_alloc_aligned(size - 4096);
    EXPECT_EQ(again, first);
    vesk_free_aligned(again);
    bigfloat_free_cache();
    EXPECT_LE(mallinfo2().hblkhd, mapped_before);
}
#endif

} // namespace
