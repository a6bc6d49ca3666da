// Test support for the limb products: GMP's mpn_mul as the oracle, and the check of one product
// of random operands (or a square) against it, written between guard limbs that catch a write
// outside the result.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "oracle.h"

// rp[0 .. an + bn) = a * b by GMP, an >= bn >= 1.
inline void gmp_mul_limbs(limb_t *rp, const limb_t *ap, uint64_t an, const limb_t *bp,
                          uint64_t bn) {
    mpn_mul(rp, ap, (mp_size_t)an, bp, (mp_size_t)bn);
}

// gmp.h's mpn_mul is a macro for GMP's own function; from here on the name is libvesk's.
#undef mpn_mul
#include "mpn/mpn.h"
#include "ntt/ntt.h"

inline std::vector<limb_t> gmp_mpn_product(const limb_t *a, uint64_t a_len,
                                           const limb_t *b, uint64_t b_len) {
    std::vector<limb_t> out(a_len + b_len);
    gmp_mul_limbs(out.data(), a, a_len, b, b_len);
    return out;
}

typedef void (*limb_product_fn)(limb_t *rp, const limb_t *ap, uint64_t an, const limb_t *bp,
                                uint64_t bn);

// A result array between guard limbs; the offset varies the result's alignment, which decides
// how much of it the NTT can use as work space.
struct GuardedLimbs {
    static constexpr limb_t GUARD = 0x5a5a5a5a5a5a5a5aull;
    std::vector<limb_t> all;
    uint64_t offset, n;
    GuardedLimbs(uint64_t count, uint64_t offset_limbs)
        : all(count + offset_limbs + 8, GUARD), offset(offset_limbs), n(count) {}
    limb_t *data() { return all.data() + offset; }
    std::vector<limb_t> limbs() const {
        return std::vector<limb_t>(all.begin() + offset, all.begin() + offset + n);
    }
    bool guards_intact() const {
        for (uint64_t j = 0; j < all.size(); j++)
            if ((j < offset || j >= offset + n) && all[j] != GUARD) return false;
        return true;
    }
};

// mul(rp, a, b) of random operands of the pattern (b = a for a square), limb for limb
// against GMP.
inline void expect_product(limb_product_fn mul, uint64_t a_len, uint64_t b_len, Pattern pat,
                           std::mt19937_64 &rng, bool square = false) {
    SCOPED_TRACE(testing::Message() << a_len << " x " << b_len << " limbs"
                                    << (square ? ", square" : "") << ", pattern " << (int)pat);
    std::vector<limb_t> a = random_mantissa(rng, a_len, pat);
    std::vector<limb_t> b = square ? a : random_mantissa(rng, b_len, pat);
    const limb_t *bp = square ? a.data() : b.data();
    GuardedLimbs r(a_len + b_len, rng() % 8);
    mul(r.data(), a.data(), a_len, bp, b_len);
    EXPECT_TRUE(r.guards_intact()) << "a write outside the result";
    EXPECT_TRUE(r.limbs() == gmp_mpn_product(a.data(), a_len, bp, b_len));
}

inline testing::Message describe_plan(const vesk::ntt_plan_t &plan) {
    return testing::Message() << "plan " << plan.p.mod_count << "/" << plan.p.len_log2 << "/"
                              << plan.p.chunk_bits << (plan.tail_log2 ? " + 2^" : "")
                              << (plan.tail_log2 ? std::to_string(plan.tail_log2) : "")
                              << ", " << plan.pieces << " pieces of "
                              << plan.piece_limbs << (plan.square ? ", square" : "");
}

// The NTT engine alone, with its plan in the trace.
inline void expect_ntt_product(uint64_t a_len, uint64_t b_len, Pattern pat, std::mt19937_64 &rng,
                               bool square = false) {
    vesk::ntt_plan_t plan;
    ASSERT_TRUE(vesk::ntt_choose_plan(a_len, b_len, square, &plan));
    SCOPED_TRACE(describe_plan(plan));
    expect_product(vesk::ntt_mul, a_len, b_len, pat, rng, square);
}

// The product in place of a: a lies in the result's array from limb b_len on (b too for a
// square), by the given plan, limb for limb against GMP.
inline void expect_ntt_product_in_place(uint64_t a_len, uint64_t b_len, Pattern pat,
                                        std::mt19937_64 &rng, const vesk::ntt_plan_t &plan) {
    SCOPED_TRACE(testing::Message() << a_len << " x " << b_len << " limbs in place, pattern "
                                    << (int)pat);
    SCOPED_TRACE(describe_plan(plan));
    std::vector<limb_t> a = random_mantissa(rng, a_len, pat);
    std::vector<limb_t> b = plan.square ? a : random_mantissa(rng, b_len, pat);
    GuardedLimbs r(a_len + b_len, rng() % 8);
    std::copy(a.begin(), a.end(), r.data() + b_len);
    const limb_t *bp = plan.square ? r.data() + b_len : b.data();
    vesk::ntt_mul_planned(r.data(), r.data() + b_len, a_len, bp, b_len, plan);
    EXPECT_TRUE(r.guards_intact()) << "a write outside the result";
    EXPECT_TRUE(r.limbs() == gmp_mpn_product(a.data(), a_len, b.data(), b_len));
}

// The product by a given plan into a separate array, against GMP.
inline void expect_planned_product(uint64_t a_len, uint64_t b_len, Pattern pat,
                                   std::mt19937_64 &rng, const vesk::ntt_plan_t &plan) {
    SCOPED_TRACE(testing::Message() << a_len << " x " << b_len << " limbs, pattern " << (int)pat);
    SCOPED_TRACE(describe_plan(plan));
    std::vector<limb_t> a = random_mantissa(rng, a_len, pat);
    std::vector<limb_t> b = plan.square ? a : random_mantissa(rng, b_len, pat);
    const limb_t *bp = plan.square ? a.data() : b.data();
    GuardedLimbs r(a_len + b_len, rng() % 8);
    vesk::ntt_mul_planned(r.data(), a.data(), a_len, bp, b_len, plan);
    EXPECT_TRUE(r.guards_intact()) << "a write outside the result";
    EXPECT_TRUE(r.limbs() == gmp_mpn_product(a.data(), a_len, bp, b_len));
}
