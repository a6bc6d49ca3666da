// Chunk packing and CRT reconstruction of the NTT engine, against GMP: residues are the chunk
// values modulo each prime (from the first chunk or from any later one), and rebuilt limbs are
// the sum of the CRT coefficients at their bit offsets, for every residue representative the
// transforms may hand over.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "libvesk.h"
#include "ntt/ntt.h"
#include "oracle.h"

using namespace vesk;

namespace {

uint64_t modulus_of(int i) { return ntt_ctx().prime[i].m; }

struct AlignedDoubles {
    double *p;
    explicit AlignedDoubles(uint64_t n) : p((double *)vesk_alloc_aligned(n * sizeof(double))) {}
    ~AlignedDoubles() { vesk_free_aligned(p); }
    AlignedDoubles(const AlignedDoubles &) = delete;
    AlignedDoubles &operator=(const AlignedDoubles &) = delete;
};

struct Z {
    mpz_t v;
    Z() { mpz_init(v); }
    ~Z() { mpz_clear(v); }
    Z(const Z &) = delete;
    Z &operator=(const Z &) = delete;
};

void limbs_to_mpz(mpz_t z, const std::vector<limb_t> &limbs) {
    mpz_import(z, limbs.size(), -1, sizeof(limb_t), 0, 0, limbs.data());
}

struct PackCase {
    unsigned chunk_bits;
    uint64_t count;
    uint64_t stride;
    int first, n;
    uint64_t first_chunk = 0;
    uint64_t fill = UINT64_MAX; // padding up to here only
};

const PackCase PACK_CASES[] = {
    {64, 7, 16, 0, 5},   // whole limbs: mask all ones; positions 7..15 padding
    {128, 7, 8, 0, 5},   // two whole limbs; the last chunk is half beyond the array
    {114, 9, 8, 0, 5},   // widest one-step chunk, straddling the end
    {115, 9, 8, 0, 5},   // narrowest two-step chunk
    {129, 10, 8, 1, 4},  // three limbs read per chunk
    {177, 11, 8, 2, 3},  // widest chunk
    {72, 5, 8, 3, 2},    // chunks split across limb boundaries
    {1, 2, 256, 4, 1},   // single bits
    {123, 20, 8, 0, 5},  // more chunks than the stride holds: the rest is not packed
    {177, 40, 32, 0, 5}, // widest chunk, many read as four pieces of at most 50 bits
    {150, 40, 32, 1, 4}, // three whole pieces: the top piece has no spare bits
    // From a later chunk on, as the product packs b's rows apart:
    {177, 40, 16, 0, 5, 5},  // vector chunks from an offset that is not a multiple of four
    {66, 64, 40, 2, 1, 21},  // one modulus, reaching the end of the array and past it
    {114, 9, 8, 0, 5, 4},    // only the chunks that straddle the end, then padding
    {72, 5, 8, 3, 2, 8},     // wholly past the last chunk: all padding
    // Padding that stops short of the stride, where the transform reads no further:
    {64, 7, 32, 0, 5, 0, 16},  // past the chunks, before the end
    {64, 20, 32, 1, 3, 0, 16}, // chunks past the fill are packed all the same
    {72, 5, 8, 3, 2, 8, 3},    // all padding, from a later chunk on
    {72, 5, 8, 3, 2, 8, 0},    // nothing written
};

TEST(NttPack, ResiduesAreChunkValuesModEachPrime) {
    std::mt19937_64 rng(11);
    const double SENTINEL = -12345.5;
    for (const PackCase &c : PACK_CASES) {
        for (Pattern pat : {Pattern::Random, Pattern::AllOnes}) {
            SCOPED_TRACE(testing::Message()
                         << "chunk_bits " << c.chunk_bits << " count " << c.count
                         << " first chunk " << c.first_chunk << " pattern " << (int)pat);
            std::vector<limb_t> limbs = random_mantissa(rng, c.count, pat);
            // One vector more than packed, to see that nothing is written past the n vectors.
            AlignedDoubles buf((uint64_t)(c.n + 1) * c.stride);
            for (uint64_t t = 0; t < (uint64_t)(c.n + 1) * c.stride; t++) buf.p[t] = SENTINEL;
            if (c.first_chunk == 0)
                limbs_to_residues(buf.p, c.stride, limbs.data(), c.count, c.chunk_bits, c.first,
                                  c.n, c.fill);
            else
                limbs_to_residues_range(buf.p, c.stride, limbs.data(), c.count, c.chunk_bits,
                                        c.first, c.n, c.first_chunk, c.fill);

            Z x, chunk;
            limbs_to_mpz(x.v, limbs);
            uint64_t n_chunks = (64 * c.count + c.chunk_bits - 1) / c.chunk_bits;
            for (uint64_t i = 0; i < c.stride; i++) {
                const uint64_t g = c.first_chunk + i;
                mpz_fdiv_q_2exp(chunk.v, x.v, g * c.chunk_bits);
                mpz_fdiv_r_2exp(chunk.v, chunk.v, c.chunk_bits);
                for (int j = 0; j < c.n; j++) {
                    double want =
                        g < n_chunks ? (double)mpz_fdiv_ui(chunk.v, modulus_of(c.first + j)) : 0.0;
                    if (g >= n_chunks && i >= c.fill) want = SENTINEL;
                    ASSERT_EQ(buf.p[(uint64_t)j * c.stride + i], want)
                        << "chunk " << i << " j " << j;
                }
            }
            for (uint64_t i = 0; i < c.stride; i++)
                ASSERT_EQ(buf.p[(uint64_t)c.n * c.stride + i], SENTINEL);
        }
    }
}

// The integer in [0, m_first * ... * m_last) with the given residues.
void crt(mpz_t x, const std::vector<uint64_t> &residues, int first) {
    Z modulus, t, inv, mj;
    mpz_set_ui(x, residues[0]);
    mpz_set_ui(modulus.v, modulus_of(first));
    for (size_t j = 1; j < residues.size(); j++) {
        mpz_set_ui(mj.v, modulus_of(first + j));
        mpz_invert(inv.v, modulus.v, mj.v);
        mpz_ui_sub(t.v, residues[j], x);
        mpz_mul(t.v, t.v, inv.v);
        mpz_fdiv_r(t.v, t.v, mj.v);
        mpz_addmul(x, modulus.v, t.v);
        mpz_mul(modulus.v, modulus.v, mj.v);
    }
}

struct RebuildCase {
    int mod_count, len_log2;
    unsigned chunk_bits;
    uint64_t dst_len;
};

const RebuildCase REBUILD_CASES[] = {
    {5, 3, 123, 15},  // 960 bits, not a multiple of 123: the last coefficient's top is dropped
    {4, 4, 95, 20},
    {3, 5, 69, 17},   // positions past 64 * dst_len are never needed
    {5, 2, 64, 4},    // shortest buffer; whole-limb chunks; dst shorter than one coefficient
    {3, 3, 128, 16},  // two whole limbs per chunk
    {5, 4, 177, 40},  // widest chunk: three limbs written per coefficient
    {3, 3, 72, 12},   // dst longer than all positions: the final carry is dropped
    {3, 4, 40, 8},    // chunks narrower than a limb: some coefficients finish no limb
    // Longer than a block of digits, most coefficients summed straight into dst:
    {3, 8, 66, 270},  // ends mid-chunk
    {4, 9, 90, 700},
    {5, 8, 114, 456}, // ends exactly at a chunk's end
    {5, 7, 107, 300}, // dst longer than all positions
    {4, 8, 150, 590}, // ends mid-chunk, two whole limbs per chunk
};

enum class Fill { Extremes, AllMinusOne, AllNegativeZero };

TEST(NttPack, RebuildAddsCrtCoefficientsAtTheirOffsets) {
    std::mt19937_64 rng(12);
    for (const RebuildCase &c : REBUILD_CASES) {
        for (Fill fill : {Fill::Extremes, Fill::AllMinusOne, Fill::AllNegativeZero}) {
            SCOPED_TRACE(testing::Message() << "mod_count " << c.mod_count << " chunk_bits "
                                            << c.chunk_bits << " dst_len " << c.dst_len
                                            << " fill " << (int)fill);
            int first = NTT_MODULUS_COUNT - c.mod_count;
            uint64_t len = (uint64_t)1 << c.len_log2;
            AlignedDoubles buf((uint64_t)c.mod_count * len);
            Z sum, coef;
            for (uint64_t i = 0; i < len; i++) {
                std::vector<uint64_t> residues(c.mod_count);
                for (int j = 0; j < c.mod_count; j++) {
                    int64_t m = (int64_t)modulus_of(first + j);
                    int64_t v = -1;
                    double written = 0;
                    if (fill == Fill::Extremes) {
                        // Both ends of [-m, m), the values next to them and -0.0, often.
                        switch (rng() % 7) {
                        case 0: v = -m; break;
                        case 1: v = -(m - 1); break;
                        case 2: v = m - 1; break;
                        case 3: v = 0; break;
                        case 4: v = 0, written = -0.0; break;
                        default: v = (int64_t)(rng() % (uint64_t)(2 * m)) - m; break;
                        }
                    } else if (fill == Fill::AllNegativeZero) {
                        v = 0, written = -0.0;
                    }
                    buf.p[(uint64_t)j * len + i] = v == 0 ? written : (double)v;
                    residues[j] = (uint64_t)(v < 0 ? v + m : v);
                }
                crt(coef.v, residues, first);
                mpz_mul_2exp(coef.v, coef.v, i * c.chunk_bits);
                mpz_add(sum.v, sum.v, coef.v);
            }
            uint64_t kept_bits = std::min<uint64_t>(64 * c.dst_len, len * c.chunk_bits);
            mpz_fdiv_r_2exp(sum.v, sum.v, kept_bits);
            std::vector<limb_t> want;
            mpz_to_limbs(want, sum.v, c.dst_len);

            std::vector<limb_t> dst(c.dst_len, 0x5a5a5a5a5a5a5a5aull);
            residues_to_limbs(dst.data(), c.dst_len, buf.p, c.len_log2, c.chunk_bits, c.mod_count);
            EXPECT_EQ(dst, want);
        }
    }
}

// ---- Blocks on several threads -------------------------------------------------------------
// Long arrays go in blocks of the task pool; the limbs and residues must not depend on the
// setting. The coefficients make carries cross every place where a block may end.

class ThreadSetting {
  public:
    explicit ThreadSetting(int n) { bigfloat_set_threads(n); }
    ~ThreadSetting() { bigfloat_set_threads(1); }
    ThreadSetting(const ThreadSetting &) = delete;
    ThreadSetting &operator=(const ThreadSetting &) = delete;
};

const int THREAD_SETTINGS[] = {1, 3, 4};

TEST(NttPack, ResiduesInBlocksMatchOneThread) {
    std::mt19937_64 rng(13);
    struct Case {
        unsigned chunk_bits;
        uint64_t count, stride;
        int first, n;
        uint64_t first_chunk;
    };
    const Case cases[] = {
        {114, 120000, 1 << 17, 0, 5, 0},     // all moduli, the last chunks and padding
        {66, 70000, 1 << 16, 2, 1, 5},       // one modulus from a later chunk, as b's rows
        {177, 200000, 1 << 16, 1, 4, 1000},  // the widest chunk, no padding
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "chunk_bits " << c.chunk_bits);
        std::vector<limb_t> limbs = random_mantissa(rng, c.count, Pattern::Random);
        const uint64_t total = (uint64_t)c.n * c.stride;
        AlignedDoubles want(total), got(total);
        for (int threads : THREAD_SETTINGS) {
            ThreadSetting setting(threads);
            AlignedDoubles &out = threads == 1 ? want : got;
            std::fill(out.p, out.p + total, -1.0);
            limbs_to_residues_range(out.p, c.stride, limbs.data(), c.count, c.chunk_bits,
                                    c.first, c.n, c.first_chunk);
            if (threads != 1) {
                ASSERT_TRUE(std::equal(want.p, want.p + total, got.p)) << "threads " << threads;
            }
        }
    }
}

