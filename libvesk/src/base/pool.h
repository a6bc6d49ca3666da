// The library's task pool: fork-join over a fixed set of worker threads, for work that splits
// into a few independent, coarse pieces (the moduli of one product, the halves of a splitting
// tree, the blocks of a conversion). Internal, not installed.
//
// How to use it:
//     parallel_invoke(n, [&](int64_t i) { ...piece i... });
// runs the n pieces, possibly at once, and returns when every one has returned. Nothing is
// started, locked or allocated when the setting of bigfloat_set_threads is 1, or n is 1: the
// pieces then run in order in the calling thread, exactly as a plain loop would.
//
// - Pieces must be independent: each writes only what no other piece reads or writes. The
//   caller sees all their writes once parallel_invoke returns.
// - A piece may call parallel_invoke again (nesting), and any number of threads may call it at
//   once: a caller never waits for a piece that nobody has started, it runs the pieces that no
//   worker took itself, so no arrangement of calls can deadlock, even with no worker at all.
//   While others run its pieces, it runs pieces of the calls nested in them, and nothing else.
// - Which thread runs a piece is not fixed, so a result must not depend on it; the pieces of
//   one call start in index order, which a caller may use to put the longest first.
// - A piece should cost well above the handful of microseconds that a hand-over takes: a lock,
//   and a wake-up of an idle worker.
// - A piece must not return early by longjmp or an exception; the out-of-memory and
//   self-check handlers end the process, which is fine from any thread.
//
// Workers are POSIX threads started on the first call that can use them, up to the setting
// minus one (the caller is the other thread), and kept for the life of the process; they block
// the asynchronous signals, so that a program's handlers and masks see only its own threads.
// POSIX threads rather than std::thread, so that a C program links libvesk.a with the C
// library alone.
#ifndef VESK_POOL_H
#define VESK_POOL_H

#include <stdint.h>

#include "libvesk.h"

namespace vesk {

// The setting of bigfloat_set_threads: how many threads parallel_invoke may keep busy for one
// caller, the caller included (1 .. BIGFLOAT_MAX_THREADS).
int pool_threads();

// Runs task(context, i) for every i in 0 .. n_tasks - 1 (none when n_tasks <= 0) and returns
// once all have returned.
void parallel_invoke(int64_t n_tasks, void (*task)(void *context, int64_t index), void *context);

// The same for a callable piece(i), a lambda as a rule.
template <class Piece> inline void parallel_invoke(int64_t n_tasks, const Piece &piece) {
    parallel_invoke(
        n_tasks,
        [](void *context, int64_t index) { (*static_cast<const Piece *>(context))(index); },
        const_cast<void *>(static_cast<const void *>(&piece)));
}

// How many workers run (started and not lost to a fork); for the tests.
int pool_workers_started();

} // namespace vesk

#endif // VESK_POOL_H
