// The Chudnovsky series by binary splitting (pi_series.h has the formula) and the final steps.
// Over a split point m, P = P(a, m) Q(m, b) + G(a, m) P(m, b), Q = Q(a, m) Q(m, b),
// G = G(a, m) G(m, b). The products are rounded to the working precision once they outgrow it.
// G is never needed along the rightmost path of the tree, where it would be the largest product
// of all, so want_g = false skips it there. Small nodes are formed in exact integers, and a
// factor shared by two products is transformed once; both give the records of the plain merges.
#include "const/pi_series.h"

#include <pthread.h>

#include "base/pool.h"
#include "mpn/limbs.h"
#include "mpn/mpn.h"
#include "mpn/residue.h"
#include "ntt/ntt.h"
#include "vesk_internal.h"

using namespace vesk;

// The constants of the formula.
static const uint64_t A = 13591409;
static const uint64_t B = 545140134;
static const uint64_t C3_OVER_24 = 10939058860032000ull; // 640320^3 / 24
static const uint64_t SQRT_RADICAND = 10005;
// 426880 * 10005, so that SQRT_FACTOR / sqrt(10005) = 426880 sqrt(10005).
static const uint64_t SQRT_FACTOR = 4270934400ull;

// A split of s terms has children of floor(s / 2) and ceil(s / 2) terms, so the sizes on one
// level are two neighbours k, k + 1: with w(s) the work of a tree of s terms,
// w(2k) = 2k + 2 w(k) and w(2k + 1) = 2k + 1 + w(k) + w(k + 1); the pair (w(s), w(s + 1))
// follows from the pair at k = floor(s / 2).
static void work_pair(int64_t s, int64_t *w_s, int64_t *w_next) {
    if (s == 1) {
        *w_s = 1;
        *w_next = 4;
        return;
    }
    int64_t k = s / 2, w_k, w_k1;
    work_pair(k, &w_k, &w_k1);
    if (s % 2 == 0) {
        *w_s = s + 2 * w_k;
        *w_next = s + 1 + w_k + w_k1;
    } else {
        *w_s = s + w_k + w_k1;
        *w_next = s + 1 + 2 * w_k1;
    }
}

int64_t vesk::chud_bs_work(int64_t n_terms) {
    if (n_terms < 1) return 0;
    int64_t w, w_next;
    work_pair(n_terms, &w, &w_next);
    return w;
}

// r = the n-limb integer x (least significant limb first) with the given sign, normalised; exact
// when x has at most prec significant bits.
static void set_exact(bigfloat_t *r, const uint64_t *x, uint64_t n, int sign, uint64_t prec) {
    if (r->limb_count != n) bigfloat_resize(r, n);
    for (uint64_t i = 0; i < n; i++) r->limbs[i] = x[i];
    r->exponent = (int64_t)(64 * n);
    r->sign = sign;
    bigfloat_round_raw(r, prec, RND_N);
}

// x * y as three limbs.
static void mul_128_64(uint64_t out[3], u128 x, uint64_t y) {
    u128 lo = (u128)(uint64_t)x * y, hi = (u128)(uint64_t)(x >> 64) * y + (uint64_t)(lo >> 64);
    out[0] = (uint64_t)lo;
    out[1] = (uint64_t)hi;
    out[2] = (uint64_t)(hi >> 64);
}

// The leaf's numbers for k < 2^32 fit 165 bits, so at a working precision of 192 bits or more
// every step of the general leaf below is exact, and forming them in integers gives the same
// records without a dozen rounded operations and their allocations. Past k = 2^32 the general
// leaf's numbers stay below 2^289, and a working precision that needs so many terms is far
// above that, so the leaves are exact there too.
static const uint64_t EXACT_LEAF_MIN_PREC = 192;
static const uint64_t EXACT_LEAF_MAX_K = (uint64_t)1 << 32;

