// Binary splitting of the Chudnovsky series.
//
// For the terms k = a + 1 .. b, with p(k) = (2k - 1)(6k - 1)(6k - 5), q(k) = k^3 * 640320^3 / 24
// and a(k) = 13591409 + 545140134 k:
//   G(a, b) = prod p(k),  Q(a, b) = prod q(k),
//   P(a, b) = sum (-1)^k a(k) p(a + 1) .. p(k) q(k + 1) .. q(b),
// combined over a split point m as P = P(a, m) Q(m, b) + G(a, m) P(m, b), Q = Q(a, m) Q(m, b),
// G = G(a, m) G(m, b). The products are rounded to the working precision once they outgrow it.
// G is never needed along the rightmost path of the tree, where it would be the largest
// product of all, so want_g = 0 skips it there.
#include "chudnovsky.h"

static const uint64_t Q_FACTOR = 10939058860032000ull; // 640320^3 / 24

static void chud_leaf(bigfloat_t *P, bigfloat_t *Q, bigfloat_t *G, uint64_t k, uint64_t prec) {
    bigfloat_set_ui(G, 2 * k - 1);
    bigfloat_mul_ui(G, G, 6 * k - 1, prec, RND_N);
    bigfloat_mul_ui(G, G, 6 * k - 5, prec, RND_N);

    bigfloat_t T, U;
    bigfloat_init(&T);
    bigfloat_init(&U);
    bigfloat_set_ui(&T, 545140134);
    bigfloat_mul_ui(&T, &T, k, prec, RND_N);
    bigfloat_set_ui(&U, 13591409);
    bigfloat_apply_aliased(&T, &T, &U, prec, RND_N, bigfloat_add);
    bigfloat_mul(P, G, &T, prec, RND_N);
    P->sign = (int)(k & 1);

    bigfloat_set_ui(Q, k);
    bigfloat_mul_ui(Q, Q, k, prec, RND_N);
    bigfloat_mul_ui(Q, Q, k, prec, RND_N);
    bigfloat_mul_ui(Q, Q, Q_FACTOR, prec, RND_N);
    bigfloat_free(&T);
    bigfloat_free(&U);
}

void chud_bs(bigfloat_t *P, bigfloat_t *Q, bigfloat_t *G, int64_t a, int64_t b, int want_g,
             uint64_t prec) {
    if (b == a + 1) {
        chud_leaf(P, Q, G, (uint64_t)b, prec);
        return;
    }
    int64_t m = (a + b) / 2;
    chud_bs(P, Q, G, a, m, 1, prec);

    bigfloat_t P2, Q2, G2;
    bigfloat_init(&P2);
    bigfloat_init(&Q2);
    bigfloat_init(&G2);
    chud_bs(&P2, &Q2, &G2, m, b, want_g, prec);

    bigfloat_mul(&P2, &P2, G, prec, RND_N);
    if (!want_g) bigfloat_set_ui(G, 0);
    bigfloat_mul(P, P, &Q2, prec, RND_N);
    bigfloat_apply_aliased(P, P, &P2, prec, RND_N, bigfloat_add);
    bigfloat_free(&P2);
    bigfloat_mul(Q, Q, &Q2, prec, RND_N);
    bigfloat_free(&Q2);
    if (want_g) bigfloat_mul(G, G, &G2, prec, RND_N);
    bigfloat_free(&G2);
}
