// Memory of the library: every limb array, NTT buffer and text goes through one replaceable
// realloc-style allocator. A request that the allocator cannot meet goes to the out-of-memory
// handler, which by default reports the size on standard error and exits with status 1, so
// that no caller ever sees a half-built number. Also the consistency-check stop.
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "vesk_internal.h"

static void *plain_realloc(void *block, uint64_t size) {
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    return std::realloc(block, (size_t)size);
}

// ---- Large blocks kept for reuse --------------------------------------------------------------
// A long product's work space is mapped afresh by glibc (blocks beyond 32 MiB always are), and a
// fresh mapping costs a page fault and the clearing of every page it touches, and, when
// unmapped, a TLB flush on every core the process runs on: a program that multiplies 10^7-limb
// numbers over and over spends a fifth of each product so. The standard allocator therefore
// keeps freed blocks of a megabyte or more, process-wide, and hands them out again to requests
// they fit closely. What it keeps and what is in use never exceed together the most that was in
// use in large blocks at once since keeping began: a request that no kept block fits first
// drops the oldest as far as that needs, so keeping never raises the peak. bigfloat_free_cache
// gives the kept blocks back. A replaced allocator gets every request straight.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#define VESK_KEEP_LARGE_BLOCKS 1
#endif

#ifdef VESK_KEEP_LARGE_BLOCKS
static const uint64_t LARGE_BLOCK_BYTES = (uint64_t)1 << 20;
static const int KEPT_SLOTS = 32;

namespace {
struct kept_block {
    void *block;
    uint64_t bytes; // usable bytes
};
} // namespace

static std::atomic<bool> keeping{true};
static pthread_mutex_t kept_lock = PTHREAD_MUTEX_INITIALIZER;
static kept_block kept[KEPT_SLOTS]; // oldest first
static int kept_count = 0;
static uint64_t kept_bytes = 0;
static uint64_t large_in_use = 0;    // usable bytes of the large blocks handed out
static uint64_t large_high_mark = 0; // the most of those at once since keeping began

static void lock_kept() { VESK_CHECK(pthread_mutex_lock(&kept_lock) == 0); }
static void unlock_kept() { VESK_CHECK(pthread_mutex_unlock(&kept_lock) == 0); }

// The functions below hold the kept_lock.
static void *unkeep(int i) {
    void *block = kept[i].block;
    kept_bytes -= kept[i].bytes;
    for (int j = i + 1; j < kept_count; j++) kept[j - 1] = kept[j];
    kept_count--;
    return block;
}

static void count_in_use(void *block) {
    if (!block) return;
    large_in_use += malloc_usable_size(block);
    if (large_in_use > large_high_mark) large_high_mark = large_in_use;
}

// The smallest kept block of at least size bytes and at most an eighth more; -1 if none.
static int closest_fit(uint64_t size) {
    int best = -1;
    for (int i = 0; i < kept_count; i++)
        if (kept[i].bytes >= size && kept[i].bytes - size <= size / 8 &&
            (best < 0 || kept[i].bytes < kept[best].bytes))
            best = i;
    return best;
}

static void *take_large(uint64_t size) {
    const int fit = closest_fit(size);
    if (fit >= 0) {
        void *block = unkeep(fit);
        count_in_use(block);
        return block;
    }
    while (kept_count > 0 && large_in_use + kept_bytes + size > large_high_mark)
        std::free(unkeep(0));
    void *block = std::malloc((size_t)size);
    count_in_use(block);
    return block;
}

// A block from before keeping began is not counted in large_in_use.
static void count_out_of_use(uint64_t bytes) {
    large_in_use -= bytes < large_in_use ? bytes : large_in_use;
}

static void give_back_large(void *block, uint64_t bytes) {
    count_out_of_use(bytes);
    if (kept_count == KEPT_SLOTS) std::free(unkeep(0));
    kept[kept_count++] = {block, bytes};
    kept_bytes += bytes;
}

static void *standard_realloc(void *block, uint64_t size) {
    if (!keeping.load(std::memory_order_relaxed)) return plain_realloc(block, size);
    const uint64_t old_bytes = block ? malloc_usable_size(block) : 0;
    if (old_bytes < LARGE_BLOCK_BYTES && size < LARGE_BLOCK_BYTES)
        return plain_realloc(block, size);
    lock_kept();
    void *result = nullptr;
    if (size == 0) {
        give_back_large(block, old_bytes);
    } else if (!block) {
        result = take_large(size);
    } else {
        if (old_bytes >= LARGE_BLOCK_BYTES) count_out_of_use(old_bytes);
        result = std::realloc(block, (size_t)size);
        void *now = result ? result : block;
        if (malloc_usable_size(now) >= LARGE_BLOCK_BYTES) count_in_use(now);
    }
    unlock_kept();
    return result;
}

static uint64_t large_room_taken = 0; // what vesk_take_large_room granted and was not given back

int vesk_take_large_room(uint64_t bytes) {
    if (!keeping.load(std::memory_order_relaxed)) return 0;
    lock_kept();
    const bool room = large_in_use + large_room_taken + bytes <= large_high_mark;
    if (room) large_room_taken += bytes;
    unlock_kept();
    return room;
}

