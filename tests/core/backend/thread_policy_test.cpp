// The thread policy's decisions as a function of what graphs showed: a quiet host keeps every
// thread; a thread that waits a slice, or waits in two graphs in a row, is held back; a short
// task's one wait is not; threads are tried again after quiet graphs, a failed try costs more
// waiting the more it cost, and the tries stop costing much on a host that stays busy; long
// graphs and graphs that run once per request follow the steps' hold only while contention is
// recent, and try every thread otherwise; a hold that makes the graphs slower is undone and not
// tried again for a while; the steps start from the hold a long graph's pieces found; two
// policies know nothing of each other; what the host's running threads say holds back the
// threads its free cores cannot take.
// Simulated hosts check the whole loop: the count settles on the free cores and comes back when
// they free up, with the tries' cost bounded; on a host with more work than cores it settles
// where the graphs are fastest, not at one thread; requests on a busy host run their encoders on
// the free cores too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/backend/thread_policy.h"

namespace {

using vocrit::GraphRun;
using vocrit::ThreadPolicy;

constexpr int64_t kQuietUs = 500;

// Feeds one graph at the policy's own count; returns the count it ran on.
struct Driver {
    ThreadPolicy p;
    int64_t clock_us = 1000000;
    int asked = 8;

    int graph(bool few_row, int64_t duration_us, int64_t waited_us, int shape = 1) {
        const int n = p.threads_for(asked, few_row, clock_us, shape);
        clock_us += duration_us;
        GraphRun r;
        r.n_asked = asked;
        r.n_used = n;
        r.few_row = few_row;
        r.duration_us = duration_us;
        r.waited_us = waited_us;
        r.end_us = clock_us;
        r.shape = shape;
        p.observe(r);
        return n;
    }
    int quiet(int count = 1) {
        int n = 0;
        for (int i = 0; i < count; ++i) n = graph(true, kQuietUs, 0);
        return n;
    }
    int next(bool few_row = true, int shape = 1) const { return p.threads_for(asked, few_row, clock_us, shape); }
};

TEST(ThreadPolicy, QuietHostKeepsEveryThread) {
    Driver d;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(d.graph(i % 50 != 0, kQuietUs, kQuietUs / 10), 8) << "graph " << i;  // waits under an eighth
    }
    EXPECT_EQ(d.p.held_back(), 0);
    d.asked = 1;
    EXPECT_EQ(d.next(), 1);
    d.asked = 0;
    EXPECT_EQ(d.next(), 1);
}

TEST(ThreadPolicy, WhatHoldsAThreadBack) {
    struct Case {
        const char * name;
        std::vector<int64_t> waits;  // of consecutive few-row graphs of kQuietUs * 4
        int held;                    // threads held back after them
    };
    const int64_t d = kQuietUs * 4;  // an eighth of it is 250 us
    const std::vector<Case> cases = {
        {"one wait of a slice", {ThreadPolicy::k_slice_us}, 1},
        {"one short wait (a task that took a core once)", {d / 4}, 0},
        {"two short waits in a row", {d / 4, d / 4}, 1},
        {"two short waits apart", {d / 4, 0, d / 4}, 0},
        {"waits under an eighth", {d / 10, d / 10, d / 10, d / 10}, 0},
        // The graph right after a change may have run with the old placement: it changes nothing.
        {"a slice, then the graph right after", {ThreadPolicy::k_slice_us, ThreadPolicy::k_slice_us}, 1},
        // A hold is judged on the two graphs after that one before another is added.
        {"a slice, the graph after, and one more", {ThreadPolicy::k_slice_us, ThreadPolicy::k_slice_us, d / 4}, 1},
        {"four slices in a row", std::vector<int64_t>(4, ThreadPolicy::k_slice_us), 2},
        {"seven slices in a row", std::vector<int64_t>(7, ThreadPolicy::k_slice_us), 3},
    };
    for (const Case & c : cases) {
        Driver dr;
        for (int64_t w : c.waits) dr.graph(true, d, w);
        EXPECT_EQ(dr.p.held_back(), c.held) << c.name;
        EXPECT_EQ(dr.next(), 8 - c.held) << c.name;
    }
}

