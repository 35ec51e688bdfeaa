/*
 * Checks how thread counts are chosen and how work is spread over threads. The first tests pin the
 * rules that turn a request, a core count or a number of items into a thread count, and the count
 * set on a ggml scheduler. The others run parallel_for_all and run_on_threads with counting
 * callbacks, to show which calls ran and which exception reaches the caller. Counters shared by
 * several workers are atomic or under a mutex, and are read after the call has returned or thrown.
 */
#include "core/exec/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace {

// Zero and negative requests mean all hardware threads, and larger requests are cut down to that
// number.
TEST(Threads, DefaultCount) {
    const int hw = vocrit::hardware_threads();
    ASSERT_GE(hw, 1);
    EXPECT_EQ(vocrit::default_n_threads(0), hw);
    EXPECT_EQ(vocrit::default_n_threads(-3), hw);
    EXPECT_EQ(vocrit::default_n_threads(hw), hw);
    EXPECT_EQ(vocrit::default_n_threads(hw + 5), hw);
    // On a one-thread host a request for 2 is cut to 1, so the check needs a larger host.
    if (hw > 2) {
        EXPECT_EQ(vocrit::default_n_threads(2), 2);
    }
}

// The default leaves one core to the host from 4 cores on and stops at 8.
TEST(Threads, DefaultComputeThreadsRule) {
    // Unknown or invalid core counts (0, -1) still give one thread. 4 cores give 3 and 9 give 8,
    // where the cap takes over from the core left free.
    const struct {
        int hw;
        int expected;
    } cases[] = {{-1, 1}, {0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 3}, {6, 5}, {8, 7}, {9, 8}, {12, 8}, {64, 8}};
    for (const auto & c : cases) {
        EXPECT_EQ(vocrit::default_compute_threads(c.hw), c.expected) << "hw " << c.hw;
    }
    EXPECT_EQ(vocrit::default_compute_threads(), vocrit::default_compute_threads(vocrit::hardware_threads()));
}

// Host work starts a thread only for a whole share of items: a stream's short feed runs on the
// calling thread alone, a long recording on every thread asked.
TEST(Threads, ThreadsForItems) {
    // The result is the number of whole shares, at least 1 and at most the threads asked: 63 / 32
    // gives 1, 64 / 32 gives 2, 255 / 32 gives 7. A share of 0 counts as 1, so 5 items on 4
    // threads give 4.
    const struct {
        int n_threads;
        int64_t items, per_thread;
        int expected;
    } cases[] = {{8, 0, 32, 1},    {8, 3, 32, 1},    {8, 63, 32, 1},  {8, 64, 32, 2},    {8, 255, 32, 7},
                 {8, 256, 32, 8},  {8, 100000, 32, 8}, {1, 100000, 32, 1}, {4, 5, 0, 4},  {4, 3, 1, 3}};
    for (const auto & c : cases) {
        EXPECT_EQ(vocrit::threads_for_items(c.n_threads, c.items, c.per_thread), c.expected)
            << c.n_threads << " threads, " << c.items << " items, " << c.per_thread << " a thread";
    }
    // With this many items the share cannot be what limits the result, so it shows the default
    // that stands in for a request of 0.
    EXPECT_EQ(vocrit::threads_for_items(0, int64_t{1} << 30, 1), vocrit::default_compute_threads());
}

TEST(Threads, ConfigureScheduler) {
    const int expected_default = vocrit::default_compute_threads();
    // A null scheduler is accepted: the count is still worked out and returned.
    EXPECT_EQ(vocrit::configure_sched_n_threads(nullptr, 0), expected_default);
    EXPECT_EQ(vocrit::configure_sched_n_threads(nullptr, 3), 3);

    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, true);
    ASSERT_NE(sched, nullptr);
    EXPECT_EQ(vocrit::configure_sched_n_threads(sched, -1), expected_default);
    EXPECT_EQ(vocrit::configure_sched_n_threads(sched, 2), 2);
    // The scheduler uses the backend without owning it, so it is freed first.
    ggml_backend_sched_free(sched);
    ggml_backend_free(cpu);
}

TEST(Threads, ParallelForAllEdgeCounts) {
    int calls = 0;
    // The callback returns false, so a single call would show both in the count and in the result.
    EXPECT_TRUE(vocrit::parallel_for_all(0, 4, [&](int) { ++calls; return false; }));
    EXPECT_TRUE(vocrit::parallel_for_all(-2, 4, [&](int) { ++calls; return false; }));
    EXPECT_EQ(calls, 0);
}