void vesk_give_large_room(uint64_t bytes) {
    if (bytes == 0) return;
    lock_kept();
    large_room_taken -= bytes < large_room_taken ? bytes : large_room_taken;
    unlock_kept();
}

static void drop_kept_blocks() {
    lock_kept();
    while (kept_count > 0) std::free(unkeep(0));
    unlock_kept();
}

void vesk_keep_large_blocks(int on) {
    drop_kept_blocks();
    lock_kept();
    large_in_use = 0;
    large_high_mark = 0;
    large_room_taken = 0;
    keeping.store(on != 0, std::memory_order_relaxed);
    unlock_kept();
}
#else
int vesk_take_large_room(uint64_t) { return 0; }
void vesk_give_large_room(uint64_t) {}

static void drop_kept_blocks() {}

static void *standard_realloc(void *block, uint64_t size) { return plain_realloc(block, size); }

void vesk_keep_large_blocks(int) {}
#endif

static void default_oom(uint64_t size) {
    std::fprintf(stderr,
                 "libvesk: out of memory: an allocation of %llu bytes (%.1f MiB) failed\n",
                 (unsigned long long)size, (double)size / 1048576.0);
    std::exit(1);
}

static bigfloat_realloc_fn current_realloc = standard_realloc;
static bigfloat_oom_fn current_oom = default_oom;

bigfloat_realloc_fn bigfloat_set_allocator(bigfloat_realloc_fn fn) {
    bigfloat_realloc_fn old = current_realloc;
    drop_kept_blocks(); // blocks of this allocator, which another may not free
    current_realloc = fn ? fn : standard_realloc;
    return old;
}

void bigfloat_free_cache(void) { drop_kept_blocks(); }

bigfloat_oom_fn bigfloat_set_oom_handler(bigfloat_oom_fn fn) {
    bigfloat_oom_fn old = current_oom;
    current_oom = fn ? fn : default_oom;
    return old;
}

void vesk_out_of_memory(uint64_t size) {
    current_oom(size);
    std::abort(); // a handler that returns leaves nothing sound to continue with
}

void *vesk_try_realloc(void *block, uint64_t size) { return current_realloc(block, size); }

void vesk_advise_huge_pages(void *block, uint64_t bytes) {
#ifdef MADV_HUGEPAGE
    const uintptr_t page = 4096, start = ((uintptr_t)block + page - 1) & ~(page - 1);
    const uintptr_t end = ((uintptr_t)block + bytes) & ~(page - 1);
    if (end > start) madvise((void *)start, end - start, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

void *vesk_realloc(void *block, uint64_t size) {
    if (size == 0) {
        current_realloc(block, 0);
        return nullptr;
    }
    void *p = current_realloc(block, size);
    if (!p) vesk_out_of_memory(size);
    return p;
}

void vesk_dealloc(void *block) {
    if (block) current_realloc(block, 0);
}

void bigfloat_release(void *block) { vesk_dealloc(block); }

void *vesk_default_realloc(void *, void *block, uint64_t size) {
    return vesk_try_realloc(block, size);
}

// The block starts at the first multiple of 64 at least 8 bytes past the allocator's pointer,
// which is kept in the 8 bytes just before the block.
void *vesk_try_alloc_aligned(uint64_t size) {
    if (size > UINT64_MAX - 71) return nullptr;
    char *raw = (char *)vesk_try_realloc(nullptr, size + 71);
    if (!raw) return nullptr;
    uintptr_t start = ((uintptr_t)raw + 71) & ~(uintptr_t)63;
    ((void **)start)[-1] = raw;
    return (void *)start;
}

void vesk_free_aligned(void *block) {
    if (block) vesk_try_realloc(((void **)block)[-1], 0);
}

void *vesk_alloc_aligned(uint64_t size) {
    void *p = vesk_try_alloc_aligned(size);
    if (!p) vesk_out_of_memory(size + 71);
    return p;
}

void vesk_check_failed_at(const char *expr, const char *file, int line) {
    std::fprintf(stderr, "libvesk: consistency check failed: %s (%s:%d)\n", expr, file, line);
    std::fflush(stderr);
    std::abort();
}

void vesk_arg_failed(const char *func, const char *format, ...) {
    std::fprintf(stderr, "libvesk: %s: ", func);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

void vesk_check_flags(const char *func, uint32_t flags) {
    if ((flags & RND_MASK) > RND_F)
        vesk_arg_failed(func, "invalid rounding mode %u (flags 0x%x)", flags & RND_MASK, flags);
}

void vesk_check_prec(const char *func, uint64_t prec) {
    if (prec == 0 || prec > (uint64_t)PREC_INF)
        vesk_arg_failed(func, "precision %llu is outside 1..PREC_INF", (unsigned long long)prec);
}

void vesk_finite_prec_failed(const char *func, uint64_t prec) {
    vesk_check_prec(func, prec); // stops for 0 and above PREC_INF
    vesk_arg_failed(func, "precision PREC_INF is not finite");
}

void vesk_check_radix(const char *func, int radix) {
    if (radix < 2 || radix > 36) vesk_arg_failed(func, "radix %d is outside 2..36", radix);
}