static void chud_leaf_exact(bigfloat_t *P, bigfloat_t *Q, bigfloat_t *G, uint64_t k,
                            uint64_t prec) {
    const u128 g = (u128)(2 * k - 1) * (6 * k - 1) * (6 * k - 5); // < 2^103
    const uint64_t t = B * k + A;                                    // < 2^62
    uint64_t x[3];
    mul_128_64(x, g, 1);
    set_exact(G, x, 3, 0, prec);
    mul_128_64(x, g, t);
    set_exact(P, x, 3, (int)(k & 1), prec);
    mul_128_64(x, (u128)(k * k) * k, C3_OVER_24); // k^3 < 2^96, times 2^54
    set_exact(Q, x, 3, 0, prec);
}

static void chud_leaf(bigfloat_t *P, bigfloat_t *Q, bigfloat_t *G, uint64_t k, uint64_t prec) {
    if (prec >= EXACT_LEAF_MIN_PREC && k < EXACT_LEAF_MAX_K) {
        chud_leaf_exact(P, Q, G, k, prec);
        return;
    }
    bigfloat_set_ui(G, 2 * k - 1);
    bigfloat_mul_ui(G, G, 6 * k - 1, prec, RND_N);
    bigfloat_mul_ui(G, G, 6 * k - 5, prec, RND_N);

    bigfloat_t T, U;
    bigfloat_init(&T);
    bigfloat_init(&U);
    bigfloat_set_ui(&T, B);
    bigfloat_mul_ui(&T, &T, k, prec, RND_N);
    bigfloat_set_ui(&U, A);
    bigfloat_apply_aliased(&T, &T, &U, prec, RND_N, bigfloat_add);
    bigfloat_mul(P, G, &T, prec, RND_N);
    P->sign = (int)(k & 1);

    bigfloat_set_ui(Q, k);
    bigfloat_mul_ui(Q, Q, k, prec, RND_N);
    bigfloat_mul_ui(Q, Q, k, prec, RND_N);
    bigfloat_mul_ui(Q, Q, C3_OVER_24, prec, RND_N);
    bigfloat_free(&T);
    bigfloat_free(&U);
}

static void node_done(const pi_series_progress *progress, int64_t node_terms) {
    if (progress) progress->series_node_done(progress->context, node_terms);
}

// ---- Small nodes in integers ----------------------------------------------------------------
// Near the leaves the records are a few limbs long, and a merge costs its records, allocations
// and rounded operations far more than its arithmetic. Up to SMALL_NODE_MAX_TERMS terms a node
// is therefore formed in exact integers on the stack. For k < 2^32, p(k) < 2^103, q(k) < 2^150
// and a(k) < 2^62, so each term of P over s terms is below 2^(62 + 103 + 150 (s - 1)), and every
// number of the node's merges, sums included, below 2^(150 s + 15 + ceil(log2 s)). From that
// precision on each rounding of the plain merges is exact, so the records are theirs.
static const int64_t SMALL_NODE_MAX_TERMS = 16;
static const uint64_t SMALL_NODE_LIMBS = 40; // 150 * 16 + 15 + 4 bits, and a limb to spare

static uint64_t small_node_bits(int64_t terms) {
    const uint64_t log2_ceil = terms > 1 ? 64 - (uint64_t)__builtin_clzll((uint64_t)terms - 1) : 0;
    return 150 * (uint64_t)terms + 15 + log2_ceil;
}

// |P|, Q and G as limbs (least significant first, no zero top limb), and P's sign.
struct small_node {
    limb_t P[SMALL_NODE_LIMBS], Q[SMALL_NODE_LIMBS], G[SMALL_NODE_LIMBS];
    uint64_t pn, qn, gn;
    int sign;
};

static uint64_t trimmed(const limb_t *x, uint64_t n) {
    while (n > 1 && x[n - 1] == 0) n--;
    return n;
}

// out = x * y, returning its length without zero top limbs.
static uint64_t mul_small(limb_t *out, const limb_t *x, uint64_t xn, const limb_t *y,
                          uint64_t yn) {
    VESK_CHECK(xn + yn <= 2 * SMALL_NODE_LIMBS);
    if (xn >= yn)
        mpn_mul(out, x, xn, y, yn);
    else
        mpn_mul(out, y, yn, x, xn);
    return trimmed(out, xn + yn);
}

static void store_small(limb_t *to, uint64_t *to_n, const limb_t *x, uint64_t n) {
    VESK_CHECK(n <= SMALL_NODE_LIMBS);
    copy(to, x, n);
    *to_n = n;
}

