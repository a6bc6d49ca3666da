// The task pool and the thread setting: every piece runs once, the caller sees its writes,
// pieces run at once when the setting allows it, nested calls and calls from several threads
// at once finish, and the default setting starts no thread at all. The first test must run
// before anything in this process raises the setting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/pool.h"
#include "libvesk.h"

using namespace vesk;

namespace {

// Sets the thread setting for a scope.
struct threads_set {
    int previous;
    explicit threads_set(int n) : previous(bigfloat_set_threads(n)) {}
    ~threads_set() { bigfloat_set_threads(previous); }
};

TEST(Pool, TheDefaultRunsInOrderInTheCallerAndStartsNothing) {
    EXPECT_EQ(bigfloat_get_threads(), 1);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<int64_t> order;
    bool all_in_caller = true;
    parallel_invoke(5, [&](int64_t i) {
        order.push_back(i);
        all_in_caller &= std::this_thread::get_id() == caller;
    });
    EXPECT_EQ(order, (std::vector<int64_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(all_in_caller);
    EXPECT_EQ(pool_workers_started(), 0);
}

TEST(Pool, SettingIsKeptAndReturnsThePreviousOne) {
    EXPECT_EQ(bigfloat_set_threads(3), 1);
    EXPECT_EQ(bigfloat_get_threads(), 3);
    EXPECT_EQ(bigfloat_set_threads(BIGFLOAT_MAX_THREADS), 3);
    EXPECT_EQ(bigfloat_set_threads(1), BIGFLOAT_MAX_THREADS);
}

TEST(Pool, EveryPieceRunsOnceAndItsWritesAreSeen) {
    for (int threads : {1, 2, 4, 7}) {
        threads_set setting(threads);
        for (int64_t n : {0, 1, 2, 3, 17, 1000}) {
            std::vector<int64_t> runs(n, 0); // plain writes: the join must publish them
            parallel_invoke(n, [&](int64_t i) { runs[i] += i + 1; });
            for (int64_t i = 0; i < n; i++)
                ASSERT_EQ(runs[i], i + 1) << threads << " threads, piece " << i << " of " << n;
        }
    }
    EXPECT_GE(pool_workers_started(), 6);
}

// Pieces that each wait for all the others: they finish only when they run at once.
TEST(Pool, PiecesRunAtOnceUpToTheSetting) {
    const int threads = 4;
    threads_set setting(threads);
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    bool all_met = true;
    parallel_invoke(threads, [&](int64_t) {
        std::unique_lock<std::mutex> lock(m);
        arrived++;
        cv.notify_all();
        all_met &= cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == threads; });
    });
    EXPECT_TRUE(all_met) << arrived << " of " << threads << " pieces ran at once";
}

// Whether count pieces, each of which calls arrive_and_wait, all got there at once.
struct meeting {
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    bool arrive_and_wait(int count) {
        std::unique_lock<std::mutex> lock(m);
        arrived++;
        cv.notify_all();
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= count; });
    }
};

// With two threads, piece 1 runs in the worker once piece 0 has seen it start, and the call
// nested in it has two pieces that must meet: its second can only run in the first caller,
// which waits for piece 1 meanwhile and must help with it.
TEST(Pool, AWaitingCallerRunsPiecesOfTheCallsNestedInItsOwn) {
    threads_set setting(2);
    meeting outer, nested;
    bool nested_met = false;
    parallel_invoke(2, [&](int64_t piece) {
        outer.arrive_and_wait(2);
        if (piece == 1)
            parallel_invoke(2, [&](int64_t i) {
                const bool met = nested.arrive_and_wait(2);
                if (i == 0) nested_met = met;
            });
    });
    EXPECT_TRUE(nested_met);
}

// A binary tree of nested calls, 2^depth leaves, each adding its index.
int64_t tree_sum(int64_t lo, int64_t hi) {
    if (hi - lo == 1) return lo;
    const int64_t mid = (lo + hi) / 2;
    int64_t half[2];
    parallel_invoke(2, [&](int64_t i) { half[i] = i == 0 ? tree_sum(lo, mid) : tree_sum(mid, hi); });
    return half[0] + half[1];
}

TEST(Pool, NestedCallsFromSeveralThreadsFinish) {
    for (int threads : {2, 3, 4}) {
        threads_set setting(threads);
        const int callers = 5;
        const int64_t leaves = 512;
        std::vector<int64_t> sums(callers);
        std::vector<std::thread> pool_users;
        for (int c = 0; c < callers; c++)
            pool_users.emplace_back([&sums, c] { sums[c] = tree_sum(0, leaves + c); });
        for (std::thread &t : pool_users) t.join();
        for (int c = 0; c < callers; c++) {
            const int64_t n = leaves + c;
            EXPECT_EQ(sums[c], n * (n - 1) / 2) << threads << " threads, caller " << c;
        }
    }
}

// A lowered setting idles the extra workers: no more threads than it allows run pieces.
TEST(Pool, ALoweredSettingBoundsTheThreadsAtWork) {
    {
        threads_set wide(6);
        parallel_invoke(6, [](int64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    }
    threads_set narrow(2);
    std::atomic<int> running{0}, most{0};
    parallel_invoke(40, [&](int64_t) {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --running;
    });
    EXPECT_LE(most.load(), 2);
}

} // namespace