enum class Coefs { Ripples, AllMaximal, Random };

// The coefficient of position g: Ripples sets 2^w - 1 everywhere but a 2^w at g = 60 mod 64,
// whose carry runs on through the next multiple of 64 to a zero at g = 32 mod 64.
void coefficient(mpz_t c, Coefs kind, uint64_t g, unsigned w, const mpz_t moduli_product,
                 std::mt19937_64 &rng) {
    switch (kind) {
    case Coefs::Ripples:
        mpz_set_ui(c, 0);
        if (g % 64 != 32) mpz_setbit(c, w);
        if (g % 64 != 60 && g % 64 != 32) mpz_sub_ui(c, c, 1);
        break;
    case Coefs::AllMaximal: mpz_sub_ui(c, moduli_product, 1); break;
    case Coefs::Random: {
        uint64_t words[4] = {rng(), rng(), rng(), rng()};
        mpz_import(c, 4, -1, sizeof(uint64_t), 0, 0, words);
        mpz_mod(c, c, moduli_product);
        break;
    }
    }
}

// u[idx ..] += z, the carry run on to u's end and dropped there.
void add_at(std::vector<limb_t> &u, uint64_t idx, const mpz_t z) {
    std::vector<limb_t> v;
    mpz_to_limbs(v, z);
    limb_t carry = 0;
    for (uint64_t i = 0; idx + i < u.size() && (i < v.size() || carry); i++) {
        const limb_t x = i < v.size() ? v[i] : 0, s = u[idx + i] + x + carry;
        carry = s < x || (s == x && carry);
        u[idx + i] = s;
    }
}