static void small_leaf(small_node *r, uint64_t k) {
    const u128 g = (u128)(2 * k - 1) * (6 * k - 1) * (6 * k - 5);
    r->G[0] = (limb_t)g;
    r->G[1] = (limb_t)(g >> 64);
    r->gn = trimmed(r->G, 2);
    mul_128_64(r->P, g, B * k + A);
    r->pn = trimmed(r->P, 3);
    mul_128_64(r->Q, (u128)(k * k) * k, C3_OVER_24);
    r->qn = 3;
    r->sign = (int)(k & 1);
}

// P = P1 Q2 + G1 P2: the first term is the larger by far (the terms of the series fall by 2^47
// each), so |P| is |P1| Q2 plus or minus G1 |P2|, with P1's sign.
static void small_split(small_node *r, int64_t a, int64_t b, bool want_g,
                        const pi_series_progress *progress) {
    if (b == a + 1) {
        small_leaf(r, (uint64_t)b);
        node_done(progress, 1);
        return;
    }
    const int64_t m = (a + b) / 2;
    small_node right;
    small_split(r, a, m, true, progress);
    small_split(&right, m, b, want_g, progress);
    limb_t u[2 * SMALL_NODE_LIMBS], v[2 * SMALL_NODE_LIMBS];
    uint64_t un = mul_small(u, r->P, r->pn, right.Q, right.qn);
    const uint64_t vn = mul_small(v, r->G, r->gn, right.P, right.pn);
    VESK_CHECK(vn <= un);
    if (r->sign == right.sign) {
        const limb_t carry = add_1(u + vn, u + vn, un - vn, add_n(u, u, v, vn));
        if (carry) u[un++] = carry;
    } else {
        sub_1(u + vn, u + vn, un - vn, sub_n(u, u, v, vn));
        un = trimmed(u, un);
    }
    store_small(r->P, &r->pn, u, un);
    un = mul_small(u, r->Q, r->qn, right.Q, right.qn);
    store_small(r->Q, &r->qn, u, un);
    if (want_g) {
        un = mul_small(u, r->G, r->gn, right.G, right.gn);
        store_small(r->G, &r->gn, u, un);
    }
    node_done(progress, b - a);
}

static bool small_node_applies(int64_t a, int64_t b, uint64_t prec) {
    return b - a >= 2 && b - a <= SMALL_NODE_MAX_TERMS && (uint64_t)b < EXACT_LEAF_MAX_K &&
           prec >= small_node_bits(b - a);
}

static void chud_small(bigfloat_t *P, bigfloat_t *Q, bigfloat_t *G, int64_t a, int64_t b,
                       bool want_g, uint64_t prec, const pi_series_progress *progress) {
    small_node r;
    small_split(&r, a, b, want_g, progress);
    set_exact(P, r.P, r.pn, r.sign, prec);
    set_exact(Q, r.Q, r.qn, 0, prec);
    if (want_g)
        set_exact(G, r.G, r.gn, 0, prec);
    else
        bigfloat_set_ui(G, 0);
}

// ---- Merge products that share a factor ----------------------------------------------------
// Of a merge's four products, P2 G and G2 G share G, and P Q2 and Q Q2 share Q2: the shared
// factor is packed and transformed once for both. Each product is still the exact one, rounded
// and checked as bigfloat_mul rounds and checks it, so the records are the same. The factor is
// not needed after either product, so its limbs go as soon as its spectrum exists, which pays
// for part of the spectrum's memory.

// A factor y of two products: its spectrum with what the products need of y once its limbs are
// gone, or, when the products do not gain from sharing it, y itself for bigfloat_mul.
struct kept_factor {
    bool kept;
    bigfloat_t *y;
    ntt_spectrum_t spectrum;
    int sign;
    int64_t exponent;
    uint64_t limb_count;
    uint64_t residue; // for the self-check, when a product is checked
};

// Exponents of the series' records are far from the ends of the range, where bigfloat_mul
// clamps their sum; others take bigfloat_mul itself.
static bool plain_exponent(const bigfloat_t *x) {
    const int64_t bound = (int64_t)1 << 60;
    return x->limb_count > 0 && x->exponent > -bound && x->exponent < bound;
}