TEST(ThreadPolicy, NeverBelowOneThread) {
    Driver d;
    d.asked = 3;
    for (int i = 0; i < 20; ++i) d.graph(true, 4000, 4000);
    EXPECT_EQ(d.next(), 1);
    EXPECT_LE(d.p.held_back(), 2);
    // Fewer threads asked than were held back: still one at least, and quiet graphs bring them back.
    d.asked = 2;
    EXPECT_EQ(d.next(), 1);
    int n = 0;
    for (int i = 0; i < 100 && n < 2; ++i) n = d.quiet();
    EXPECT_EQ(n, 2);
}

TEST(ThreadPolicy, TriesAThreadAgainAfterQuietGraphs) {
    Driver d;
    d.graph(true, 4000, ThreadPolicy::k_slice_us);
    ASSERT_EQ(d.next(), 7);
    for (int i = 0; i < ThreadPolicy::k_probe_min - 1; ++i) ASSERT_EQ(d.quiet(), 7) << "quiet graph " << i;
    EXPECT_EQ(d.quiet(), 7);  // the last quiet graph before the try
    EXPECT_TRUE(d.p.probing());
    EXPECT_EQ(d.next(), 8);
    EXPECT_EQ(d.quiet(), 8);  // the try finds the thread quiet: it stays
    EXPECT_FALSE(d.p.probing());
    EXPECT_EQ(d.p.held_back(), 0);
    EXPECT_EQ(d.p.probe_wait(), ThreadPolicy::k_probe_min);
}

TEST(ThreadPolicy, AFailedTryWaitsLongerTheMoreItCost) {
    struct Case {
        const char * name;
        int64_t try_us;  // a failed try's time
        int wait;        // quiet graphs before the next try
    };
    // After a failed try probe_after doubles (16); the wait is that many failed tries' time in quiet graphs.
    const std::vector<Case> cases = {
        {"a try that cost no more than a quiet graph", kQuietUs, 16},
        {"a try that cost a slice and a half", 3000, 16 * 3000 / kQuietUs},
        {"a try that cost ten slices", 20000, 16 * 20000 / kQuietUs},
    };
    for (const Case & c : cases) {
        Driver d;
        d.graph(true, 4000, ThreadPolicy::k_slice_us);
        d.quiet(ThreadPolicy::k_probe_min);
        ASSERT_TRUE(d.p.probing()) << c.name;
        EXPECT_EQ(d.graph(true, c.try_us, c.try_us / 2), 8) << c.name;  // the try meets contention
        EXPECT_EQ(d.p.held_back(), 1) << c.name;
        EXPECT_EQ(d.p.probe_wait(), c.wait) << c.name;
        EXPECT_EQ(d.quiet(c.wait - 1), 7) << c.name;
        EXPECT_FALSE(d.p.probing()) << c.name;
        d.quiet();
        EXPECT_TRUE(d.p.probing()) << c.name;
    }
}

TEST(ThreadPolicy, BackoffGrowsWithEveryFailedTryAndResetsOnASuccess) {
    Driver d;
    d.graph(true, 4000, ThreadPolicy::k_slice_us);
    std::vector<int> waits;
    for (int t = 0; t < 7; ++t) {
        d.quiet(d.p.probe_wait());
        ASSERT_TRUE(d.p.probing()) << "try " << t;
        d.graph(true, 2000, 1000);  // fails, at four quiet graphs' cost
        waits.push_back(d.p.probe_wait());
    }
    const std::vector<int> want = {64, 128, 256, 512, 1024, 1024, 1024};  // probe_after 16 .. 256, times 4
    EXPECT_EQ(waits, want);
    // A try that succeeds with nothing more held back brings the shortest wait back.
    d.quiet(d.p.probe_wait());
    ASSERT_TRUE(d.p.probing());
    EXPECT_EQ(d.quiet(), 8);
    EXPECT_EQ(d.p.held_back(), 0);
    EXPECT_EQ(d.p.probe_wait(), ThreadPolicy::k_probe_min);
}

