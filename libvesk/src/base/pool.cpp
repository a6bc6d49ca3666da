// The task pool (pool.h) and the thread setting behind it.
//
// One lock guards everything: the list of calls that still have pieces nobody took, and each
// call's counts. Pieces are coarse, so a lock per hand-over costs nothing that shows, and it
// keeps the reasoning short. A caller takes its own pieces in order until none is left; while
// others still run some, it takes pieces of the calls nested in them, which its call cannot
// end without, and otherwise waits. A worker waits for nothing but new work. The waits thus
// follow the call tree, and never form a cycle; and a caller helps only with work under its
// own call, so it never takes up a piece that waits on something it holds.
#include "base/pool.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "base/base.h"

using namespace vesk;

namespace {

// One call of parallel_invoke, on its caller's stack.
struct pool_job {
    void (*task)(void *, int64_t);
    void *context;
    int64_t n_tasks;
    int64_t next_index;       // the first piece nobody took
    int64_t run_by_others;    // pieces that other threads took and have not finished
    bool listed;              // in the open list, as it has pieces nobody took
    bool caller_waiting;      // its caller waits for run_by_others, or for nested work
    pool_job *older, *newer;  // neighbours in the open list
    pool_job *parent;         // the call whose piece made this one; null from outside the pool
    pthread_cond_t others_done; // also told of nested calls posted while the caller waits
};

} // namespace

static std::atomic<int> thread_setting{1};

static pthread_mutex_t pool_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t work_posted = PTHREAD_COND_INITIALIZER;
// The calls with pieces nobody took; workers take the oldest, whose pieces are the largest in a
// nest of calls.
static pool_job *oldest_open = nullptr, *newest_open = nullptr;
static int workers_started = 0;
static int workers_idle = 0;
static bool worker_start_failed = false; // no more attempts: the pieces run in fewer threads
static bool fork_handlers_set = false;
// The call whose piece this thread runs, the parent of the calls that piece makes.
static thread_local pool_job *running_job = nullptr;

static void lock_pool() { VESK_CHECK(pthread_mutex_lock(&pool_lock) == 0); }
static void unlock_pool() { VESK_CHECK(pthread_mutex_unlock(&pool_lock) == 0); }

static void list_append(pool_job *job) {
    job->older = newest_open;
    job->newer = nullptr;
    if (newest_open) newest_open->newer = job;
    else oldest_open = job;
    newest_open = job;
    job->listed = true;
}

static void list_remove(pool_job *job) {
    if (job->older) job->older->newer = job->newer;
    else oldest_open = job->newer;
    if (job->newer) job->newer->older = job->older;
    else newest_open = job->older;
    job->listed = false;
}

// The lock held, job with a piece nobody took: that piece's index, now taken.
static int64_t take_piece(pool_job *job) {
    const int64_t index = job->next_index++;
    if (job->next_index == job->n_tasks && job->listed) list_remove(job);
    return index;
}

static void run_piece(pool_job *job, int64_t index) {
    pool_job *const outer = running_job;
    running_job = job;
    job->task(job->context, index);
    running_job = outer;
}

// The lock held, job with a piece nobody took: runs that piece in this thread, for its caller.
static void run_taken_piece(pool_job *job) {
    const int64_t index = take_piece(job);
    job->run_by_others++;
    unlock_pool();
    run_piece(job, index);
    lock_pool();
    // The caller may return, and its job go, as soon as the lock is released after this.
    if (--job->run_by_others == 0 && job->next_index == job->n_tasks)
        VESK_CHECK(pthread_cond_signal(&job->others_done) == 0);
}

static bool nested_in(const pool_job *job, const pool_job *outer) {
    for (const pool_job *p = job->parent; p; p = p->parent)
        if (p == outer) return true;
    return false;
}

// The lock held: the oldest call with pieces nobody took nested in outer, whose pieces are the
// largest of those; null when there is none.
static pool_job *oldest_open_within(const pool_job *outer) {
    for (pool_job *job = oldest_open; job; job = job->newer)
        if (nested_in(job, outer)) return job;
    return nullptr;
}

// The lock held: the callers that wait on the calls around a new one may help with it.
static void tell_waiting_outer_callers(const pool_job *job) {
    for (pool_job *p = job->parent; p; p = p->parent)
        if (p->caller_waiting) VESK_CHECK(pthread_cond_signal(&p->others_done) == 0);
}