// A spectrum keeps two vectors per modulus beside the records, and near the top of the tree it
// would raise the series' peak, which is set by the longest plain products (operands of W bits).
// Spectra up to half the work space of one of those were measured to leave the peak as it was
// (at 10^7 digits, within 1 %); larger ones, in the top few levels, are not worth the memory.
// Products below an eighth of those need no look: their spectra take under 13 doubles per limb
// of product, the plain product of two W-bit operands over 6 per limb of its own.
static uint64_t spectrum_limit(uint64_t longer_product, uint64_t prec) {
    const uint64_t working_limbs = (prec + 63) / 64;
    if (prec == PREC_INF || longer_product < working_limbs / 8) return UINT64_MAX;
    return ntt_product_doubles(2 * working_limbs) / 2;
}

// f for the products x1 y and x2 y at prec bits. Once y is kept its record holds no limbs: it is
// consumed.
static void keep_factor(kept_factor *f, bigfloat_t *y, const bigfloat_t *x1, const bigfloat_t *x2,
                        uint64_t prec) {
    ntt_params_t params;
    const uint64_t yn = y->limb_count, x1n = x1->limb_count, x2n = x2->limb_count;
    f->y = y;
    f->kept = x1 != y && x2 != y && plain_exponent(x1) && plain_exponent(x2) &&
              plain_exponent(y) &&
              ntt_pair_shares(x1n, x2n, yn, spectrum_limit((x1n > x2n ? x1n : x2n) + yn, prec),
                              &params);
    if (!f->kept) return;
    f->sign = y->sign;
    f->exponent = y->exponent;
    f->limb_count = yn;
    f->residue = 0;
    if (product_is_checked(x1n, yn) || product_is_checked(x2n, yn))
        f->residue = limbs_residue(y->limbs, yn);
    ntt_spectrum_make(&f->spectrum, params, y->limbs, yn);
    bigfloat_free(y);
}

static void drop_factor(kept_factor *f) {
    if (f->kept) ntt_spectrum_free(&f->spectrum);
}

// bigfloat_mul(r, x, y, prec, RND_N) against y's spectrum: the exact product in a fresh array,
// checked when bigfloat_mul would check it, then rounded. A product in place of x first moves x
// to the top of the new array, as bigfloat_mul does, so that x's old array is gone before the
// work space is taken; r's old value is not read unless r is x.
static void mul_by_spectrum(bigfloat_t *r, const bigfloat_t *x, const kept_factor &y,
                            uint64_t prec) {
    const uint64_t xn = x->limb_count, n = xn + y.limb_count;
    const bool checked = product_is_checked(xn, y.limb_count);
    const uint64_t rx = checked ? limbs_residue(x->limbs, xn) : 0;
    const int sign = x->sign ^ y.sign;
    const int64_t exponent = x->exponent + y.exponent;
    const limb_t *xp = x->limbs;
    limb_t *limbs;
    if (r == x) {
        limbs = (limb_t *)vesk_realloc(nullptr, n * sizeof(limb_t));
        xp = limbs + y.limb_count;
        copy(limbs + y.limb_count, x->limbs, xn);
        vesk_dealloc(r->limbs);
    } else {
        vesk_dealloc(r->limbs);
        limbs = (limb_t *)vesk_realloc(nullptr, n * sizeof(limb_t));
    }
    r->limbs = limbs;
    r->limb_count = n;
    ntt_spectrum_mul(limbs, xp, xn, y.spectrum);
    if (checked) check_product_slow(limbs, n, &rx, 1, &y.residue, 1);
    r->sign = sign;
    r->exponent = exponent;
    bigfloat_round_raw(r, prec, RND_N);
}

// r = x * y for one of the two products f was made for; r is not the other one's operand.
static void mul_kept(bigfloat_t *r, const bigfloat_t *x, const kept_factor &f, uint64_t prec) {
    if (f.kept)
        mul_by_spectrum(r, x, f, prec);
    else
        bigfloat_mul(r, x, f.y, prec, RND_N);
}

