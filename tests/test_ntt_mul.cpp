// The NTT product on limbs against GMP: the parameter table, exact products for every kind of
// parameter choice and operand shape (squares and unequal lengths too), the result's array as
// work space, the float layer's handling of a result that is an operand, and the failure exits.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "ntt_product.h"
#include "oracle.h"

using namespace vesk;

namespace {

struct ParamCase {
    uint64_t product_len;
    int mod_count, len_log2;
    unsigned chunk_bits;
};

const ParamCase PARAM_CASES[] = {
    {200, 5, 7, 100},   {201, 5, 7, 123},   {229, 5, 7, 123},   {256, 3, 8, 72},
    {10000, 4, 13, 95}, {16000, 3, 14, 69}, {100000, 5, 16, 100},
    {BIGFLOAT_MAX_PRODUCT_LIMBS, 5, 39, 107}, // the longest product that fits
};

TEST(NttMul, ChoosesTheListedParameters) {
    for (const ParamCase &c : PARAM_CASES) {
        ntt_params_t p;
        ASSERT_EQ(ntt_choose_params(c.product_len, &p), 1) << c.product_len;
        EXPECT_EQ(p.mod_count, c.mod_count) << c.product_len;
        EXPECT_EQ(p.len_log2, c.len_log2) << c.product_len;
        EXPECT_EQ(p.chunk_bits, c.chunk_bits) << c.product_len;
    }
    ntt_params_t p;
    EXPECT_EQ(ntt_choose_params(BIGFLOAT_MAX_PRODUCT_LIMBS + 1, &p), 0);
    EXPECT_EQ(ntt_choose_params(UINT64_MAX, &p), 0);
}

struct PlanCase {
    uint64_t a_len, b_len;
    bool square;
    uint64_t pieces;
};

const PlanCase PLAN_CASES[] = {
    {100000, 100000, false, 1}, {330000, 300000, false, 1}, {60000, 60000, true, 1},
    {10000, 1000, false, 3},    {100000, 1000, false, 13},  {10000000, 100000, false, 16},
};

// Every plan's convolutions hold their piece of a and all of b without wrapping and below the
// CRT's capacity, and the pieces cover a exactly.
void expect_plan_fits(const ntt_plan_t &plan, uint64_t a_len, uint64_t b_len) {
    const ntt_params_t &p = plan.p;
    ASSERT_GE(p.mod_count, 3);
    ASSERT_LE(p.mod_count, NTT_MODULUS_COUNT);
    const uint64_t points =
        ((uint64_t)1 << p.len_log2) + (plan.tail_log2 ? (uint64_t)1 << plan.tail_log2 : 0);
    // A coefficient sums at most as many products of two chunks as the shorter side has.
    const uint64_t terms = std::min((64 * plan.piece_limbs + p.chunk_bits - 1) / p.chunk_bits,
                                    (64 * b_len + p.chunk_bits - 1) / p.chunk_bits);
    const int terms_log2 = terms <= 1 ? 0 : 64 - __builtin_clzll(terms - 1);
    EXPECT_LE(2 * (int)p.chunk_bits + terms_log2,
              ntt_ctx().product_bits[NTT_MODULUS_COUNT - p.mod_count]);
    EXPECT_LE(64 * (plan.piece_limbs + b_len), p.chunk_bits * points);
    if (plan.tail_log2) {
        EXPECT_EQ(plan.pieces, 1u);
        EXPECT_GE(plan.tail_log2, p.len_log2 - 2);
        EXPECT_LT(plan.tail_log2, p.len_log2);
    }
    EXPECT_GE(plan.pieces * plan.piece_limbs, a_len);
    EXPECT_LT((plan.pieces - 1) * plan.piece_limbs, a_len);
}

TEST(NttMul, ChoosesAPlanByShape) {
    for (const PlanCase &c : PLAN_CASES) {
        SCOPED_TRACE(testing::Message() << c.a_len << " x " << c.b_len);
        ntt_plan_t plan;
        ASSERT_EQ(ntt_choose_plan(c.a_len, c.b_len, c.square, &plan), 1);
        EXPECT_EQ(plan.pieces, c.pieces);
        EXPECT_EQ(plan.square, c.square);
        expect_plan_fits(plan, c.a_len, c.b_len);
    }
    std::mt19937_64 rng(20);
    for (int t = 0; t < 3000; t++) {
        const uint64_t b_len = 1 + (rng() >> (rng() % 64)) % 50000000;
        const uint64_t a_len = b_len + (rng() >> (rng() % 64)) % 500000000;
        SCOPED_TRACE(testing::Message() << a_len << " x " << b_len);
        ntt_plan_t plan;
        ASSERT_EQ(ntt_choose_plan(a_len, b_len, false, &plan), 1);
        expect_plan_fits(plan, a_len, b_len);
    }
    ntt_plan_t plan;
    EXPECT_EQ(ntt_choose_plan(BIGFLOAT_MAX_PRODUCT_LIMBS, 1, false, &plan), 0);
    EXPECT_EQ(ntt_cut_plan(100000, 30000, 3, 10, &plan), 0) << "b longer than a convolution";
    EXPECT_EQ(ntt_cut_plan(100000, 100, NTT_MODULUS_COUNT + 1, 10, &plan), 0)
        << "no such moduli count";
}

struct LengthCase {
    uint64_t a_len, b_len;
    bool square;
};

const LengthCase LENGTH_CASES[] = {
    {100, 100, false},     {114, 114, false}, {115, 114, false}, {128, 128, false},
    {5000, 5000, false},   {8000, 8000, false},
    {50000, 50000, false}, // the products of the parameter table: 3, 4 and 5 moduli
    {100000, 100, false},  {3000, 101, false}, {777, 555, false}, // unequal lengths
    {10000, 1000, false},  {100000, 1000, false}, {20000, 500, false}, // a in pieces
    {1, 1, false},         {3, 2, false},      {50, 7, false}, // below the shortest transform
    {100, 100, true},      {4321, 4321, true}, {60000, 60000, true}, // squares
};

TEST(NttMul, ProductsMatchGmp) {
    std::mt19937_64 rng(21);
    for (const LengthCase &c : LENGTH_CASES)
        for (Pattern pat : {Pattern::Random, Pattern::AllOnes, Pattern::LongRuns})
            expect_ntt_product(c.a_len, c.b_len, pat, rng, c.square);
    for (int t = 0; t < 8; t++) {
        const bool square = t % 4 == 3;
        uint64_t b_len = 100 + rng() % 6000, a_len = square ? b_len : b_len + rng() % 14000;
        expect_ntt_product(a_len, b_len, Pattern::Random, rng, square);
    }
}

// With threads the moduli run in groups, each with vectors of its own: three threads leave
// groups of unequal size for four and five moduli. Whole products (b packed for all moduli
// at once and one modulus at a time), a in pieces, squares, and a product in place of a.
TEST(NttMul, ProductsInThreadsMatchGmp) {
    std::mt19937_64 rng(22);
    bigfloat_set_threads(3);
    for (const LengthCase &c : {LengthCase{5000, 5000, false}, LengthCase{50000, 50000, false},
                                LengthCase{150000, 140000, false}, LengthCase{100000, 1000, false},
                                LengthCase{60000, 60000, true}})
        expect_ntt_product(c.a_len, c.b_len, Pattern::AllOnes, rng, c.square);
    vesk::ntt_plan_t plan;
    ASSERT_TRUE(vesk::ntt_choose_plan(40000, 30000, false, &plan));
    expect_ntt_product_in_place(40000, 30000, Pattern::Random, rng, plan);
    // Lengths between the powers of two in groups: b packed for all moduli, and a square.
    ASSERT_TRUE(ntt_truncated_plan(5000, 5000, false, 3, 1, &plan));
    expect_planned_product(5000, 5000, Pattern::AllOnes, rng, plan);
    ASSERT_TRUE(ntt_truncated_plan(9000, 9000, true, 5, 2, &plan));
    expect_planned_product(9000, 9000, Pattern::AllOnes, rng, plan);
    bigfloat_set_threads(1);
}

// An operand of at most half the transform's points is packed and transformed without its
// zero top half. Whole products at the widest chunk with operands just below, at and just above
// the half (and a quarter), squares, products between the powers of two, in-cache kernels and
// split transforms of two rows and of strips, at 3 to 5 moduli, with one thread and with the
// moduli in groups.
TEST(NttMul, OperandsAroundHalfTheTransformMatchGmp) {
    std::mt19937_64 rng(29);
    struct {
        int len_log2, mod_count, threads;
    } cases[] = {{12, 3, 1}, {14, 4, 3}, {17, 5, 1}, {19, 3, 1}, {20, 4, 1}};
    for (auto c : cases) {
        bigfloat_set_threads(c.threads);
        const int cap = ntt_ctx().product_bits[NTT_MODULUS_COUNT - c.mod_count];
        const unsigned w = std::min<unsigned>((cap - c.len_log2) / 2, CHUNK_BITS_MAX);
        const uint64_t half = (uint64_t)1 << (c.len_log2 - 1);
        auto limbs_of = [&](uint64_t chunks) { return chunks * w / 64; };
        ntt_plan_t plan = {{c.mod_count, c.len_log2, w}, 0, 1, false, 0};
        const uint64_t shapes[][2] = {{half, half}, {half + 2, half - 3}, {half, half / 2},
                                      {half - 1, half / 2 + 2}};
        for (const auto &sh : shapes) {
            const uint64_t an = limbs_of(sh[0]), bn = limbs_of(sh[1]);
            plan.piece_limbs = an;
            expect_planned_product(an, bn, Pattern::Random, rng, plan);
        }
        plan.square = true;
        for (uint64_t chunks : {half, half - 1}) {
            plan.piece_limbs = limbs_of(chunks);
            expect_planned_product(limbs_of(chunks), limbs_of(chunks), Pattern::AllOnes, rng,
                                   plan);
        }
        // Between the powers of two, b's cyclic part has its upper half zero.
        for (int shift = 1; shift <= 2; shift++) {
            const uint64_t an = limbs_of(shift == 1 ? 18 * half / 10 : 14 * half / 10);
            const uint64_t bn = limbs_of(9 * half / 10);
            ASSERT_TRUE(ntt_truncated_plan(an, bn, false, c.mod_count, shift, &plan));
            ASSERT_EQ(plan.p.len_log2, c.len_log2);
            ASSERT_LE(ntt_chunk_count(bn, plan.p.chunk_bits), half);
            expect_planned_product(an, bn, Pattern::Random, rng, plan);
        }
    }
    bigfloat_set_threads(1);
}

// Cuts of a at every moduli count and at lengths from the shortest kernels up, whatever the
// model would choose; all-ones operands carry through every piece's addition.
TEST(NttMul, EveryCutMatchesGmp) {
    std::mt19937_64 rng(26);
    const int lengths[] = {3, 7, 10, 13, 14};
    for (int mod_count = 3; mod_count <= NTT_MODULUS_COUNT; mod_count++)
        for (int len_log2 : lengths) {
            const int cap = ntt_ctx().product_bits[NTT_MODULUS_COUNT - mod_count];
            const uint64_t widest = std::min<uint64_t>((cap - len_log2) / 2, CHUNK_BITS_MAX);
            const uint64_t fit = (widest << len_log2) / 64, b_len = fit / 3 + 1;
            const uint64_t a_len = 2 * (fit - b_len) + 1 + rng() % fit;
            ntt_plan_t plan;
            ASSERT_EQ(ntt_cut_plan(a_len, b_len, mod_count, len_log2, &plan), 1);
            ASSERT_GE(plan.pieces, 3u);
            for (Pattern pat : {Pattern::Random, Pattern::AllOnes})
                expect_planned_product(a_len, b_len, pat, rng, plan);
        }
}

// Lengths between the powers of two at every moduli count, for 2^L + 2^(L-1) and 2^L + 2^(L-2)
// points: the first product past 2^L, the last that fits and the one before it, balanced,
// unequal (a longer than 2^L points: its fold has every block) and squared. Transforms up to
// one kernel and beyond it (the four-step split at 2^17 and its second convolution at 2^16).
TEST(NttMul, EveryTruncatedLengthMatchesGmp) {
    std::mt19937_64 rng(28);
    for (int mod_count = 3; mod_count <= NTT_MODULUS_COUNT; mod_count++)
        for (int shift = 1; shift <= 2; shift++)
            for (int len_log2 : {6, 10, 14, 17}) {
                if (len_log2 == 17 && mod_count != 4) continue; // one long case is enough
                const int cap = ntt_ctx().product_bits[NTT_MODULUS_COUNT - mod_count];
                // The widest chunk of 2^L points, and of up to 2^(L + 1) for products whose
                // shorter side stays below 2^L chunks.
                const uint64_t w = std::min<uint64_t>((cap - 4) / 2, (cap - len_log2) / 2);
                const uint64_t n = (uint64_t)1 << len_log2, points = n + (n >> shift);
                const uint64_t first = w * n / 64 + 1, last = w * points / 64;
                for (uint64_t len : {first, last - 1, last}) {
                    SCOPED_TRACE(testing::Message() << mod_count << " moduli, shift " << shift);
                    struct {
                        uint64_t a_len, b_len;
                        bool square;
                    } shapes[] = {{len - len / 2, len / 2, false},
                                  {len - len / 7, len / 7, false},
                                  {(len + (len == first)) / 2, (len + (len == first)) / 2,
                                   true}};
                    for (auto sh : shapes) {
                        ntt_plan_t plan;
                        ASSERT_EQ(ntt_truncated_plan(sh.a_len, sh.b_len, sh.square, mod_count,
                                                     shift, &plan),
                                  1)
                            << len;
                        ASSERT_EQ(plan.p.len_log2, len_log2);
                        expect_plan_fits(plan, sh.a_len, sh.b_len);
                        for (Pattern pat : {Pattern::Random, Pattern::AllOnes})
                            expect_planned_product(sh.a_len, sh.b_len, pat, rng, plan);
                    }
                }
                ntt_plan_t plan;
                const bool longer = !ntt_truncated_plan(w * points / 64 + 8, 8, false,
                                                        mod_count, shift, &plan) ||
                                    plan.p.len_log2 > len_log2;
                EXPECT_TRUE(longer) << "more points than 2^L + 2^(L - shift)";
            }
}

// The product in place of a (ap == rp + bn) by each plan: a whole convolution with b packed
// for all moduli at once and one modulus at a time into the result's array, a square, and a
// in pieces, whose products reach the piece after them only once it has been packed.
TEST(NttMul, ProductInPlaceOfAMatchesGmp) {
    std::mt19937_64 rng(27);
    const LengthCase cases[] = {{600, 400, false},   {9000, 7000, false}, {4321, 4321, true},
                                {60000, 60000, true}, {100000, 1000, false}};
    for (const LengthCase &c : cases) {
        ntt_plan_t plan;
        ASSERT_TRUE(ntt_choose_plan(c.a_len, c.b_len, c.square, &plan));
        for (Pattern pat : {Pattern::Random, Pattern::AllOnes})
            expect_ntt_product_in_place(c.a_len, c.b_len, pat, rng, plan);
    }
    ntt_plan_t cut;
    ASSERT_TRUE(ntt_cut_plan(5000, 1000, 4, 11, &cut));
    ASSERT_GE(cut.pieces, 2u);
    expect_ntt_product_in_place(5000, 1000, Pattern::AllOnes, rng, cut);
}

// The last product length whose transform still packs b for all moduli at once, and the next
// one, which packs b one modulus at a time: a padded with a zero limb must give the same limbs.
TEST(NttMul, SameProductOnBothSidesOfThePackingSwitch) {
    uint64_t len = 16000;
    ntt_params_t p;
    while (ntt_choose_params(len, &p) && p.len_log2 > PACK_ALL_LEN_LOG2_MAX) len--;
    ASSERT_EQ(p.len_log2, PACK_ALL_LEN_LOG2_MAX);
    ASSERT_TRUE(ntt_choose_params(len + 1, &p));
    ASSERT_EQ(p.len_log2, PACK_ALL_LEN_LOG2_MAX + 1);

    std::mt19937_64 rng(22);
    for (Pattern pat : {Pattern::Random, Pattern::AllOnes}) {
        uint64_t b_len = 3000, a_len = len - b_len;
        std::vector<limb_t> a = random_mantissa(rng, a_len, pat);
        std::vector<limb_t> b = random_mantissa(rng, b_len, pat);
        std::vector<limb_t> once(len), per_modulus(len + 1);
        ntt_mul(once.data(), a.data(), a_len, b.data(), b_len);
        a.push_back(0);
        ntt_mul(per_modulus.data(), a.data(), a_len + 1, b.data(), b_len);
        std::vector<limb_t> want = gmp_mpn_product(a.data(), a_len, b.data(), b_len);
        EXPECT_TRUE(once == want);
        want.push_back(0);
        EXPECT_TRUE(per_modulus == want);
    }
}

// An allocator that logs every request and scribbles over blocks as they are released, so
// that a read of released limbs shows in the product even without a sanitizer.
struct AllocEvent {
    bool is_free;
    void *block;
    uint64_t size;
};
std::vector<AllocEvent> alloc_log;
std::map<void *, uint64_t> live_blocks;
uint64_t live_bytes, peak_bytes;

void count_live(uint64_t freed, uint64_t taken) {
    live_bytes += taken - freed;
    peak_bytes = std::max(peak_bytes, live_bytes);
}

void *logging_realloc(void *block, uint64_t size) {
    if (size == 0) {
        auto it = live_blocks.find(block);
        if (it != live_blocks.end()) {
            std::memset(block, 0xa5, it->second);
            count_live(it->second, 0);
            live_blocks.erase(it);
        }
        if (block) alloc_log.push_back({true, block, 0});
        std::free(block);
        return nullptr;
    }
    auto it = live_blocks.find(block);
    uint64_t old_size = it == live_blocks.end() ? 0 : it->second;
    if (it != live_blocks.end()) live_blocks.erase(it);
    void *p = std::realloc(block, size);
    if (!p) {
        if (old_size) live_blocks[block] = old_size;
        return nullptr;
    }
    live_blocks[p] = size;
    count_live(old_size, size);
    if (!block) alloc_log.push_back({false, p, size});
    return p;
}

// Logs the allocations of what runs while it lives.
struct AllocLogging {
    bigfloat_realloc_fn old;
    AllocLogging() : old(bigfloat_set_allocator(logging_realloc)) {
        alloc_log.clear();
        live_bytes = peak_bytes = 0;
    }
    ~AllocLogging() { bigfloat_set_allocator(old); }
};

long find_free(void *block, long from) {
    for (long i = from; i < (long)alloc_log.size(); i++)
        if (alloc_log[i].is_free && alloc_log[i].block == block) return i;
    return -1;
}

// The most one plan's work block may hold beyond a's residues, in doubles: what of b's vectors
// and the scratch does not fit in the result's array (room doubles). Powers of two keep b's
// whole rows there; the lengths between take b's two parts and the scratch whole, in turn.
uint64_t work_beyond_a(const ntt_plan_t &plan, uint64_t room) {
    const ntt_params_t &p = plan.p;
    const int k = p.len_log2;
    const uint64_t len = (uint64_t)1 << k;
    const bool once = k <= PACK_ALL_LEN_LOG2_MAX;
    if (plan.tail_log2 == 0) {
        const uint64_t y_len = once ? p.mod_count * len : len;
        const uint64_t block = once ? y_len : ntt_convolve_row_len(k);
        const uint64_t need = y_len + ntt_convolve_scratch_len(k);
        return need > room ? need - room + block : 0;
    }
    const uint64_t tail = (uint64_t)1 << plan.tail_log2;
    const uint64_t scratch =
        std::max(ntt_convolve_scratch_len(k), ntt_convolve_scratch_len(plan.tail_log2));
    std::vector<uint64_t> parts = {len, tail, scratch};
    if (once) parts = {p.mod_count * (len + tail), scratch};
    uint64_t beyond = 0;
    for (uint64_t v : parts) {
        v = (v + 7) / 8 * 8;
        if (v <= room) room -= v;
        else beyond += v;
    }
    return beyond;
}

// b's residues and the convolution's scratch go to the result's array as far as it has room;
// the one allocation holds a's residues and the rest. Shapes: b packed for all moduli (too
// long for the result), one kernel per modulus (b's vector in the result, the scratch apart),
// and the four-step split (some rows in the result, the others apart); each at its power of
// two and, where one fits, at a length between.
TEST(NttMul, WorkSpaceTakesTheResultsArrayFirst) {
    const uint64_t shapes[][2] = {{600, 400}, {9000, 7000}, {100000, 30000}, {330000, 300000}};
    std::mt19937_64 rng(23);
    for (auto [a_len, b_len] : shapes) {
        const uint64_t rn = a_len + b_len;
        std::vector<ntt_plan_t> plans(1);
        plans[0] = {{}, a_len, 1, false};
        ASSERT_TRUE(ntt_choose_params(rn, &plans[0].p));
        for (int mod_count = 3; mod_count <= NTT_MODULUS_COUNT; mod_count += 2) {
            ntt_plan_t t;
            if (ntt_truncated_plan(a_len, b_len, false, mod_count, 1, &t)) plans.push_back(t);
        }
        for (const ntt_plan_t &plan : plans) {
            SCOPED_TRACE(testing::Message() << a_len << " x " << b_len);
            SCOPED_TRACE(describe_plan(plan));
            const uint64_t points = ((uint64_t)1 << plan.p.len_log2) +
                                    (plan.tail_log2 ? (uint64_t)1 << plan.tail_log2 : 0);
            const uint64_t a_bytes = plan.p.mod_count * points * sizeof(double);
            const uint64_t beyond = work_beyond_a(plan, rn - 8);
            std::vector<limb_t> a = random_mantissa(rng, a_len, Pattern::Random);
            std::vector<limb_t> b = random_mantissa(rng, b_len, Pattern::Random);
            std::vector<limb_t> r(rn);
            ntt_mul_planned(r.data(), a.data(), a_len, b.data(), b_len, plan); // the twiddles
            {
                AllocLogging logging;
                ntt_mul_planned(r.data(), a.data(), a_len, b.data(), b_len, plan);
                ASSERT_EQ(alloc_log.size(), 2u) << "one work block, taken and released";
                EXPECT_FALSE(alloc_log[0].is_free);
                EXPECT_EQ(find_free(alloc_log[0].block, 1), 1);
                EXPECT_GE(alloc_log[0].size, a_bytes);
                EXPECT_LE(alloc_log[0].size, a_bytes + beyond * sizeof(double) + 128);
            }
            EXPECT_TRUE(r == gmp_mpn_product(a.data(), a_len, b.data(), b_len));
        }
    }
}

// The float layer multiplies in place when the result is the longer operand (or both): the
// operand moves to the top of the product's array and its old array goes before the engine's
// work block is taken, as a result distinct from the operands gives up its old limbs; the
// shorter operand as the result gets fresh limbs, its old ones going once the product is
// formed.
TEST(NttMul, ResultRecordIsMultipliedInPlaceWhenItIsTheLongerOperand) {
    std::mt19937_64 rng(24);
    const uint64_t x_len = 9000, y_len = 7000, n = x_len + y_len;
    for (int aliasing = 0; aliasing < 4; aliasing++) {
        SCOPED_TRACE(testing::Message() << "aliasing " << aliasing); // none, x, y, both
        Big x, y, r;
        random_record(&x, rng, x_len, 3, Pattern::Random);
        random_record(&y, rng, y_len, -2, Pattern::Random);
        random_record(&r, rng, 37, 0, Pattern::Random);
        bigfloat_t *res = aliasing == 0 ? &r : aliasing == 2 ? &y : &x;
        const bigfloat_t *pb = aliasing == 3 ? &x : &y;
        Mp mx, my, exact(64 * 2 * n);
        to_mpfr(mx, &x);
        to_mpfr(my, pb);
        mpfr_mul(exact, mx, my, MPFR_RNDN);
        Big warm; // the length's twiddle arrays
        bigfloat_mul(&warm, &x, pb, PREC_INF, RND_N);
        limb_t *old = res->limbs;
        {
            AllocLogging logging;
            live_blocks[old] = res->limb_count * sizeof(limb_t); // so that its release counts
            EXPECT_EQ(bigfloat_mul(res, &x, pb, PREC_INF, RND_N), 0);
            // The work block holds a's residues: three vectors of 2^14 doubles at least.
            long at_work = -1;
            for (long i = 0; i < (long)alloc_log.size() && at_work < 0; i++)
                if (!alloc_log[i].is_free && alloc_log[i].size >= 3 * 16384 * 8) at_work = i;
            ASSERT_GE(at_work, 0);
            const uint64_t work = alloc_log[at_work].size;
            const long at_old = find_free(old, 0);
            if (aliasing == 2) {
                EXPECT_GT(at_old, find_free(alloc_log[at_work].block, at_work + 1));
            } else {
                EXPECT_GE(at_old, 0);
                EXPECT_LT(at_old, at_work);
            }
            if (aliasing == 1 || aliasing == 3) {
                const uint64_t product_len = aliasing == 3 ? 2 * x_len : n;
                EXPECT_LE(peak_bytes, work + (product_len - x_len) * sizeof(limb_t) + 4096)
                    << "the operand's old array beside the product's work space";
            }
        }
        EXPECT_TRUE(same_value(res, exact));
    }
}

TEST(NttMul, MultiplicationWithAnyAliasingMatchesGmp) {
    std::mt19937_64 rng(24);
    for (uint64_t n : {100, 300, 9000}) {
        Big x, y;
        random_record(&x, rng, n + 17, 5, Pattern::Random);
        random_record(&y, rng, n, -3, Pattern::Random);
        Mp mx, my, exact(64 * (2 * n + 17));
        to_mpfr(mx, &x);
        to_mpfr(my, &y);
        mpfr_mul(exact, mx, my, MPFR_RNDN);
        Mp square(64 * (2 * n + 34));
        mpfr_sqr(square, mx, MPFR_RNDN);

        Big r;
        EXPECT_EQ(bigfloat_mul(&r, &x, &y, PREC_INF, RND_N), 0);
        EXPECT_TRUE(same_value(&r, exact)) << n;
        Big ra = x;
        EXPECT_EQ(bigfloat_mul(&ra, &ra, &y, PREC_INF, RND_N), 0);
        EXPECT_TRUE(same_value(&ra, exact)) << n;
        Big rb = y;
        EXPECT_EQ(bigfloat_mul(&rb, &x, &rb, PREC_INF, RND_N), 0);
        EXPECT_TRUE(same_value(&rb, exact)) << n;
        Big rr = x;
        EXPECT_EQ(bigfloat_mul(&rr, &rr, &rr, PREC_INF, RND_N), 0);
        EXPECT_TRUE(same_value(&rr, square)) << n;
    }
}

// The operands are never read: the length alone decides, before anything is allocated.
TEST(NttMulDeath, ProductLongerThanTheLongestTransformAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    limb_t limb = (limb_t)1 << 63;
    const bigfloat_t huge = {0, 1, (uint64_t)107 << 33, &limb}, one = {0, 1, 1, &limb};
    Big r;
    EXPECT_EXIT(bigfloat_mul(&r, &huge, &one, PREC_INF, RND_N), testing::KilledBySignal(SIGABRT),
                "libvesk: bigfloat_mul: a product of 919123001345 limbs exceeds "
                "BIGFLOAT_MAX_PRODUCT_LIMBS");
    // Below the float layer, a caller's bug.
    limb_t rp[2];
    EXPECT_DEATH(ntt_mul(rp, &limb, (uint64_t)107 << 33, &limb, 1),
                 "libvesk: consistency check failed: ");
}

#ifndef NDEBUG
TEST(NttMulDeath, OverlappingResultStopsDebugBuilds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<limb_t> v(1000, 1);
    EXPECT_DEATH(ntt_mul(v.data() + 300, v.data(), 400, v.data() + 800, 200), "mpn_overlap");
    EXPECT_DEATH(ntt_mul(v.data(), v.data() + 700, 150, v.data() + 200, 150), "mpn_overlap");
    // One limb off the place of a product in place of a.
    EXPECT_DEATH(ntt_mul(v.data(), v.data() + 101, 400, v.data() + 900, 100), "mpn_overlap");
    EXPECT_DEATH(mpn_mul(v.data() + 10, v.data(), 20, v.data() + 900, 20), "mpn_overlap");
    EXPECT_DEATH(mpn_mul(v.data(), v.data() + 100, 20, v.data() + 200, 30), "an >= bn");
}
#endif

void *failing_big_realloc(void *block, uint64_t size) {
    if (size >= 4096) return nullptr;
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    return std::realloc(block, size);
}

void report_oom(uint64_t size) {
    std::fprintf(stderr, "out of memory: %s\n", size >= 4096 ? "buffer" : "?");
    std::_Exit(3);
}

TEST(NttMulDeath, WorkBufferThatCannotBeHadGoesToTheOutOfMemoryHandler) {
    std::mt19937_64 rng(25);
    std::vector<limb_t> a = random_mantissa(rng, 100, Pattern::Random), r(200);
    // 100 x 100 limbs: three vectors of 160 doubles at least, more than the allocator grants.
    EXPECT_EXIT(
        {
            bigfloat_set_allocator(failing_big_realloc);
            bigfloat_set_oom_handler(report_oom);
            ntt_mul(r.data(), a.data(), 100, a.data(), 100);
        },
        testing::ExitedWithCode(3), "out of memory: buffer");
}

} // namespace
