// The base of libvesk: the double-limb type, the checks, and the allocation wrappers that
// every other layer uses. Internal, not installed.
#ifndef VESK_BASE_H
#define VESK_BASE_H

#include <stddef.h>
#include <stdint.h>

#include "libvesk.h"

typedef unsigned __int128 u128;

// Consistency checks that valid use never trips, always on: print the failed expression and
// where it stands with the library's name, and stop the process. VESK_ASSERTD is the same
// check for debug builds only, for the ranges inside kernels and loops that the release
// build cannot afford to test.
[[noreturn]] void vesk_check_failed_at(const char *expr, const char *file, int line);
#define VESK_CHECK(expr) ((expr) ? (void)0 : vesk_check_failed_at(#expr, __FILE__, __LINE__))
#ifdef NDEBUG
#define VESK_ASSERTD(expr) ((void)0)
#else
#define VESK_ASSERTD(expr) VESK_CHECK(expr)
#endif

// Contract checks at the entry of a public operation: an argument outside the contract stops
// the process with "libvesk: FUNC: WHAT" on standard error (printf-style), so a caller's
// mistake is named where it happened instead of surfacing as a signal deep inside.
[[noreturn]] void vesk_arg_failed(const char *func, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// The rounding mode of flags is one of RND_N .. RND_F.
void vesk_check_flags(const char *func, uint32_t flags);
// 1 <= prec <= PREC_INF.
void vesk_check_prec(const char *func, uint64_t prec);
// 2 <= radix <= 36.
void vesk_check_radix(const char *func, int radix);
// Stops for a precision outside 1 .. PREC_INF - 1, naming func: the operations without an exact
// form (quotients, roots, constants) take only finite precisions.
[[noreturn]] void vesk_finite_prec_failed(const char *func, uint64_t prec);
static inline void vesk_check_finite_prec(const char *func, uint64_t prec) {
    if (__builtin_expect(prec - 1 >= (uint64_t)PREC_INF - 1, 0)) vesk_finite_prec_failed(func, prec);
}

// vesk_check_flags and vesk_check_prec for the entry of a hot operation: one comparison each
// inline; the helpers run, report and stop only for an argument outside the contract.
static inline void vesk_check_prec_flags(const char *func, uint64_t prec, uint32_t flags) {
    if (__builtin_expect((flags & RND_MASK) > RND_F, 0)) {
        vesk_check_flags(func, flags);
        vesk_check_failed_at("vesk_check_flags stops for this mode", __FILE__, __LINE__);
    }
    if (__builtin_expect(prec - 1 >= (uint64_t)PREC_INF, 0)) {
        vesk_check_prec(func, prec);
        vesk_check_failed_at("vesk_check_prec stops for this precision", __FILE__, __LINE__);
    }
}


// ---- Allocation (all through the replaceable allocator of libvesk.h) ----------------------
// vesk_realloc never returns null for size > 0: a failure goes to the out-of-memory handler.
void *vesk_realloc(void *block, uint64_t size);
void vesk_dealloc(void *block);
// The raw allocator: null on failure (for byte buffers and vesk_try_alloc_aligned).
void *vesk_try_realloc(void *block, uint64_t size);
// Report a failed request of size bytes to the out-of-memory handler; does not return.
[[noreturn]] void vesk_out_of_memory(uint64_t size);
// vesk_try_alloc_aligned that goes to the out-of-memory handler instead of returning null.
void *vesk_alloc_aligned(uint64_t size);

// realloc(block, size) through the library's allocator (size 0 frees); the opaque pointer is
// ignored. Returns NULL on failure without calling the out-of-memory handler.
void *vesk_default_realloc(void *opaque, void *block, uint64_t size);
// A block of at least size bytes at a multiple of 64, or NULL when the allocator fails.
void *vesk_try_alloc_aligned(uint64_t size);
// Release a block of vesk_try_alloc_aligned (NULL is ignored).
void vesk_free_aligned(void *block);
// Whether the standard allocator keeps freed blocks of a megabyte or more for reuse (on by
// default); either way it first frees what it kept and starts counting the peak afresh. Set
// while no other thread allocates. For kalvex's memory settings, exported as chud_pi is.
__attribute__((visibility("default"))) void vesk_keep_large_blocks(int on);
// Asks the kernel to back the whole pages inside [block, block + bytes) with huge pages (fewer
// faults on first touch, fewer TLB misses for strided passes); a refusal changes nothing.
// Exported for kalvex's threaded arrays.
__attribute__((visibility("default"))) void vesk_advise_huge_pages(void *block, uint64_t bytes);
// While large blocks are kept: whether bytes more of them would stay within the most that was
// in use at once, beside what earlier grants still hold; if so they are granted until given
// back. Never granted otherwise.
int vesk_take_large_room(uint64_t bytes);
void vesk_give_large_room(uint64_t bytes);

static inline int limb_clz(limb_t x) { return __builtin_clzll(x); } // x != 0
static inline int limb_ctz(limb_t x) { return __builtin_ctzll(x); } // x != 0

#endif // VESK_BASE_H