TEST(ThreadPolicy, LongGraphsFollowARecentHoldOnly) {
    Driver d;
    EXPECT_EQ(d.graph(false, 50000, 49000), 8);  // long graphs never hold back on their own
    EXPECT_EQ(d.next(false), 8);
    EXPECT_EQ(d.p.held_back(), 0);
    // ... but a few-row graph that meets contention right after one holds a thread back at once.
    d.graph(true, 4000, 1000);
    EXPECT_EQ(d.p.held_back(), 1);
    EXPECT_EQ(d.next(false), 7);  // the hold is fresh: a long graph takes it
    EXPECT_EQ(d.graph(false, 50000, 0), 7);
    EXPECT_EQ(d.p.held_back(), 1);  // and does not change it
    d.clock_us += ThreadPolicy::k_recent_us + 1;
    EXPECT_EQ(d.next(false), 8);  // no few-row graph for longer than that: all threads
    EXPECT_EQ(d.next(true), 7);   // few-row graphs still hold back until a try
    // Long graphs on one thread are not judged, nor are graphs asked on one thread.
    Driver one;
    one.asked = 1;
    for (int i = 0; i < 5; ++i) one.graph(true, 4000, 4000);
    one.asked = 8;
    EXPECT_EQ(one.next(), 8);
}

// A graph that runs once per request (a prompt's pass, an encoder) cannot judge a hold the
// decoding steps decided (here a false alarm that seven threads ran as fast): it follows the hold
// only while the host's contention is recent, else runs on every thread asked, which tries them
// all: quiet, they all come back; met contention, the hold stands.
TEST(ThreadPolicy, AGraphThatRunsOnceFollowsAHoldOnlyWhileContentionIsRecent) {
    constexpr int kStep = 1, kPrompt = 2, kEncoder = 3;
    constexpr int64_t kOnceUs = 20000;
    struct Case {
        const char * name;
        bool few_row;       // a prompt's pass, else an encoder
        int64_t pause_us;   // between the steps and the graph
        int64_t waited_us;  // the graph's waits
        int n;              // the threads it runs on
        int held;           // threads held back after it
    };
    const int64_t stale = ThreadPolicy::k_recent_us;
    const std::vector<Case> cases = {
        {"a prompt's pass right after", true, 0, 0, 7, 1},
        {"an encoder right after", false, 0, 0, 7, 1},
        {"a prompt's pass after a pause", true, stale, 0, 8, 0},
        {"an encoder after a pause", false, stale, 0, 8, 0},
        {"a prompt's pass after a pause, meeting contention", true, stale, kOnceUs / 4, 8, 1},
        {"an encoder after a pause, meeting contention", false, stale, kOnceUs / 4, 8, 1},
    };
    for (const Case & c : cases) {
        Driver d;
        for (int i = 0; i < 20; ++i) d.graph(true, 3600, 0, kStep);
        d.graph(true, 9000, ThreadPolicy::k_slice_us, kStep);
        for (int i = 0; i < 3; ++i) d.graph(true, 3600, 0, kStep);  // as fast on seven: the hold stands
        ASSERT_EQ(d.p.held_back(), 1) << c.name;
        ASSERT_FALSE(d.p.judging()) << c.name;
        d.clock_us += c.pause_us;
        EXPECT_EQ(d.next(true, kStep), 7) << c.name;  // the steps keep the hold they judged
        EXPECT_EQ(d.graph(c.few_row, kOnceUs, c.waited_us, c.few_row ? kPrompt : kEncoder), c.n) << c.name;
        EXPECT_EQ(d.p.held_back(), c.held) << c.name;
        EXPECT_EQ(d.next(true, kStep), 8 - c.held) << c.name;
    }
}