// A lowered setting idles the workers beyond it.
static bool worker_may_work(int worker) {
    return worker < thread_setting.load(std::memory_order_relaxed) - 1;
}

static void *worker_main(void *arg) {
    const int worker = (int)(intptr_t)arg;
    lock_pool();
    for (;;) {
        while (!oldest_open || !worker_may_work(worker)) {
            workers_idle++;
            VESK_CHECK(pthread_cond_wait(&work_posted, &pool_lock) == 0);
            workers_idle--;
        }
        run_taken_piece(oldest_open);
    }
    return nullptr;
}

// A detached worker with the asynchronous signals blocked (a thread inherits its creator's
// mask); the faults stay open, as a blocked fault kills the process without its handler.
static bool start_worker(int worker) {
    sigset_t blocked, previous;
    sigfillset(&blocked);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&blocked, fault);
    pthread_sigmask(SIG_SETMASK, &blocked, &previous);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int error = pthread_create(&thread, &attr, worker_main, (void *)(intptr_t)worker);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return error == 0;
}

// A child of fork has none of the workers: it starts its own when it needs them. The calls of
// other threads are gone with those threads; their records stay in the parent.
static void before_fork() { lock_pool(); }
static void after_fork_in_parent() { unlock_pool(); }
static void after_fork_in_child() {
    while (oldest_open) list_remove(oldest_open);
    workers_started = 0;
    workers_idle = 0;
    worker_start_failed = false;
    VESK_CHECK(pthread_cond_init(&work_posted, nullptr) == 0);
    unlock_pool();
}

// The lock held.
static void start_workers(int wanted) {
    if (!fork_handlers_set) {
        VESK_CHECK(pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0);
        fork_handlers_set = true;
    }
    while (workers_started < wanted && !worker_start_failed) {
        if (start_worker(workers_started)) workers_started++;
        else worker_start_failed = true;
    }
}

// The lock held: wakes as many idle workers as a new call has pieces for others; more would
// find nothing to take and wait again, after a trip through the lock. Under a lowered setting a
// worker beyond it would take a signal and go back to sleep, so all of them are woken then.
static void wake_workers_for(int64_t pieces_for_others) {
    if (workers_idle == 0) return;
    if (pieces_for_others >= workers_idle || workers_started > pool_threads() - 1) {
        VESK_CHECK(pthread_cond_broadcast(&work_posted) == 0);
        return;
    }
    for (int64_t k = 0; k < pieces_for_others; k++)
        VESK_CHECK(pthread_cond_signal(&work_posted) == 0);
}

int vesk::pool_threads() { return thread_setting.load(std::memory_order_relaxed); }

int vesk::pool_workers_started() {
    lock_pool();
    const int started = workers_started;
    unlock_pool();
    return started;
}

void vesk::parallel_invoke(int64_t n_tasks, void (*task)(void *, int64_t), void *context) {
    const int threads = pool_threads();
    if (n_tasks <= 1 || threads <= 1) {
        for (int64_t i = 0; i < n_tasks; i++) task(context, i);
        return;
    }
    pool_job job = {task, context, n_tasks, 0, 0, false, false, nullptr, nullptr, running_job, {}};
    VESK_CHECK(pthread_cond_init(&job.others_done, nullptr) == 0);
    lock_pool();
    start_workers(threads - 1);
    list_append(&job);
    wake_workers_for(n_tasks - 1);
    tell_waiting_outer_callers(&job);
    while (job.next_index < job.n_tasks) {
        const int64_t index = take_piece(&job);
        unlock_pool();
        run_piece(&job, index);
        lock_pool();
    }
    job.caller_waiting = true;
    while (job.run_by_others > 0) {
        if (pool_job *nested = oldest_open_within(&job)) run_taken_piece(nested);
        else VESK_CHECK(pthread_cond_wait(&job.others_done, &pool_lock) == 0);
    }
    unlock_pool();
    VESK_CHECK(pthread_cond_destroy(&job.others_done) == 0);
}

int bigfloat_set_threads(int n) {
    if (n < 1 || n > BIGFLOAT_MAX_THREADS)
        vesk_arg_failed("bigfloat_set_threads", "n %d must lie in 1 .. %d", n, BIGFLOAT_MAX_THREADS);
    return thread_setting.exchange(n);
}

int bigfloat_get_threads(void) { return thread_setting.load(); }