TEST(NttPack, RebuildInBlocksMatchesGmp) {
    const uint64_t len = (uint64_t)1 << 17;
    const struct {
        int mod_count;
        unsigned chunk_bits;
        uint64_t dst_len;
    } cases[] = {
        {5, 100, len * 100 / 64 - 3}, // positions cut at dst's end
        {3, 64, len + 10},            // dst longer than all positions: the top carry is dropped
        {4, 90, len * 90 / 64},
    };
    std::mt19937_64 rng(14);
    for (const auto &c : cases) {
        const int first = NTT_MODULUS_COUNT - c.mod_count;
        Z product, coef, shifted;
        mpz_set_ui(product.v, 1);
        for (int j = 0; j < c.mod_count; j++)
            mpz_mul_ui(product.v, product.v, modulus_of(first + j));
        for (Coefs kind : {Coefs::Ripples, Coefs::AllMaximal, Coefs::Random}) {
            SCOPED_TRACE(testing::Message() << "mod_count " << c.mod_count << " coefficients "
                                            << (int)kind);
            AlignedDoubles buf((uint64_t)c.mod_count * len);
            std::vector<limb_t> want(c.dst_len, 0);
            for (uint64_t g = 0; g < len; g++) {
                coefficient(coef.v, kind, g, c.chunk_bits, product.v, rng);
                for (int j = 0; j < c.mod_count; j++) {
                    const uint64_t m = modulus_of(first + j), r = mpz_fdiv_ui(coef.v, m);
                    // Either representative in [-m, m), and -0.0 for some zeros.
                    const bool low = rng() & 1;
                    buf.p[(uint64_t)j * len + g] =
                        r == 0 ? (low ? -0.0 : 0.0) : low ? (double)r - (double)m : (double)r;
                }
                const uint64_t bit = g * c.chunk_bits;
                mpz_mul_2exp(shifted.v, coef.v, bit & 63);
                add_at(want, bit >> 6, shifted.v);
            }
            const uint64_t kept_bits = std::min<uint64_t>(64 * c.dst_len, len * c.chunk_bits);
            if (kept_bits < 64 * c.dst_len) {
                want[kept_bits / 64] &= ((limb_t)1 << (kept_bits % 64)) - 1;
                std::fill(want.begin() + kept_bits / 64 + 1, want.end(), 0);
            }
            for (int threads : THREAD_SETTINGS) {
                ThreadSetting setting(threads);
                std::vector<limb_t> dst(c.dst_len, 0x5a5a5a5a5a5a5a5aull);
                residues_to_limbs(dst.data(), c.dst_len, buf.p, 17, c.chunk_bits, c.mod_count);
                EXPECT_TRUE(dst == want) << "threads " << threads;
            }
        }
    }
}

} // namespace
