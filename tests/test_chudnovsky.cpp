// The Chudnovsky binary splitting against the same sums formed exactly with GMP integers, and
// the whole computation of pi (series and final steps) against MPFR's pi.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include "const/pi_series.h"
#include "mpn/residue.h"
#include "oracle.h"
#include "pi.h"
#include "plan.h"
#include "process.h"

using namespace vesk;

namespace {

struct Exact {
    mpz_t P, Q, G;
    Exact() { mpz_inits(P, Q, G, nullptr); }
    ~Exact() { mpz_clears(P, Q, G, nullptr); }
};

// Direct binary splitting in integers, the reference for every term range.
void exact_bs(Exact &r, int64_t a, int64_t b) {
    if (b == a + 1) {
        unsigned long k = (unsigned long)b;
        mpz_set_ui(r.G, 2 * k - 1);
        mpz_mul_ui(r.G, r.G, 6 * k - 1);
        mpz_mul_ui(r.G, r.G, 6 * k - 5);
        mpz_set_ui(r.Q, k);
        mpz_pow_ui(r.Q, r.Q, 3);
        mpz_mul_ui(r.Q, r.Q, 10939058860032000ul);
        mpz_set_ui(r.P, 545140134);
        mpz_mul_ui(r.P, r.P, k);
        mpz_add_ui(r.P, r.P, 13591409);
        mpz_mul(r.P, r.P, r.G);
        if (k & 1) mpz_neg(r.P, r.P);
        return;
    }
    int64_t m = (a + b) / 2;
    Exact right;
    exact_bs(r, a, m);
    exact_bs(right, m, b);
    mpz_mul(r.P, r.P, right.Q);
    mpz_addmul(r.P, r.G, right.P);
    mpz_mul(r.Q, r.Q, right.Q);
    mpz_mul(r.G, r.G, right.G);
}

void expect_equal(const bigfloat_t *x, const mpz_t want, const char *what) {
    Mp w(mpz_sizeinbase(want, 2) + 1);
    mpfr_set_z(w, want, MPFR_RNDN);
    EXPECT_TRUE(same_value(x, w)) << what << ": " << describe(x);
}

TEST(Chudnovsky, SmallRanges) {
    struct Case {
        int64_t a, b;
        bool want_g;
        const char *P, *Q, *G;
    } cases[] = {
        {0, 1, true, "-2793657715", "10939058860032000", "5"},
        {1, 2, false, "254994357387", "87512470880256000", "231"}, // a leaf forms G anyway
        {0, 2, false, "-244479889433338740603253065", "957304069945956794936328192000000", "0"},
        {0, 2, true, "-244479889433338740603253065", "957304069945956794936328192000000", "1155"},
    };
    for (const Case &c : cases) {
        Big P, Q, G;
        chud_bs(&P, &Q, &G, c.a, c.b, c.want_g, 110);
        mpz_t z;
        mpz_init(z);
        mpz_set_str(z, c.P, 10);
        expect_equal(&P, z, "P");
        mpz_set_str(z, c.Q, 10);
        expect_equal(&Q, z, "Q");
        mpz_set_str(z, c.G, 10);
        expect_equal(&G, z, "G");
        mpz_clear(z);
    }
}

// Single terms at large k, on both sides of the largest k whose leaf is formed in integers,
// and at precisions on both sides of the one from which it is.
TEST(Chudnovsky, LeavesAtLargeTerms) {
    for (uint64_t k : {(uint64_t)1, (uint64_t)70525, (uint64_t)1 << 31, ((uint64_t)1 << 32) - 1,
                       (uint64_t)1 << 32, (uint64_t)1 << 40}) {
        Exact want;
        exact_bs(want, (int64_t)k - 1, (int64_t)k);
        for (uint64_t prec : {(uint64_t)191, (uint64_t)192, (uint64_t)PREC_INF}) {
            Big P, Q, G;
            chud_bs(&P, &Q, &G, (int64_t)k - 1, (int64_t)k, false, prec);
            SCOPED_TRACE(testing::Message() << "k " << k << " prec " << prec);
            if (mpz_sizeinbase(want.P, 2) > prec) continue; // P is rounded there
            expect_equal(&P, want.P, "P");
            expect_equal(&Q, want.Q, "Q");
            expect_equal(&G, want.G, "G");
        }
    }
}

// Exact at PREC_INF over several hundred terms (long products go through the NTT), and within
// the expected relative error at a working precision that rounds.
TEST(Chudnovsky, ManyTermsAgainstIntegers) {
    for (int64_t n : {3, 17, 64, 300, 701}) {
        Exact want;
        exact_bs(want, 0, n);
        Big P, Q, G;
        chud_bs(&P, &Q, &G, 0, n, true, (uint64_t)PREC_INF);
        SCOPED_TRACE(n);
        expect_equal(&P, want.P, "P");
        expect_equal(&Q, want.Q, "Q");
        expect_equal(&G, want.G, "G");

        const uint64_t prec = 2000;
        Big Pr, Qr, Gr;
        chud_bs(&Pr, &Qr, &Gr, 0, n, false, prec);
        for (auto [got, exact] : {std::pair{&Pr, want.P}, std::pair{&Qr, want.Q}}) {
            Mp x, w(mpz_sizeinbase(exact, 2) + 1), err(64);
            to_mpfr(x, got);
            mpfr_set_z(w, exact, MPFR_RNDN);
            mpfr_sub(err, x, w, MPFR_RNDN);
            mpfr_div(err, err, w, MPFR_RNDN);
            // Each of the ~4n rounded operations contributes at most 2^-prec.
            mpfr_abs(err, err, MPFR_RNDN);
            mpfr_mul_2si(err, err, (long)prec, MPFR_RNDN);
            EXPECT_LT(mpfr_get_d(err, MPFR_RNDN), 8.0 * n + 8) << "relative error too large";
        }
    }
}

// The series with every merge as four bigfloat_mul in the order of the formula: chud_bs, which
// transforms a shared factor once, must give these very records.
struct Node {
    Big P, Q, G;
};

void plain_bs(Node &r, int64_t a, int64_t b, bool want_g, uint64_t prec) {
    if (b == a + 1) {
        chud_bs(&r.P, &r.Q, &r.G, a, b, want_g, prec);
        return;
    }
    const int64_t m = (a + b) / 2;
    Node right;
    plain_bs(r, a, m, true, prec);
    plain_bs(right, m, b, want_g, prec);
    bigfloat_mul(&right.P, &right.P, &r.G, prec, RND_N);
    bigfloat_mul(&r.P, &r.P, &right.Q, prec, RND_N);
    bigfloat_apply_aliased(&r.P, &r.P, &right.P, prec, RND_N, bigfloat_add);
    bigfloat_mul(&r.Q, &r.Q, &right.Q, prec, RND_N);
    if (want_g)
        bigfloat_mul(&r.G, &r.G, &right.G, prec, RND_N);
    else
        bigfloat_set_ui(&r.G, 0);
}

void name_and_exit(const char *what) {
    std::fprintf(stderr, "self-check failed: %s\n", what);
    std::fflush(stderr);
    _exit(3);
}

// Exact and rounding merges whose products go through the transforms, checked (a false alarm
// ends the program), in one thread and in the pool's; the leaves come from chud_bs, the merges
// are plain ones.
TEST(Chudnovsky, MergesGiveThePlainProductsRecords) {
    bigfloat_set_self_check(name_and_exit);
    for (int threads : {1, 3}) {
        bigfloat_set_threads(threads);
        // Precisions on both sides of the one from which two terms are merged in integers.
        for (auto [n, prec] : {std::pair{3000, (uint64_t)30000}, std::pair{2000, (uint64_t)PREC_INF},
                               std::pair{20000, (uint64_t)200000}, std::pair{40, (uint64_t)315},
                               std::pair{40, (uint64_t)316}})
            for (bool want_g : {false, true}) {
                SCOPED_TRACE(testing::Message() << n << " terms at " << prec << " bits, want_g "
                                                << want_g << ", threads " << threads);
                Node want, got;
                plain_bs(want, 0, n, want_g, prec);
                chud_bs(&got.P, &got.Q, &got.G, 0, n, want_g, prec);
                EXPECT_TRUE(same_record(&got.P, &want.P)) << "P";
                EXPECT_TRUE(same_record(&got.Q, &want.Q)) << "Q";
                EXPECT_TRUE(same_record(&got.G, &want.G)) << "G";
            }
    }
    bigfloat_set_threads(1);
    bigfloat_set_self_check(nullptr);
}

// Small nodes formed in integers at the largest terms that allow it (and the first past them),
// at the lowest precision that does, 150 s + 15 + ceil(log2 s) bits for s terms: any rounding
// of the plain merges would show.
TEST(Chudnovsky, SmallNodesAtLargeTerms) {
    for (auto [terms, prec] : {std::pair{2, 316}, std::pair{3, 467}, std::pair{16, 2419}})
        for (int64_t past : {0, 1})
            for (bool want_g : {false, true}) {
                const int64_t a = ((int64_t)1 << 32) - 1 - terms + past;
                SCOPED_TRACE(testing::Message() << terms << " terms from " << a << ", want_g "
                                                << want_g);
                Node want, got;
                plain_bs(want, a, a + terms, want_g, (uint64_t)prec);
                chud_bs(&got.P, &got.Q, &got.G, a, a + terms, want_g, (uint64_t)prec);
                EXPECT_TRUE(same_record(&got.P, &want.P)) << "P";
                EXPECT_TRUE(same_record(&got.Q, &want.Q)) << "Q";
                EXPECT_TRUE(same_record(&got.G, &want.G)) << "G";
                Exact exact;
                exact_bs(exact, a, a + terms);
                expect_equal(&got.P, exact.P, "P");
                expect_equal(&got.Q, exact.Q, "Q");
            }
}

void series_with_a_fault(int64_t n) {
    bigfloat_set_self_check(name_and_exit);
    self_check_fault(SELF_CHECK_FAULT_PRODUCT);
    Node r;
    chud_bs(&r.P, &r.Q, &r.G, 0, n, true, (uint64_t)PREC_INF);
}

TEST(ChudnovskyDeathTest, CorruptedSharedProductIsCaught) {
    EXPECT_EXIT(series_with_a_fault(2000), testing::ExitedWithCode(3),
                "self-check failed: product");
}

// pi from the plan of a digit count, in both radices: "3." and the digits, truncated, as many
// as the plan says. Nobody watches: the observer's calls are all optional.
TEST(Pi, TextAgainstMpfr) {
    for (int64_t n : {50, 51, 63, 64, 65, 100, 999, 1000, 4096, 20000}) {
        SCOPED_TRACE(n);
        const plan_t plan = make_plan(n);
        pi_observer nobody;
        pi_text decimal = compute_pi(plan, 10, nobody);
        EXPECT_EQ(std::string(decimal.data(), decimal.size()),
                  mpfr_pi_text(10, (unsigned long)n + 1));
        pi_text hex = compute_pi(plan, 16, nobody);
        EXPECT_EQ(std::string(hex.data(), hex.size()),
                  mpfr_pi_text(16, (unsigned long)plan.hex_digits));
    }
}

} // namespace