// Whether a merge's records are long enough, against the working precision, for the order of
// its products to decide the series' peak: there G2 G comes last, once P2 and Q2 are gone.
// Below, G2 G comes right after P2 G, with which it may share G's spectrum, so that G2 is gone
// before the spectrum of Q2 is made.
static bool near_the_top(const bigfloat_t *Q2, uint64_t prec) {
    return prec != PREC_INF && Q2->limb_count >= (prec + 63) / 64 / 4;
}

// A node's merge: P, Q, G of the left half with P2, Q2, G2 of the right, which are freed.
static void merge_in_order(bigfloat_t *P, bigfloat_t *Q, bigfloat_t *G, bigfloat_t *P2,
                           bigfloat_t *Q2, bigfloat_t *G2, bool want_g, uint64_t prec) {
    kept_factor f;
    const bool g_last = want_g && near_the_top(Q2, prec);
    if (want_g && !g_last) {
        keep_factor(&f, G, P2, G2, prec);
        mul_kept(P2, P2, f, prec);
        mul_kept(G, G2, f, prec);
        drop_factor(&f);
        bigfloat_free(G2);
    } else {
        bigfloat_mul(P2, P2, G, prec, RND_N);
        if (!want_g) bigfloat_set_ui(G, 0);
    }
    keep_factor(&f, Q2, P, Q, prec);
    mul_kept(P, P, f, prec);
    bigfloat_apply_aliased(P, P, P2, prec, RND_N, bigfloat_add);
    bigfloat_free(P2);
    mul_kept(Q, Q, f, prec);
    drop_factor(&f);
    bigfloat_free(Q2);
    if (g_last) bigfloat_mul(G, G, G2, prec, RND_N);
    bigfloat_free(G2);
}

static void split_in_order(bigfloat_t *P, bigfloat_t *Q, bigfloat_t *G, int64_t a, int64_t b,
                           bool want_g, uint64_t prec, const pi_series_progress *progress) {
    if (b == a + 1) {
        chud_leaf(P, Q, G, (uint64_t)b, prec);
        node_done(progress, 1);
        return;
    }
    if (small_node_applies(a, b, prec)) {
        chud_small(P, Q, G, a, b, want_g, prec, progress);
        return;
    }
    int64_t m = (a + b) / 2;
    split_in_order(P, Q, G, a, m, true, prec, progress);

    bigfloat_t P2, Q2, G2;
    bigfloat_init(&P2);
    bigfloat_init(&Q2);
    bigfloat_init(&G2);
    split_in_order(&P2, &Q2, &G2, m, b, want_g, prec, progress);
    merge_in_order(P, Q, G, &P2, &Q2, &G2, want_g, prec);
    node_done(progress, b - a);
}

// ---- The same tree with its top levels in the pool's threads --------------------------------
// Each node makes the same roundings of the same operands as in split_in_order; only the thread
// that makes them, and the order of the independent ones, change. The nodes of the top levels
// run their halves as two pieces, and the products of their merge as pieces too, as there are
// few of those nodes and their products are the longest of all. Below, each subtree runs in
// order in one thread.
//
// A product's work space is several times its operands, and the peak of the series is the
// merge at the root, whose products are the longest. The merge products that run at once are
// therefore held to a budget of operand limbs, those of one product of two numbers at the
// working precision: the root's products run one at a time, as in order, and the smaller ones
// that run at once need no more than one of those.

// Subtrees below this many terms run in order: splitting them gains less than it costs.
static const int64_t MIN_PARALLEL_TERMS = 128;
// The progress of a subtree run in order is passed on under the lock once this many terms of
// work have gathered, or a node of this many terms is done, so that the lock is rarely taken.
static const int64_t PROGRESS_BATCH_TERMS = 256;

struct parallel_tree {
    uint64_t prec;
    int split_levels;                   // nodes above this depth split into pieces
    const pi_series_progress *progress; // null: none
    uint64_t budget_limbs;              // operand limbs of the merge products at once
    pthread_mutex_t lock;               // the progress calls, one at a time, and the budget
    pthread_cond_t budget_freed;
    uint64_t limbs_in_use;
};

