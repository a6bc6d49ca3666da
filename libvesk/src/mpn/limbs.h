// Routines on limb arrays: (pointer, length) pairs, least significant limb first, unsigned.
// None of them allocates. Each states which overlaps of its output with its inputs it allows;
// debug builds check that rule, release builds trust it. Read-only inputs may overlap each
// other freely. The short, hot routines are inline; the rest live in limbs.cpp.
// Internal, not installed.
#ifndef VESK_MPN_LIMBS_H
#define VESK_MPN_LIMBS_H

#include <immintrin.h>
#include <stdint.h>
#include <string.h>

#include "base/base.h"

namespace vesk {

// [r, r + n) is [a, a + n) or does not meet it (the overlap rule of most routines here).
static inline bool same_or_apart(const limb_t *r, const limb_t *a, uint64_t n) {
    const uintptr_t x = (uintptr_t)r, y = (uintptr_t)a, bytes = n * sizeof(limb_t);
    return x == y || x + bytes <= y || y + bytes <= x;
}

// [r, r + n) does not meet [a, a + n), or starts at or below a (a bottom-up pass is safe).
static inline bool apart_or_below(const limb_t *r, const limb_t *a, uint64_t n) {
    return (uintptr_t)r <= (uintptr_t)a || same_or_apart(r, a, n);
}

// [r, r + n) does not meet [a, a + n), or starts at or above a (a top-down pass is safe).
static inline bool apart_or_above(const limb_t *r, const limb_t *a, uint64_t n) {
    return (uintptr_t)r >= (uintptr_t)a || same_or_apart(r, a, n);
}

// rp[0 .. n) = 0.
static inline void zero(limb_t *rp, uint64_t n) {
    if (n) memset(rp, 0, n * sizeof(limb_t));
}

// rp[0 .. n) = ap[0 .. n). Any overlap.
static inline void copy(limb_t *rp, const limb_t *ap, uint64_t n) {
    if (n) memmove(rp, ap, n * sizeof(limb_t));
}

// Whether ap[0 .. n) is zero (true for n = 0).
static inline bool is_zero(const limb_t *ap, uint64_t n) {
    for (uint64_t i = 0; i < n; i++)
        if (ap[i]) return false;
    return true;
}

// One carry chain through n limbs: adc (or sbb) in blocks of four, then the odd limbs. Only
// mov, lea and jrcxz run between the steps, so CF carries from limb to limb; the compiled
// intrinsics would save and restore it at every limb instead.
#define VESK_CARRY_STEP(op, off)                                                              \
    "mov " off "(%[a]), %[t]\n\t" op " " off "(%[b]), %[t]\n\tmov %[t], " off "(%[r])\n\t"
#define VESK_CARRY_CHAIN(op)                                                                   \
    "xor %k[t], %k[t]\n\t"                                                                     \
    "1:\n\t"                                                                                   \
    "jrcxz 2f\n\t" VESK_CARRY_STEP(op, "0") VESK_CARRY_STEP(op, "8") VESK_CARRY_STEP(op, "16") \
        VESK_CARRY_STEP(op, "24")                                                              \
    "lea 32(%[a]), %[a]\n\t"                                                                   \
    "lea 32(%[b]), %[b]\n\t"                                                                   \
    "lea 32(%[r]), %[r]\n\t"                                                                   \
    "lea -1(%%rcx), %%rcx\n\t"                                                                 \
    "jmp 1b\n\t"                                                                               \
    "2:\n\t"                                                                                   \
    "mov %[odd], %%rcx\n\t"                                                                    \
    "3:\n\t"                                                                                   \
    "jrcxz 4f\n\t" VESK_CARRY_STEP(op, "0") "lea 8(%[a]), %[a]\n\t"                            \
    "lea 8(%[b]), %[b]\n\t"                                                                    \
    "lea 8(%[r]), %[r]\n\t"                                                                    \
    "lea -1(%%rcx), %%rcx\n\t"                                                                 \
    "jmp 3b\n\t"                                                                               \
    "4:\n\t"                                                                                   \
    "mov $0, %k[t]\n\t"                                                                        \
    "adc %k[t], %k[t]\n\t"

// rp[0 .. n) = ap + bp; returns the carry out (0 or 1). rp may equal ap or bp; no partial
// overlap.
static inline limb_t add_n(limb_t *rp, const limb_t *ap, const limb_t *bp, uint64_t n) {
    VESK_ASSERTD(same_or_apart(rp, ap, n) && same_or_apart(rp, bp, n));
    uint64_t blocks = n / 4;
    limb_t t;
    __asm__ volatile(VESK_CARRY_CHAIN("adc")
                     : [r] "+r"(rp), [a] "+r"(ap), [b] "+r"(bp), "+c"(blocks), [t] "=&r"(t)
                     : [odd] "r"(n & 3)
                     : "cc", "memory");
    return t;
}

// rp[0 .. n) = ap - bp; returns the borrow out (0 or 1). rp may equal ap or bp; no partial
// overlap.
static inline limb_t sub_n(limb_t *rp, const limb_t *ap, const limb_t *bp, uint64_t n) {
    VESK_ASSERTD(same_or_apart(rp, ap, n) && same_or_apart(rp, bp, n));
    uint64_t blocks = n / 4;
    limb_t t;
    __asm__ volatile(VESK_CARRY_CHAIN("sbb")
                     : [r] "+r"(rp), [a] "+r"(ap), [b] "+r"(bp), "+c"(blocks), [t] "=&r"(t)
                     : [odd] "r"(n & 3)
                     : "cc", "memory");
    return t;
}

#undef VESK_CARRY_CHAIN
#undef VESK_CARRY_STEP

// rp[0 .. n) = ap + b; returns the carry out (0 or 1). rp may equal ap; no partial overlap. In
// place, the pass stops where the carry does.
static inline limb_t add_1(limb_t *rp, const limb_t *ap, uint64_t n, limb_t b) {
    VESK_ASSERTD(same_or_apart(rp, ap, n));
    uint64_t i = 0;
    for (; i < n && b; i++) {
        const limb_t s = ap[i] + b;
        b = s < b;
        rp[i] = s;
    }
    if (rp != ap) copy(rp + i, ap + i, n - i);
    return b;
}

// rp[0 .. n) = ap - b; returns the borrow out (0 or 1). rp may equal ap; no partial overlap.
// In place, the pass stops where the borrow does.
static inline limb_t sub_1(limb_t *rp, const limb_t *ap, uint64_t n, limb_t b) {
    VESK_ASSERTD(same_or_apart(rp, ap, n));
    uint64_t i = 0;
    for (; i < n && b; i++) {
        const limb_t a = ap[i];
        rp[i] = a - b;
        b = a < b;
    }
    if (rp != ap) copy(rp + i, ap + i, n - i);
    return b;
}

// rp[0 .. n) -= ap * b; returns the high limb that the subtraction still owes. rp must not
// meet ap (except rp == ap).
static inline limb_t submul_1(limb_t *rp, const limb_t *ap, uint64_t n, limb_t b) {
    VESK_ASSERTD(same_or_apart(rp, ap, n));
    limb_t borrow = 0;
    for (uint64_t j = 0; j < n; j++) {
        const u128 p = (u128)b * ap[j];
        const limb_t lo = (limb_t)p;
        limb_t hi = (limb_t)(p >> 64);
        const limb_t r = rp[j];
        const limb_t t = r - lo;
        hi += t > r;
        rp[j] = t - borrow;
        hi += rp[j] > t;
        borrow = hi;
    }
    return borrow;
}

// rp[0 .. n) = ap << cnt, 1 <= cnt <= 63; returns the bits shifted out, in its low cnt bits.
// rp may equal ap or lie above it: the pass runs from the top down, four limbs to a vector,
// and each step reads all it needs before it writes, above what the later steps read.
static inline limb_t lshift(limb_t *rp, const limb_t *ap, uint64_t n, unsigned cnt) {
    VESK_ASSERTD(n >= 1 && cnt >= 1 && cnt <= 63 && apart_or_above(rp, ap, n));
    const limb_t out = ap[n - 1] >> (64 - cnt);
    const __m128i left = _mm_cvtsi32_si128((int)cnt), right = _mm_cvtsi32_si128(64 - (int)cnt);
    uint64_t i = n;
    for (; i >= 5; i -= 4) {
        const __m256i high = _mm256_loadu_si256((const __m256i *)(ap + i - 4));
        const __m256i low = _mm256_loadu_si256((const __m256i *)(ap + i - 5));
        const __m256i shifted =
            _mm256_or_si256(_mm256_sll_epi64(high, left), _mm256_srl_epi64(low, right));
        _mm256_storeu_si256((__m256i *)(rp + i - 4), shifted);
    }
    for (; i > 1; i--) rp[i - 1] = (ap[i - 1] << cnt) | (ap[i - 2] >> (64 - cnt));
    rp[0] = ap[0] << cnt;
    return out;
}

// Limb i of the two-limb (hi, lo) shifted right by sh, 0 <= sh <= 63: a window that straddles
// two limbs. The double left shift gives 0 for sh = 0, where one shift by 64 would be
// undefined.
static inline limb_t shifted_limb(limb_t hi, limb_t lo, unsigned sh) {
    return ((hi << 1) << (63 - sh)) | (lo >> sh);
}

// The 64 bits of ap[0 .. n) from bit pos up (bit 0 is the lowest bit of ap[0]); positions
// outside the array, negative ones included, read as 0.
static inline limb_t window64(const limb_t *ap, uint64_t n, int64_t pos) {
    const int64_t i = pos >> 6; // floor division, also for negative positions
    const unsigned s = (unsigned)(pos & 63);
    const limb_t lo = i >= 0 && i < (int64_t)n ? ap[i] : 0;
    if (s == 0) return lo;
    const limb_t hi = i + 1 >= 0 && i + 1 < (int64_t)n ? ap[i + 1] : 0;
    return (lo >> s) | (hi << (64 - s));
}

// Bit pos of ap[0 .. n), the one-bit window: positions outside the array read as 0.
static inline int bit_at(const limb_t *ap, uint64_t n, int64_t pos) {
    if (pos < 0 || pos >= (int64_t)(64 * n)) return 0;
    return (int)((ap[pos / 64] >> (pos % 64)) & 1);
}

// Whether any bit of ap[0 .. n) below position pos is set (pos may lie beyond the array): the
// partial limb first, then whole limbs downward until the first nonzero one.
static inline bool any_below(const limb_t *ap, uint64_t n, int64_t pos) {
    if (pos <= 0) return false;
    if (pos >= (int64_t)(64 * n)) pos = (int64_t)(64 * n);
    int64_t i = pos / 64;
    const int bit = (int)(pos % 64);
    if (bit && (ap[i] & (((limb_t)1 << bit) - 1))) return true;
    while (i-- > 0)
        if (ap[i]) return true;
    return false;
}

// rp[0 .. n) = ap * b; returns the high limb. rp may equal ap or lie below it.
limb_t mul_1(limb_t *rp, const limb_t *ap, uint64_t n, limb_t b);
// rp[0 .. n) += ap * b; returns the high limb. rp must not meet ap (except rp == ap).
limb_t addmul_1(limb_t *rp, const limb_t *ap, uint64_t n, limb_t b);
// rp[0 .. n) = ap >> cnt, 1 <= cnt <= 63; returns the bits shifted out, in its top cnt bits.
// rp may equal ap or lie below it (the pass runs from the bottom up).
limb_t rshift(limb_t *rp, const limb_t *ap, uint64_t n, unsigned cnt);
// -1, 0 or 1 as ap[0 .. n) <, =, > bp[0 .. n).
int cmp(const limb_t *ap, const limb_t *bp, uint64_t n);

} // namespace vesk

#endif // VESK_MPN_LIMBS_H