// A graph that met contention on every thread makes the graphs that run once follow the hold
// twice as long each time, up to k_recent_max_us; one that finds them all quiet brings the
// shortest time back.
TEST(ThreadPolicy, FailedTriesOfGraphsThatRunOnceWaitLonger) {
    constexpr int kStep = 1, kEncoder = 3;
    Driver d;
    d.graph(true, 4000, ThreadPolicy::k_slice_us, kStep);
    ASSERT_EQ(d.p.held_back(), 1);
    std::vector<int64_t> windows;
    for (int i = 0; i < 7; ++i) {
        d.clock_us += d.p.recent_us() - 1;
        ASSERT_EQ(d.next(false), 7) << "try " << i;
        d.clock_us += 2;
        ASSERT_EQ(d.graph(false, 50000, 25000, kEncoder), 8) << "try " << i;
        windows.push_back(d.p.recent_us() / 1000000);
    }
    EXPECT_EQ(windows, (std::vector<int64_t>{4, 8, 16, 32, 64, 64, 64}));
    EXPECT_EQ(d.p.held_back(), 1);
    d.clock_us += d.p.recent_us() + 1;
    EXPECT_EQ(d.graph(false, 50000, 0, kEncoder), 8);
    EXPECT_EQ(d.p.held_back(), 0);
    EXPECT_EQ(d.p.recent_us(), ThreadPolicy::k_recent_us);
}

TEST(ThreadPolicy, AHoldIsJudgedByTheGraphsTime) {
    struct Case {
        const char * name;
        int64_t after_us;  // the graphs' time after the hold (4000 before it, contended; after it, not)
        int after_shape;   // their shape (the graphs before are of shape 1)
        int held;          // threads held back once judged
        int cap_left;      // graphs before another thread may be held back
    };
    const std::vector<Case> cases = {
        {"faster with a thread fewer", 3000, 1, 1, 0},
        {"as fast", 4000, 1, 1, 0},
        {"slower", 4400, 1, 0, ThreadPolicy::k_cap_min},
        // Graphs of another shape tell nothing: after k_judge_within of them the hold stands.
        {"other graphs slower", 9000, 2, 1, 0},
    };
    for (const Case & c : cases) {
        Driver d;
        d.graph(true, 4000, 1000);
        d.graph(true, 4000, 1000);  // the second contended graph in a row holds a thread back
        ASSERT_EQ(d.p.held_back(), 1) << c.name;
        ASSERT_TRUE(d.p.judging()) << c.name;
        const int judged = c.after_shape == 1 ? ThreadPolicy::k_judged : ThreadPolicy::k_judge_within;
        for (int i = 0; i < 1 + judged; ++i) EXPECT_EQ(d.graph(true, c.after_us, 0, c.after_shape), 7) << c.name;
        EXPECT_FALSE(d.p.judging()) << c.name;
        EXPECT_EQ(d.p.held_back(), c.held) << c.name;
        EXPECT_EQ(d.p.cap_left(), c.cap_left) << c.name;
    }
}

// A host whose cores are taken now and then: one wait of a slice among quiet graphs holds a
// thread back at once, and the graphs after it are judged against the quiet ones before.
TEST(ThreadPolicy, AFalseAlarmIsUndoneByTheGraphsTime) {
    struct Case {
        const char * name;
        int64_t after_us;  // the graphs' time on seven threads (3600 on eight when quiet)
        int held;
    };
    const std::vector<Case> cases = {
        {"slower on seven", 3800, 0},
        {"as fast on seven", 3600, 1},
    };
    for (const Case & c : cases) {
        Driver d;
        for (int i = 0; i < 20; ++i) d.graph(true, 3600, 0);
        d.graph(true, 9000, ThreadPolicy::k_slice_us);  // a slice's wait, and a slow graph
        ASSERT_EQ(d.p.held_back(), 1) << c.name;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(d.graph(true, c.after_us, 0), 7) << c.name;
        EXPECT_EQ(d.p.held_back(), c.held) << c.name;
        EXPECT_EQ(d.next(), 8 - c.held) << c.name;
    }
}