static void report_locked(parallel_tree *tree, int64_t terms) {
    if (!tree->progress || terms == 0) return;
    VESK_CHECK(pthread_mutex_lock(&tree->lock) == 0);
    tree->progress->series_node_done(tree->progress->context, terms);
    VESK_CHECK(pthread_mutex_unlock(&tree->lock) == 0);
}

// A subtree's nodes, gathered into a few locked reports.
struct progress_batch {
    parallel_tree *tree;
    int64_t pending;
};

static void batch_node_done(void *context, int64_t node_terms) {
    progress_batch *batch = static_cast<progress_batch *>(context);
    batch->pending += node_terms;
    if (batch->pending >= PROGRESS_BATCH_TERMS || node_terms >= PROGRESS_BATCH_TERMS) {
        report_locked(batch->tree, batch->pending);
        batch->pending = 0;
    }
}

static void subtree_in_order(parallel_tree *tree, bigfloat_t *P, bigfloat_t *Q, bigfloat_t *G,
                             int64_t a, int64_t b, bool want_g) {
    progress_batch batch = {tree, 0};
    const pi_series_progress batched = {&batch, nullptr, nullptr, batch_node_done};
    split_in_order(P, Q, G, a, b, want_g, tree->prec, tree->progress ? &batched : nullptr);
    report_locked(tree, batch.pending);
}

// r = x * y at the tree's precision, once the budget has room for the operands (a product
// beyond the budget waits until nothing else runs).
static void mul_in_budget(parallel_tree *tree, bigfloat_t *r, const bigfloat_t *x,
                          const bigfloat_t *y) {
    const uint64_t limbs = x->limb_count + y->limb_count;
    VESK_CHECK(pthread_mutex_lock(&tree->lock) == 0);
    while (tree->limbs_in_use > 0 && tree->limbs_in_use + limbs > tree->budget_limbs)
        VESK_CHECK(pthread_cond_wait(&tree->budget_freed, &tree->lock) == 0);
    tree->limbs_in_use += limbs;
    VESK_CHECK(pthread_mutex_unlock(&tree->lock) == 0);
    bigfloat_mul(r, x, y, tree->prec, RND_N);
    VESK_CHECK(pthread_mutex_lock(&tree->lock) == 0);
    tree->limbs_in_use -= limbs;
    VESK_CHECK(pthread_cond_broadcast(&tree->budget_freed) == 0);
    VESK_CHECK(pthread_mutex_unlock(&tree->lock) == 0);
}

namespace {
struct merge_product {
    bigfloat_t *r;
    const bigfloat_t *x, *y;
    uint64_t operand_limbs() const { return x->limb_count + y->limb_count; }
};
} // namespace

// merge_in_order with its products as pieces, in waves that fit the budget together: a piece
// that waited for the budget would hold a thread that the running product's own pieces could
// use. G * G2 goes to a record of its own, as the product P2 * G reads G meanwhile. Only
// product i writes its x, so the operand lengths stay what they were when the waves were cut.
static void merge_in_pieces(parallel_tree *tree, bigfloat_t *P, bigfloat_t *Q, bigfloat_t *G,
                            bigfloat_t *P2, bigfloat_t *Q2, bigfloat_t *G2, bool want_g) {
    bigfloat_t G_new;
    bigfloat_init(&G_new);
    const merge_product products[4] = {{P2, P2, G}, {P, P, Q2}, {Q, Q, Q2}, {&G_new, G, G2}};
    const int count = want_g ? 4 : 3;
    for (int first = 0, end; first < count; first = end) {
        uint64_t limbs = products[first].operand_limbs();
        for (end = first + 1; end < count; end++) {
            if (limbs + products[end].operand_limbs() > tree->budget_limbs) break;
            limbs += products[end].operand_limbs();
        }
        parallel_invoke(end - first, [&](int64_t i) {
            const merge_product &p = products[first + i];
            mul_in_budget(tree, p.r, p.x, p.y);
        });
        // What the waves left need not wait for the last of them: at the root, where the
        // products run one at a time, this lowers the series' peak.
        if (first < 2 && end >= 2) {
            bigfloat_apply_aliased(P, P, P2, tree->prec, RND_N, bigfloat_add);
            bigfloat_free(P2);
        }
        if (!want_g) bigfloat_free(G);
        if (end >= 3) bigfloat_free(Q2);
    }
    bigfloat_free(G2);
    bigfloat_free(G);
    *G = G_new; // want_g false: +0 without limbs, as bigfloat_set_ui(G, 0) leaves it
}

