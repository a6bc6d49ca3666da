// pi by the library's series at the plan's precisions (the working precision for every step but
// the last, the final one for the final product), then its text. The library reports its steps
// through a progress callback, which passes them on to the observer. The library runs in the
// plan's threads, which kalvex_run has set.
#include "pi.h"

#include <malloc.h>

#include "base/base.h"
#include "const/pi_series.h"

using namespace vesk;

// Each thread allocates from a malloc arena of its own, and by default an arena keeps what was
// freed in it, up to 64 MiB: in the series, the threads' arenas would together hold far more
// than the series ever uses at once. Fixed thresholds (which also stop glibc from moving them)
// send every array of a megabyte or more to mmap, returned when freed, and make an arena give
// back a free top beyond 4 MiB; with the thresholds at 16 and 8 MiB, the arrays of the mid
// levels' products, which run in many threads at once, still piled up free in the arenas, and
// 8 threads peaked at 1.6 times the memory of one. Fresh mappings cost page faults and,
// unmapped, TLB flushes on every thread's core, so libvesk keeps the freed arrays for reuse
// meanwhile, within the most that was in use at once; an arena trimmed at a megabyte already
// faulted in again a third more pages than at 4 MiB. When the series ends, what the arenas and
// libvesk hold free goes back to the system, and the steps after it allocate as one thread does
// (the series' settings kept to the end gave them no gain and more system time).
//
// In one thread, glibc's own thresholds send every array beyond 32 MiB to a fresh mapping, and
// a long run faults in three times its peak that way (10^8 digits: 440,000 faults, 2.3 s of
// system time). One heap that keeps its arrays reuses them without a fault (35,000 and 0.7 s,
// the run 5 % faster), for a peak a seventh higher at 10^8 digits and a little lower at 10^7.
// Only arrays beyond a gigabyte, which no heap would hold on to, are mapped apart. libvesk's
// own keeping of freed arrays is off then: blocks held apart from the heap cannot serve its
// other requests (10^7 digits peaked at 99 MB with it instead of 73).
// Beyond four arenas each further one only holds more free space (10^7 digits in 8 threads:
// 86-94 MB instead of 106-108, in 15 threads 99 instead of 131-136, at the same speed); with one
// or two the threads wait on their locks.
static const int SERIES_ARENA_MAX = 4;
static const size_t ONE_HEAP_MMAP_THRESHOLD = (size_t)1 << 30;
static const size_t ONE_HEAP_TRIM_THRESHOLD = (size_t)256 << 20;

static void one_heap() {
    mallopt(M_MMAP_THRESHOLD, ONE_HEAP_MMAP_THRESHOLD);
    mallopt(M_TRIM_THRESHOLD, ONE_HEAP_TRIM_THRESHOLD);
}

// In threads the arrays of the series come and go in fresh mappings, several times its peak in
// all (10^8 digits in 8 threads: 1.15 million page faults, 6 s of system time). Huge pages for
// those of one huge page or more take half the faults, and the run about 5 % less time, at
// about the same peak. The standard allocator still serves every request, kept blocks included.
static const uint64_t HUGE_PAGE_HINT_MIN_BYTES = (uint64_t)2 << 20;
static bigfloat_realloc_fn library_realloc = nullptr;

static void *realloc_in_huge_pages(void *block, uint64_t size) {
    void *now = library_realloc(block, size);
    if (now && size >= HUGE_PAGE_HINT_MIN_BYTES) vesk_advise_huge_pages(now, size);
    return now;
}

static void series_memory_begins(int threads) {
    if (threads == 1) {
        one_heap();
        vesk_keep_large_blocks(0);
        return;
    }
    if (!library_realloc) library_realloc = bigfloat_set_allocator(realloc_in_huge_pages);
    mallopt(M_ARENA_MAX, SERIES_ARENA_MAX);
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 4 << 20);
    vesk_keep_large_blocks(1);
}

static void series_memory_ends(int threads) {
    if (threads == 1) return;
    vesk_keep_large_blocks(0);
    malloc_trim(0);
    one_heap();
}

// What the library's progress callback carries.
struct progress_context {
    pi_observer *observer;
    int threads;
};

static pi_step observer_step(pi_series_step step) {
    switch (step) {
    case PI_STEP_SERIES: return pi_step::series;
    case PI_STEP_DIVISION: return pi_step::division;
    case PI_STEP_SQUARE_ROOT: return pi_step::square_root;
    case PI_STEP_FINAL_PRODUCT: break;
    }
    return pi_step::final_product;
}

static void forward_step(void *context, pi_series_step step) {
    const progress_context *c = static_cast<const progress_context *>(context);
    if (step == PI_STEP_DIVISION) series_memory_ends(c->threads);
    c->observer->step_begins(observer_step(step));
}
static void forward_series_begins(void *context, int64_t total_work) {
    static_cast<const progress_context *>(context)->observer->series_begins(total_work);
}
static void forward_node_done(void *context, int64_t node_terms) {
    static_cast<const progress_context *>(context)->observer->series_node_done(node_terms);
}

pi_text compute_pi(const plan_t &plan, int radix, pi_observer &observer) {
    progress_context context = {&observer, plan.threads};
    const pi_series_progress progress = {&context, forward_step, forward_series_begins,
                                         forward_node_done};
    bigfloat_t pi;
    bigfloat_init(&pi);
    series_memory_begins(plan.threads);
    chud_pi(&pi, plan.series_terms, plan.working_bits, plan.final_bits, &progress);

    char *text = nullptr;
    uint64_t length;
    if (radix == 10) {
        observer.step_begins(pi_step::decimal_text);
        length = bigfloat_to_text(&text, &pi, 10, plan.decimal_digits);
    } else {
        observer.step_begins(pi_step::hexadecimal_text);
        length = bigfloat_to_text(&text, &pi, 16, plan.hex_digits);
    }
    observer.steps_end();
    bigfloat_free(&pi);
    return pi_text(text, length);
}
