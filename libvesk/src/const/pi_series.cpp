// The Chudnovsky series by binary splitting (pi_series.h has the formula) and the final steps.
// Over a split point m, P = P(a, m) Q(m, b) + G(a, m) P(m, b), Q = Q(a, m) Q(m, b),
// G = G(a, m) G(m, b). The products are rounded to the working precision once they outgrow it.
// G is never needed along the rightmost path of the tree, where it would be the largest product
// of all, so want_g = false skips it there.
#include "const/pi_series.h"

#include <pthread.h>

#include "base/pool.h"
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

// r = the 3-limb integer x (least significant limb first) with the given sign, normalised; exact
// at any precision of 192 bits or more.
static void set_exact3(bigfloat_t *r, const uint64_t x[3], int sign, uint64_t prec) {
    if (r->limb_count != 3) bigfloat_resize(r, 3);
    for (int i = 0; i < 3; i++) r->limbs[i] = x[i];
    r->exponent = 192;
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
    set_exact3(G, x, 0, prec);
    mul_128_64(x, g, t);
    set_exact3(P, x, (int)(k & 1), prec);
    mul_128_64(x, (u128)(k * k) * k, C3_OVER_24); // k^3 < 2^96, times 2^54
    set_exact3(Q, x, 0, prec);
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

// A node's merge: P, Q, G of the left half with P2, Q2, G2 of the right, which are freed.
static void merge_in_order(bigfloat_t *P, bigfloat_t *Q, bigfloat_t *G, bigfloat_t *P2,
                           bigfloat_t *Q2, bigfloat_t *G2, bool want_g, uint64_t prec) {
    bigfloat_mul(P2, P2, G, prec, RND_N);
    if (!want_g) bigfloat_set_ui(G, 0);
    bigfloat_mul(P, P, Q2, prec, RND_N);
    bigfloat_apply_aliased(P, P, P2, prec, RND_N, bigfloat_add);
    bigfloat_free(P2);
    bigfloat_mul(Q, Q, Q2, prec, RND_N);
    bigfloat_free(Q2);
    if (want_g) bigfloat_mul(G, G, G2, prec, RND_N);
    bigfloat_free(G2);
}

static void split_in_order(bigfloat_t *P, bigfloat_t *Q, bigfloat_t *G, int64_t a, int64_t b,
                           bool want_g, uint64_t prec, const pi_series_progress *progress) {
    if (b == a + 1) {
        chud_leaf(P, Q, G, (uint64_t)b, prec);
        node_done(progress, 1);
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
    }
    bigfloat_apply_aliased(P, P, P2, tree->prec, RND_N, bigfloat_add);
    bigfloat_free(P2);
    bigfloat_free(Q2);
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

// Levels of pieces for the given threads: enough subtrees that a few more than the threads
// are open at once, so that threads which finish early find work.
static int split_levels_for(int threads) {
    int levels = 0;
    while ((1 << levels) < threads) levels++;
    return levels + 2;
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