static void split_in_pieces(parallel_tree *tree, bigfloat_t *P, bigfloat_t *Q, bigfloat_t *G,
                            int64_t a, int64_t b, bool want_g, int depth) {
    if (depth >= tree->split_levels || b - a < MIN_PARALLEL_TERMS) {
        subtree_in_order(tree, P, Q, G, a, b, want_g);
        return;
    }
    int64_t m = (a + b) / 2;
    bigfloat_t P2, Q2, G2;
    bigfloat_init(&P2);
    bigfloat_init(&Q2);
    bigfloat_init(&G2);
    parallel_invoke(2, [&](int64_t half) {
        if (half == 0) split_in_pieces(tree, P, Q, G, a, m, true, depth + 1);
        else split_in_pieces(tree, &P2, &Q2, &G2, m, b, want_g, depth + 1);
    });
    merge_in_pieces(tree, P, Q, G, &P2, &Q2, &G2, want_g);
    report_locked(tree, b - a);
}

// Levels of pieces for the given threads: eight or more subtrees per thread, as their costs
// differ and a thread that finishes early must find work. With four per thread, 3 and 4
// threads ran the series 15 % and 6 % slower at 10^7 digits; sixteen per thread gained no more.
static int split_levels_for(int threads) {
    int levels = 0;
    while ((1 << levels) < threads) levels++;
    return levels + 3;
}

void vesk::chud_bs(bigfloat_t *P, bigfloat_t *Q, bigfloat_t *G, int64_t a, int64_t b, bool want_g,
             uint64_t prec, const pi_series_progress *progress) {
    const int threads = pool_threads();
    if (threads == 1 || b - a < MIN_PARALLEL_TERMS) {
        split_in_order(P, Q, G, a, b, want_g, prec, progress);
        return;
    }
    const uint64_t working_limbs = (prec + 63) / 64;
    parallel_tree tree = {prec, split_levels_for(threads), progress, 2 * working_limbs,
                          PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0};
    split_in_pieces(&tree, P, Q, G, a, b, want_g, 0);
    VESK_CHECK(pthread_cond_destroy(&tree.budget_freed) == 0);
    VESK_CHECK(pthread_mutex_destroy(&tree.lock) == 0);
}

static void step_begins(const pi_series_progress *progress, pi_series_step step) {
    if (progress) progress->step_begins(progress->context, step);
}

void vesk::chud_pi(bigfloat_t *pi, int64_t n_terms, uint64_t working_prec, uint64_t final_prec,
             const pi_series_progress *progress) {
    const uint64_t W = working_prec;
    bigfloat_t P, Q, G;
    bigfloat_init(&P);
    bigfloat_init(&Q);
    bigfloat_init(&G);

    step_begins(progress, PI_STEP_SERIES);
    if (progress) progress->series_begins(progress->context, chud_bs_work(n_terms));
    chud_bs(&P, &Q, &G, 0, n_terms, false, W, progress);
    bigfloat_mul_ui(&G, &Q, A, W, RND_N);
    bigfloat_apply_aliased(&P, &G, &P, W, RND_N, bigfloat_add); // P = 13591409 Q + P

    step_begins(progress, PI_STEP_DIVISION);
    bigfloat_apply_aliased(&Q, &Q, &P, W, RND_F, bigfloat_div);

    step_begins(progress, PI_STEP_SQUARE_ROOT);
    bigfloat_set_ui(&P, SQRT_RADICAND);
    bigfloat_rsqrt(&G, &P, W);
    bigfloat_mul_ui(&G, &G, SQRT_FACTOR, W, RND_F);

    step_begins(progress, PI_STEP_FINAL_PRODUCT);
    bigfloat_mul(pi, &Q, &G, final_prec, RND_N);
    bigfloat_free(&P);
    bigfloat_free(&Q);
    bigfloat_free(&G);
}