TEST(ThreadPolicy, AHoldThatWasSlowerWaitsLongerEachTime) {
    // Every count meets contention; on all eight threads a graph takes 4000 us, on fewer `below_us`.
    Driver d;
    auto host = [&](int64_t below_us) { return d.graph(true, d.next() == 8 ? 4000 : below_us, 1000); };
    std::vector<int> caps;
    int graphs_at_8 = 0;
    for (int i = 0; i < 2000; ++i) {
        const int n = host(5000);
        ASSERT_GE(n, 7) << "graph " << i;
        graphs_at_8 += n == 8 ? 1 : 0;
        if (d.p.cap_left() > 0 && (caps.empty() || d.p.cap_left() > caps.back())) caps.push_back(d.p.cap_left());
    }
    EXPECT_EQ(caps, (std::vector<int>{16, 32, 64, 128, 256}));
    EXPECT_GT(graphs_at_8, 2000 * 9 / 10);
    // Run on until the next slower hold has been undone and its limit has run out.
    while (d.p.cap_left() == 0) host(5000);
    while (d.p.cap_left() > 0) host(5000);
    // The hold is tried again as the limit ends; this time fewer threads are faster.
    ASSERT_TRUE(d.p.judging());
    ASSERT_EQ(d.p.held_back(), 1);
    for (int i = 0; i < 3; ++i) host(3000);
    EXPECT_EQ(d.p.held_back(), 2);  // kept, and the next hold follows at once
    ASSERT_TRUE(d.p.judging());
    for (int i = 0; i < 3; ++i) d.graph(true, 3500, 1000);  // six threads: slower than seven
    EXPECT_EQ(d.p.held_back(), 1);
    EXPECT_EQ(d.p.cap_left(), ThreadPolicy::k_cap_min);  // a kept hold made the limit short again
}

// An encoder's pieces found threads that lost their cores: the steps after it start where its
// last pieces ran, a graph that runs once follows while that is recent, and threads are tried
// again after quiet steps as after a hold of the steps' own.
// A step in which several threads lost their core for long leaves them all out at once, at
// most half of those it ran on; a failed try gives back only the thread it tried.
TEST(ThreadPolicy, AStepLeavesOutTheThreadsThatLostTheirCores) {
    const struct {
        int n_stalled, next;
    } cases[] = {{0, 7}, {1, 7}, {3, 5}, {4, 4}, {7, 4}};
    for (const auto & c : cases) {
        Driver d;
        GraphRun r;
        r.n_asked = 8;
        r.n_used = d.next();
        r.few_row = true;
        r.duration_us = 4000;
        r.waited_us = ThreadPolicy::k_slice_us;
        r.end_us = d.clock_us += 4000;
        r.shape = 1;
        r.n_stalled = c.n_stalled;
        d.p.observe(r);
        EXPECT_EQ(d.next(), c.next) << c.n_stalled << " stalled";
    }
}

TEST(ThreadPolicy, StepsStartWhereAnEncodersPiecesEnded) {
    Driver d;
    d.p.hold_at_least(3, d.clock_us);
    EXPECT_EQ(d.next(true), 5);
    EXPECT_EQ(d.next(false, 7), 5);  // contention is recent
    d.p.hold_at_least(2, d.clock_us);  // less than held: nothing changes
    EXPECT_EQ(d.p.held_back(), 3);
    EXPECT_FALSE(d.p.judging());
    d.quiet(3 * (ThreadPolicy::k_probe_min + 1));  // three good tries
    EXPECT_EQ(d.p.held_back(), 0);
}