TEST(Threads, ParallelForAllEveryIndexOnce) {
    // The counts cover one worker, fewer workers than items, the default, and more workers than
    // items.
    for (int n_threads : {1, 4, 0, 32}) {
        std::vector<std::atomic<int>> seen(10);
        EXPECT_TRUE(vocrit::parallel_for_all(10, n_threads, [&](int i) {
            seen[(size_t) i].fetch_add(1);
            return true;
        }));
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(seen[(size_t) i].load(), 1) << "item " << i << " threads " << n_threads;
        }
    }
}

TEST(Threads, ParallelForAllFalseDoesNotStopOthers) {
    for (int n_threads : {1, 4}) {
        std::atomic<int> calls{0};
        EXPECT_FALSE(vocrit::parallel_for_all(10, n_threads, [&](int i) {
            calls.fetch_add(1);
            // Only item 3 reports failure; the result turns false, yet all 10 items run.
            return i != 3;
        }));
        EXPECT_EQ(calls.load(), 10);
    }
}

TEST(Threads, ParallelForAllRethrowsAfterOthersRan) {
    // Item 5 throws; the remaining items still run on the other workers before the rethrow.
    std::atomic<int> calls{0};
    std::mutex mu;
    std::set<int> done;
    try {
        vocrit::parallel_for_all(10, 4, [&](int i) {
            // Counted before the throw, so the total is 10, while `done` leaves out item 5 and
            // ends at 9.
            calls.fetch_add(1);
            if (i == 5) {
                throw std::runtime_error("item 5");
            }
            // std::set is not safe for concurrent inserts, and several workers get here.
            std::lock_guard<std::mutex> lock(mu);
            done.insert(i);
            return true;
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "item 5");
    }
    // The throwing worker stops taking items, so at least the other nine ran.
    EXPECT_EQ(done.size(), 9u);
    EXPECT_EQ(calls.load(), 10);
}

TEST(Threads, ParallelForAllSingleWorkerThrowsAtOnce) {
    int calls = 0;
    // No other worker can take over the remaining items, so items 0, 1 and 2 run and the rest do
    // not.
    EXPECT_THROW(vocrit::parallel_for_all(10, 1, [&](int i) {
        ++calls;
        if (i == 2) {
            throw std::runtime_error("stop");
        }
        return true;
    }), std::runtime_error);
    EXPECT_EQ(calls, 3);
}

TEST(Threads, RunOnThreadsLowestSlotWins) {
    std::vector<std::atomic<int>> ran(4);
    try {
        vocrit::run_on_threads(4, [&](int k) {
            ran[(size_t) k].fetch_add(1);
            // Workers 2 and 3 both throw, in no fixed order; the lower index must be reported
            // whichever was first in time.
            if (k >= 2) {
                throw std::runtime_error("worker " + std::to_string(k));
            }
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "worker 2");
    }
    for (auto & r : ran) {
        EXPECT_EQ(r.load(), 1);
    }
}

// A thread type whose second start fails.
struct FlakyThread {
    // Shared by all objects of the type, so a test must reset it before use.
    static int started;
    std::thread t;
    template <class Fn>
    explicit FlakyThread(Fn && fn) {
        // Checked before the count goes up, so once one thread has started, each later start fails
        // too.
        if (started >= 1) {
            throw std::runtime_error("cannot start");
        }
        ++started;
        t = std::thread(std::forward<Fn>(fn));
    }
    // Hands over the running std::thread; the type cannot be copied.
    FlakyThread(FlakyThread &&) = default;
    bool joinable() const { return t.joinable(); }
    void join() { t.join(); }
};
int FlakyThread::started = 0;

TEST(Threads, RunOnThreadsStartFailureWins) {
    FlakyThread::started = 0;
    std::vector<std::atomic<int>> ran(4);
    try {
        // The worker throws a logic_error, which the handler below does not catch: the test passes
        // only if the start failure is the one reported.
        vocrit::run_on_threads<FlakyThread>(4, [&](int k) {
            ran[(size_t) k].fetch_add(1);
            throw std::logic_error("worker");
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "cannot start");
    }
    // Only thread 1 started; the caller did not run f(0) and no later thread was tried.
    EXPECT_EQ(ran[0].load(), 0);
    // The started thread has run to its end before the exception reaches the caller, so its call
    // is counted.
    EXPECT_EQ(ran[1].load(), 1);
    EXPECT_EQ(ran[2].load(), 0);
    EXPECT_EQ(ran[3].load(), 0);
}

}  // namespace
