// The schoolbook product and square in rows: row j adds a * b[j] into the result at limb j.
// One template forms them from row routines, either the mulx rows below, whose two carry chains
// (adcx through the result, adox through the high halves of the products) never wait for each
// other, or the portable rows of limbs.cpp. What bounds the mulx rows is the multiplier itself;
// products whose longer operand is short unroll their rows, which saves the per-row dispatch
// and loop control that a short row pays for.
#include <cpuid.h>
#include <x86intrin.h>

#include <array>
#include <utility>

#include "mpn/basecase.h"
#include "mpn/limbs.h"

namespace vesk {

namespace {

// A row walks the operand in blocks of eight limbs, entering the first block at the step that
// leaves whole blocks after it. Loop control uses lea and jrcxz only: both carry chains stay
// live in CF and OF across the whole row (test clears both before the first step). The high
// half of each product waits in hi, t0 or t1 for the next step; all three start at zero, so
// whichever the entry step reads adds nothing.
#define VESK_MUL_STEP(off, src_hi, dst_hi)                                                     \
    "mulx " off "(%[ap]), %[lo], %[" dst_hi "]\n\t"                                           \
    "adox %[" src_hi "], %[lo]\n\t"                                                            \
    "mov %[lo], " off "(%[rp])\n\t"
#define VESK_ADDMUL_STEP(off, src_hi, dst_hi)                                                  \
    "mulx " off "(%[ap]), %[lo], %[" dst_hi "]\n\t"                                           \
    "adox %[" src_hi "], %[lo]\n\t"                                                            \
    "adcx " off "(%[rp]), %[lo]\n\t"                                                           \
    "mov %[lo], " off "(%[rp])\n\t"

// The entry for m = n mod 8: step 0 when m = 0, else step 8 - m with the pointers moved back
// by 8 - m limbs. DISPATCH(step, back) goes there; the tests leave CF = OF = 0.
#define VESK_ROW_DISPATCH(DISPATCH)                                                            \
    "test $4, %[n]\n\t"                                                                        \
    "jnz 34f\n\t"                                                                              \
    "test $2, %[n]\n\t"                                                                        \
    "jnz 32f\n\t"                                                                              \
    "test $1, %[n]\n\t"                                                                        \
    "jz 31f\n\t" DISPATCH("27", "56")                                                          \
    "31:\n\t" DISPATCH("20", "0")                                                              \
    "32:\n\t"                                                                                  \
    "test $1, %[n]\n\t"                                                                        \
    "jnz 33f\n\t" DISPATCH("26", "48")                                                         \
    "33:\n\t" DISPATCH("25", "40")                                                             \
    "34:\n\t"                                                                                  \
    "test $2, %[n]\n\t"                                                                        \
    "jnz 36f\n\t"                                                                              \
    "test $1, %[n]\n\t"                                                                        \
    "jnz 35f\n\t" DISPATCH("24", "32")                                                         \
    "35:\n\t" DISPATCH("23", "24")                                                             \
    "36:\n\t"                                                                                  \
    "test $1, %[n]\n\t"                                                                        \
    "jnz 37f\n\t" DISPATCH("22", "16")                                                         \
    "37:\n\t" DISPATCH("21", "8")

#define VESK_ROW_ENTER(step, back)                                                             \
    "lea -" back "(%[ap]), %[ap]\n\t"                                                          \
    "lea -" back "(%[rp]), %[rp]\n\t"                                                          \
    "jmp " step "f\n\t"

// The eight steps and the loop over the blocks; rcx counts the blocks left.
#define VESK_ROW_BLOCKS(STEP)                                                                  \
    "20:\n\t" STEP("0", "hi", "t0")                                                            \
    "21:\n\t" STEP("8", "t0", "t1")                                                            \
    "22:\n\t" STEP("16", "t1", "t0")                                                           \
    "23:\n\t" STEP("24", "t0", "t1")                                                           \
    "24:\n\t" STEP("32", "t1", "t0")                                                           \
    "25:\n\t" STEP("40", "t0", "t1")                                                           \
    "26:\n\t" STEP("48", "t1", "t0")                                                           \
    "27:\n\t" STEP("56", "t0", "hi")                                                           \
    "lea 64(%[ap]), %[ap]\n\t"                                                                 \
    "lea 64(%[rp]), %[rp]\n\t"                                                                 \
    "lea -1(%%rcx), %%rcx\n\t"                                                                 \
    "jrcxz 28f\n\t"                                                                            \
    "jmp 20b\n\t"                                                                              \
    "28:\n\t"

#define VESK_ROW(STEP, finish)                                                                 \
    "xor %k[hi], %k[hi]\n\t"                                                                   \
    "xor %k[t0], %k[t0]\n\t"                                                                   \
    "xor %k[t1], %k[t1]\n\t" VESK_ROW_DISPATCH(VESK_ROW_ENTER) VESK_ROW_BLOCKS(STEP)           \
    "mov $0, %k[lo]\n\t" finish

// rp[0 .. n) = ap * b, returning the high limb. rp must not meet ap.
inline limb_t mul_1_adx(limb_t *rp, const limb_t *ap, uint64_t n, limb_t b) {
    uint64_t blocks = (n + 7) / 8;
    limb_t hi, lo, t0, t1;
    __asm__ volatile(VESK_ROW(VESK_MUL_STEP, "adox %[lo], %[hi]\n\t")
                     : [ap] "+r"(ap), [rp] "+r"(rp), "+c"(blocks), [hi] "=&r"(hi),
                       [lo] "=&r"(lo), [t0] "=&r"(t0), [t1] "=&r"(t1)
                     : "d"(b), [n] "r"(n)
                     : "cc", "memory");
    return hi;
}

// Rows j = 0 .. rows - 1 of a product: rp[j .. j + n) += ap * bp[j], rp[j + n] = the high
// limb, for rows >= 1 and rp not meeting ap or bp. One entry is chosen for all rows (n is the
// same), and each row jumps to it.
inline void addmul_rows_adx(limb_t *rp, const limb_t *ap, uint64_t n, const limb_t *bp,
                            uint64_t rows) {
    // The entry step reads from back limbs below each row's start (addresses only, in
    // integers: nothing below the arrays is read).
    const uint64_t back = (8 - (n & 7)) & 7;
    const uintptr_t ap_entry = (uintptr_t)ap - 8 * back;
    const limb_t *const bp_end = bp + rows;
    const uint64_t blocks = (n + 7) / 8;
    uintptr_t row = (uintptr_t)rp - 8 * back;
    uintptr_t entry = 0;
    limb_t *r;
    const limb_t *a;
    limb_t hi, lo, t0, t1;
#define VESK_ROW_PICK(step, back) "lea " step "f(%%rip), %[lo]\n\tjmp 19f\n\t"
    __asm__ volatile(VESK_ROW_DISPATCH(VESK_ROW_PICK)
                     "19:\n\t"
                     "mov %[lo], %[entry]\n\t"
                     "40:\n\t"
                     "mov (%[bp]), %%rdx\n\t"
                     "mov %[ap_entry], %[ap]\n\t"
                     "mov %[row], %[rp]\n\t"
                     "mov %[blocks], %%rcx\n\t"
                     "xor %k[hi], %k[hi]\n\t" // CF = OF = 0
                     "xor %k[t0], %k[t0]\n\t"
                     "xor %k[t1], %k[t1]\n\t"
                     "jmp *%[entry]\n\t" VESK_ROW_BLOCKS(VESK_ADDMUL_STEP)
                     "mov $0, %k[lo]\n\t"
                     "adox %[lo], %[hi]\n\t"
                     "adcx %[lo], %[hi]\n\t"
                     "mov %[hi], (%[rp])\n\t"
                     "lea 8(%[row]), %[row]\n\t"
                     "lea 8(%[bp]), %[bp]\n\t"
                     "cmp %[bp_end], %[bp]\n\t"
                     "jne 40b\n\t"
                     : [row] "+r"(row), [bp] "+r"(bp), [entry] "+m"(entry), [ap] "=&r"(a),
                       [rp] "=&r"(r), [hi] "=&r"(hi), [lo] "=&r"(lo), [t0] "=&r"(t0),
                       [t1] "=&r"(t1)
                     : [n] "r"(n), [ap_entry] "m"(ap_entry), [blocks] "m"(blocks),
                       [bp_end] "m"(bp_end)
                     : "rcx", "rdx", "cc", "memory");
#undef VESK_ROW_PICK
}

// Rows i = 1 .. n - 2 of a square's triangle: rp[2i + 1 .. n + i) += a[i + 1 .. n) * a[i],
// rp[n + i] = the high limb, for n >= 3. Each row is one limb shorter than the one before, so
// its entry step moves on by one: the eight entries sit in a table, and the row picks its own
// with the pointers moved back by as many limbs.
inline void addmul_triangle_adx(limb_t *rp, const limb_t *ap, uint64_t n) {
    const limb_t *src = ap + 2; // row i reads a[i + 1 ..) and multiplies by src[-1] = a[i]
    limb_t *dest = rp + 3;
    uint64_t len = n - 2;
    uintptr_t entries[8];
    limb_t *r;
    const limb_t *a;
    limb_t hi, lo, t0, t1;
#define VESK_ENTRY(k) "lea 2" #k "f(%%rip), %[lo]\n\tmov %[lo], 8*" #k "(%[hi])\n\t"
    __asm__ volatile("lea %[entries], %[hi]\n\t" VESK_ENTRY(0) VESK_ENTRY(1) VESK_ENTRY(2)
                         VESK_ENTRY(3) VESK_ENTRY(4) VESK_ENTRY(5) VESK_ENTRY(6) VESK_ENTRY(7)
                     "40:\n\t"
                     "mov %[len], %%rcx\n\t"
                     "neg %%rcx\n\t"
                     "and $7, %%ecx\n\t" // the limbs the entry step sits back by
                     "lea %[entries], %[hi]\n\t"
                     "mov (%[hi], %%rcx, 8), %[lo]\n\t"
                     "shl $3, %%rcx\n\t"
                     "mov %[src], %[ap]\n\t"
                     "sub %%rcx, %[ap]\n\t"
                     "mov %[dest], %[rp]\n\t"
                     "sub %%rcx, %[rp]\n\t"
                     "lea 7(%[len]), %%rcx\n\t"
                     "shr $3, %%rcx\n\t"
                     "mov -8(%[src]), %%rdx\n\t"
                     "xor %k[hi], %k[hi]\n\t" // CF = OF = 0
                     "xor %k[t0], %k[t0]\n\t"
                     "xor %k[t1], %k[t1]\n\t"
                     "jmp *%[lo]\n\t" VESK_ROW_BLOCKS(VESK_ADDMUL_STEP)
                     "mov $0, %k[lo]\n\t"
                     "adox %[lo], %[hi]\n\t"
                     "adcx %[lo], %[hi]\n\t"
                     "mov %[hi], (%[rp])\n\t"
                     "lea 8(%[src]), %[src]\n\t"
                     "lea 16(%[dest]), %[dest]\n\t"
                     "dec %[len]\n\t"
                     "jnz 40b\n\t"
                     : [src] "+r"(src), [dest] "+r"(dest), [len] "+r"(len),
                       [entries] "=m"(entries), [ap] "=&r"(a), [rp] "=&r"(r), [hi] "=&r"(hi),
                       [lo] "=&r"(lo), [t0] "=&r"(t0), [t1] "=&r"(t1)
                     :
                     : "rcx", "rdx", "cc", "memory");
#undef VESK_ENTRY
}

// rp[0 .. 2n) = 2 rp + the squares a[i]^2 at limbs 2i: the doubling runs on adcx (each limb
// added to itself), the squares on adox, so neither chain waits for the other.
inline void double_and_add_diagonal_adx(limb_t *rp, const limb_t *ap, uint64_t n) {
    uint64_t count = n;
    limb_t lo, hi, t;
    __asm__ volatile("xor %k[t], %k[t]\n\t" // CF = OF = 0
                     "1:\n\t"
                     "jrcxz 2f\n\t"
                     "mov (%[ap]), %%rdx\n\t"
                     "mulx %%rdx, %[lo], %[hi]\n\t"
                     "mov (%[rp]), %[t]\n\t"
                     "adcx %[t], %[t]\n\t"
                     "adox %[lo], %[t]\n\t"
                     "mov %[t], (%[rp])\n\t"
                     "mov 8(%[rp]), %[t]\n\t"
                     "adcx %[t], %[t]\n\t"
                     "adox %[hi], %[t]\n\t"
                     "mov %[t], 8(%[rp])\n\t"
                     "lea 8(%[ap]), %[ap]\n\t"
                     "lea 16(%[rp]), %[rp]\n\t"
                     "lea -1(%%rcx), %%rcx\n\t"
                     "jmp 1b\n\t"
                     "2:\n\t"
                     : [rp] "+r"(rp), [ap] "+r"(ap), "+c"(count), [lo] "=&r"(lo), [hi] "=&r"(hi),
                       [t] "=&r"(t)
                     :
                     : "rdx", "cc", "memory");
}

// A product whose longer operand has a fixed length: every row unrolled, so no entry dispatch
// and no block loop; what is left per row is the multiplier's load and the row's top limb. Two
// steps per repetition swap the high halves between hi and t0; an odd length ends on one more
// step. vesk_k is the assembler's own counter of the byte offset within the row.
#define VESK_FIXED_STEP(off, src_hi, dst_hi, ADD)                                               \
    "mulx " off "(%[ap]), %[lo], %[" dst_hi "]\n\t"                                           \
    "adox %[" src_hi "], %[lo]\n\t" ADD(off) "mov %[lo], " off "(%[rp])\n\t"
#define VESK_FIXED_NO_ADD(off) ""
#define VESK_FIXED_ADD(off) "adcx " off "(%[rp]), %[lo]\n\t"
#define VESK_FIXED_ROW(ADD)                                                                    \
    "mov (%[bp]), %%rdx\n\t"                                                                   \
    "xor %k[hi], %k[hi]\n\t" /* CF = OF = 0 */                                                 \
    ".set vesk_k, 0\n\t"                                                                       \
    ".rept %c[pairs]\n\t" VESK_FIXED_STEP("vesk_k", "hi", "t0", ADD)                           \
        VESK_FIXED_STEP("vesk_k+8", "t0", "hi", ADD) ".set vesk_k, vesk_k+16\n\t"              \
    ".endr\n\t"                                                                                \
    ".if %c[odd]\n\t" VESK_FIXED_STEP("vesk_k", "hi", "t0", ADD) "mov %[t0], %[hi]\n\t"        \
    ".endif\n\t"                                                                               \
    "mov $0, %k[lo]\n\t"                                                                       \
    "adox %[lo], %[hi]\n\t"

// rp[0 .. N + bn) = a * b for an N-limb a and 1 <= bn <= N; rp must not meet ap or bp.
template <int N>
void mul_fixed_adx(limb_t *rp, const limb_t *ap, const limb_t *bp, uint64_t bn) {
    uint64_t rows = bn - 1;
    limb_t lo, hi, t0;
    __asm__ volatile(VESK_FIXED_ROW(VESK_FIXED_NO_ADD) "mov %[hi], %c[top](%[rp])\n\t"
                     "test %[rows], %[rows]\n\t"
                     "jz 2f\n\t"
                     "1:\n\t"
                     "lea 8(%[rp]), %[rp]\n\t"
                     "lea 8(%[bp]), %[bp]\n\t" VESK_FIXED_ROW(VESK_FIXED_ADD)
                     "adcx %[lo], %[hi]\n\t"
                     "mov %[hi], %c[top](%[rp])\n\t"
                     "dec %[rows]\n\t"
                     "jnz 1b\n\t"
                     "2:\n\t"
                     : [rp] "+r"(rp), [bp] "+r"(bp), [rows] "+r"(rows), [lo] "=&r"(lo),
                       [hi] "=&r"(hi), [t0] "=&r"(t0)
                     : [ap] "r"(ap), [pairs] "i"(N / 2), [odd] "i"(N & 1), [top] "i"(8 * N)
                     : "rdx", "cc", "memory");
}

#undef VESK_FIXED_ROW
#undef VESK_FIXED_ADD
#undef VESK_FIXED_NO_ADD
#undef VESK_FIXED_STEP

using fixed_product_fn = void (*)(limb_t *, const limb_t *, const limb_t *, uint64_t);

template <int... N>
constexpr auto fixed_products_for(std::integer_sequence<int, N...>) {
    return std::array<fixed_product_fn, sizeof...(N)>{mul_fixed_adx<N + 1>...};
}

// fixed_products[an - 1] takes the products whose longer operand has an limbs.
constexpr auto fixed_products =
    fixed_products_for(std::make_integer_sequence<int, FIXED_PRODUCT_MAX_LIMBS>{});

// Below this length the unrolled product of a by itself beats the square's rows, whose
// triangle pays a row's overhead for every two products.
constexpr uint64_t FIXED_SQR_MAX_LIMBS = 11;

#undef VESK_ROW
#undef VESK_ROW_BLOCKS
#undef VESK_ROW_ENTER
#undef VESK_ROW_DISPATCH
#undef VESK_ADDMUL_STEP
#undef VESK_MUL_STEP

// rp[0 .. 2n) = 2 rp + the squares a[i]^2 at limbs 2i, where rp holds the products below the
// diagonal (rp[0] and rp[2n - 1] zero). The sum is a^2 < B^2n, so nothing leaves the top.
void double_and_add_diagonal_c(limb_t *rp, const limb_t *ap, uint64_t n) {
    limb_t shift_in = 0;
    unsigned char carry = 0;
    for (uint64_t i = 0; i < n; i++) {
        const limb_t t0 = rp[2 * i], t1 = rp[2 * i + 1];
        const u128 sq = (u128)ap[i] * ap[i];
        unsigned long long lo, hi;
        carry = _addcarry_u64(carry, (t0 << 1) | shift_in, (limb_t)sq, &lo);
        carry = _addcarry_u64(carry, (t1 << 1) | (t0 >> 63), (limb_t)(sq >> 64), &hi);
        shift_in = t1 >> 63;
        rp[2 * i] = lo;
        rp[2 * i + 1] = hi;
    }
}

struct adx_rows {
    static limb_t mul_1(limb_t *rp, const limb_t *ap, uint64_t n, limb_t b) {
        return mul_1_adx(rp, ap, n, b);
    }
    static void addmul_rows(limb_t *rp, const limb_t *ap, uint64_t n, const limb_t *bp,
                            uint64_t rows) {
        addmul_rows_adx(rp, ap, n, bp, rows);
    }
    static void addmul_triangle(limb_t *rp, const limb_t *ap, uint64_t n) {
        addmul_triangle_adx(rp, ap, n);
    }
    static void double_and_add_diagonal(limb_t *rp, const limb_t *ap, uint64_t n) {
        double_and_add_diagonal_adx(rp, ap, n);
    }
};

struct portable_rows {
    static limb_t mul_1(limb_t *rp, const limb_t *ap, uint64_t n, limb_t b) {
        return vesk::mul_1(rp, ap, n, b);
    }
    static void addmul_rows(limb_t *rp, const limb_t *ap, uint64_t n, const limb_t *bp,
                            uint64_t rows) {
        for (uint64_t j = 0; j < rows; j++) rp[j + n] = vesk::addmul_1(rp + j, ap, n, bp[j]);
    }
    static void addmul_triangle(limb_t *rp, const limb_t *ap, uint64_t n) {
        for (uint64_t i = 1; i + 1 < n; i++)
            rp[n + i] = vesk::addmul_1(rp + 2 * i + 1, ap + i + 1, n - i - 1, ap[i]);
    }
    static void double_and_add_diagonal(limb_t *rp, const limb_t *ap, uint64_t n) {
        double_and_add_diagonal_c(rp, ap, n);
    }
};

template <typename Rows>
void mul_rows(limb_t *rp, const limb_t *ap, uint64_t an, const limb_t *bp, uint64_t bn) {
    rp[an] = Rows::mul_1(rp, ap, an, bp[0]);
    if (bn > 1) Rows::addmul_rows(rp + 1, ap, an, bp + 1, bn - 1);
}

template <typename Rows> void sqr_rows(limb_t *rp, const limb_t *ap, uint64_t n) {
    rp[0] = 0;
    rp[2 * n - 1] = 0;
    if (n > 1) {
        // Row i adds a[i] * a[i+1 .. n) at limb 2i + 1; its high limb lands at n + i.
        rp[n] = Rows::mul_1(rp + 1, ap + 1, n - 1, ap[0]);
        if (n > 2) Rows::addmul_triangle(rp, ap, n);
    }
    Rows::double_and_add_diagonal(rp, ap, n);
}

} // namespace

// -1 until the first call asks the processor. Threads that race there store the same answer;
// no guarded static, so that C programs link the library without the C++ runtime.
static int adx_state = -1;

bool basecase_has_adx() {
    int state = __atomic_load_n(&adx_state, __ATOMIC_RELAXED);
    if (state < 0) {
        // Leaf 7, EBX: bit 8 is BMI2 (mulx), bit 19 is ADX (adcx, adox).
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        const unsigned both = (1u << 8) | (1u << 19);
        state = __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & both) == both;
        __atomic_store_n(&adx_state, state, __ATOMIC_RELAXED);
    }
    return state;
}