// What the host's running threads say before a graph: the threads the free cores cannot take,
// never every thread, nothing when the host cannot tell.
TEST(ThreadPolicy, HoldsBackWhatTheFreeCoresCannotTake) {
    const struct {
        int asked, cores, running, held;
    } cases[] = {
        {7, 8, -1, 0},   // no count to be had
        {7, 8, 0, 0},    // idle
        {7, 8, 1, 0},    // one program: the core the default leaves free takes it
        {8, 8, 1, 1},
        {7, 8, 4, 3},    // four held: the four free cores
        {7, 8, 7, 6},    // all but one held
        {7, 8, 20, 6},   // more running than cores: one thread still runs
        {1, 8, 7, 0},    // one thread asked: nothing to hold
        {4, 2, 0, 2},    // asked more threads than the host has cores
        {0, 8, 8, 0},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(vocrit::threads_held_for_host(c.asked, c.cores, c.running), c.held)
            << c.asked << " asked, " << c.cores << " cores, " << c.running << " running";
    }
}

TEST(ThreadPolicy, TwoPoliciesKnowNothingOfEachOther) {
    Driver a, b;
    for (int i = 0; i < 4; ++i) a.graph(true, 4000, ThreadPolicy::k_slice_us);
    ASSERT_EQ(a.next(), 6);
    EXPECT_EQ(b.next(), 8);
    EXPECT_EQ(b.quiet(), 8);
    // A policy made right after another held threads back starts from all of them.
    Driver c;
    EXPECT_EQ(c.next(), 8);
    EXPECT_EQ(c.next(false), 8);
    EXPECT_EQ(a.next(), 6);
}

// A host of 8 cores of which `busy` are kept busy by other programs: a graph on n threads
// takes kQuietUs when they all find a free core; otherwise every thread that does not waits,
// the graph takes a slice longer and the waits add up to about a slice each.
struct Host {
    int cores = 8;
    int busy = 0;
    int64_t quiet_us = kQuietUs;
    int64_t graph_us(int n) const { return n + busy <= cores ? quiet_us : quiet_us + ThreadPolicy::k_slice_us; }
    int64_t waited_us(int n) const {
        const int over = n + busy - cores;
        return over > 0 ? int64_t{over} * ThreadPolicy::k_slice_us : 0;
    }
};

TEST(ThreadPolicy, SettlesOnTheFreeCoresAndComesBack) {
    for (int busy : {1, 3, 7}) {
        SCOPED_TRACE(std::to_string(busy) + " cores busy");
        Driver d;
        Host host;
        host.busy = busy;
        const int free = host.cores - busy;
        auto run = [&](int graphs, int64_t & total_us, int & at_free) {
            total_us = 0;
            at_free = 0;
            for (int i = 0; i < graphs; ++i) {
                const int n = d.next();
                const int64_t us = host.graph_us(n);
                total_us += us;
                at_free += n == std::min(8, host.cores - host.busy) ? 1 : 0;
                d.graph(true, us, host.waited_us(n));
            }
        };
        int64_t us = 0;
        int at_free = 0;
        run(200, us, at_free);
        EXPECT_EQ(d.next(), free);
        // From there on the tries cost little: within 1/16 of the ideal time over the next graphs.
        run(20000, us, at_free);
        EXPECT_LT(us, 20000 * kQuietUs * 17 / 16);
        EXPECT_EQ(d.next(), free);
        // The host frees up: the threads come back one try at a time.
        host.busy = 0;
        run(20000, us, at_free);
        EXPECT_EQ(d.next(), 8);
        EXPECT_GT(at_free, 20000 * 3 / 4);
    }
}

// A host with more running programs than cores: every thread shares its core, so every graph
// meets contention whatever its count. A graph's time is its work shared out among its threads
// plus what each thread more costs it in stalls at the barriers.
TEST(ThreadPolicy, AnOverloadedHostSettlesWhereTheGraphsAreFastest) {
    struct Case {
        const char * name;
        int64_t work_us;   // the graph's work
        int64_t stall_us;  // added per thread
        int best;          // the fastest count
    };
    const std::vector<Case> cases = {
        {"a wide decoder's step", 16000, 400, 6},
        {"a large step, all threads", 40000, 100, 8},
        {"a small step, one thread", 600, 900, 1},
    };
    for (const Case & c : cases) {
        auto graph_us = [&](int n) { return c.work_us / n + c.stall_us * n; };
        Driver d;
        int64_t total_us = 0;
        for (int i = 0; i < 20000; ++i) {
            const int n = d.next();
            const int64_t us = graph_us(n);
            if (i >= 200) total_us += us;
            d.graph(true, us, us * (n > 1 ? n : 0) / 4);
        }
        EXPECT_NEAR(d.next(), c.best, 1) << c.name;
        // The tries around the best count cost little.
        EXPECT_LT(total_us, (20000 - 200) * graph_us(c.best) * 21 / 20) << c.name;
    }
}

// Requests on the host above: an encoder (long, its work shared among its threads), a prompt's
// pass (few rows, likewise) and 100 decoding steps (the host's one-token graphs). A thread on a
// core another program holds stalls every barrier of a long graph too: on a busy core the
// encoder takes twice as long. The steps settle on the free cores, and so do nearly all
// encoders and prompts; the ones that try every thread cost little; when the host frees up,
// every graph is back on all threads within a few requests.
TEST(ThreadPolicy, RequestsOnABusyHost) {
    constexpr int kStep = 1, kPrompt = 2, kEncoder = 3;
    Driver d;
    Host host;
    host.busy = 1;
    host.quiet_us = 10000;  // whisper small's steps on this kind of host
    constexpr int64_t kEncoderWorkUs = 4800000, kPromptWorkUs = 80000;  // on one thread
    auto once = [&](bool few_row, int shape, int64_t work_us) {
        const int n = d.next(few_row, shape);
        const int over = n + host.busy - host.cores;
        const int64_t us = work_us / n * (over > 0 ? 2 : 1);
        d.graph(few_row, us, over > 0 ? over * us / 2 : 0, shape);
        return std::make_pair(n, us);
    };
    struct Totals {
        int64_t encoder_us = 0, step_us = 0;
        int encoders_on_all = 0, prompts_on_all = 0;
    };
    auto requests = [&](int count) {
        Totals t;
        for (int r = 0; r < count; ++r) {
            const auto enc = once(false, kEncoder, kEncoderWorkUs);
            t.encoder_us += enc.second;
            t.encoders_on_all += enc.first == 8 ? 1 : 0;
            t.prompts_on_all += once(true, kPrompt, kPromptWorkUs).first == 8 ? 1 : 0;
            for (int i = 0; i < 100; ++i) {
                const int n = d.next(true, kStep);
                const int64_t us = host.graph_us(n);
                t.step_us += us;
                d.graph(true, us, host.waited_us(n), kStep);
            }
        }
        return t;
    };
    requests(5);
    EXPECT_EQ(d.next(true, kStep), 7);
    const Totals busy = requests(300);
    EXPECT_EQ(d.next(true, kStep), 7);
    EXPECT_LT(busy.step_us, 300 * 100 * host.quiet_us * 17 / 16);
    EXPECT_LT(busy.encoder_us, 300 * kEncoderWorkUs / 7 * 21 / 20);
    EXPECT_LT(busy.encoders_on_all + busy.prompts_on_all, 300 / 20);
    host.busy = 0;
    requests(30);
    const Totals freed = requests(20);
    EXPECT_EQ(freed.encoders_on_all, 20);
    EXPECT_EQ(freed.prompts_on_all, 20);
    EXPECT_EQ(d.p.held_back(), 0);
}

}  // namespace