void mul_basecase(limb_t *rp, const limb_t *ap, uint64_t an, const limb_t *bp, uint64_t bn) {
    if (!basecase_has_adx())
        mul_rows<portable_rows>(rp, ap, an, bp, bn);
    else if (an <= FIXED_PRODUCT_MAX_LIMBS)
        fixed_products[an - 1](rp, ap, bp, bn);
    else
        mul_rows<adx_rows>(rp, ap, an, bp, bn);
}

void mul_basecase_rows(limb_t *rp, const limb_t *ap, uint64_t an, const limb_t *bp,
                       uint64_t bn) {
    if (basecase_has_adx())
        mul_rows<adx_rows>(rp, ap, an, bp, bn);
    else
        mul_rows<portable_rows>(rp, ap, an, bp, bn);
}

void sqr_basecase(limb_t *rp, const limb_t *ap, uint64_t n) {
    if (basecase_has_adx() && n <= FIXED_SQR_MAX_LIMBS)
        fixed_products[n - 1](rp, ap, ap, n);
    else if (basecase_has_adx())
        sqr_rows<adx_rows>(rp, ap, n);
    else
        sqr_rows<portable_rows>(rp, ap, n);
}

void mul_basecase_portable(limb_t *rp, const limb_t *ap, uint64_t an, const limb_t *bp,
                           uint64_t bn) {
    mul_rows<portable_rows>(rp, ap, an, bp, bn);
}

void sqr_basecase_portable(limb_t *rp, const limb_t *ap, uint64_t n) {
    sqr_rows<portable_rows>(rp, ap, n);
}

} // namespace vesk
