// The piece policy's decisions as a function of what pieces showed: quiet pieces keep every
// thread; the threads of a piece that lost their core for long are left out of the next at once,
// at most half of them, and not again right after; on a host with room for them, only when the
// next piece loses threads too;
// one more is tried after quiet pieces, a failed try doubles the wait and a good one brings the
// shortest back; the steps' recent hold is taken as a floor. Simulated hosts check the loop: the
// count settles on the free cores from the first pieces of a fresh policy, the tries cost little,
// and every thread comes back when the cores free up.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/backend/piece_policy.h"

namespace {

using vocrit::PiecePolicy;
using vocrit::PieceRun;

constexpr int64_t kPieceUs = 3000;

// Feeds one piece at the policy's own count; returns the count it ran on.
struct Driver {
    PiecePolicy p;
    int asked = 8;
    int piece(int n_stalled, int64_t duration_us = kPieceUs) {
        const int n = p.threads_for(asked);
        PieceRun r;
        r.n_asked = asked;
        r.n_used = n;
        r.duration_us = duration_us;
        r.n_stalled = n_stalled;
        p.observe(r);
        return n;
    }
};

TEST(PiecePolicy, WhatALongWaitIs) {
    const struct {
        int64_t waited_us, duration_us;
        bool stalled;
    } cases[] = {{0, 3000, false}, {-5, 3000, false}, {999, 3000, false},    {1000, 3000, true},
                 {1, 1, true},     {0, 0, false},     {33332, 100000, false}, {33334, 100000, true}};
    for (const auto & c : cases) {
        EXPECT_EQ(PiecePolicy::stalled(c.waited_us, c.duration_us), c.stalled)
            << c.waited_us << " us of " << c.duration_us;
    }
}

// A piece's stalled threads are left out; with none, one thread when all their waits together
// reach an eighth of the piece (a busy program's share moved from thread to thread).
TEST(PiecePolicy, ThreadsLostInAPiece) {
    const struct {
        int n_stalled;
        int64_t waited_us, duration_us;
        int lost;
    } cases[] = {{0, 0, 3000, 0}, {0, 374, 3000, 0}, {0, 375, 3000, 1}, {0, 2900, 3000, 1}, {3, 0, 3000, 3},
                 {2, 100, 3000, 2}};
    for (const auto & c : cases) {
        PieceRun r;
        r.n_asked = 8;
        r.n_used = 8;
        r.n_stalled = c.n_stalled;
        r.waited_us = c.waited_us;
        r.duration_us = c.duration_us;
        EXPECT_EQ(PiecePolicy::lost_threads(r), c.lost) << c.n_stalled << " stalled, " << c.waited_us << " us waited";
    }
}

TEST(PiecePolicy, QuietPiecesKeepEveryThread) {
    Driver d;
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(d.piece(0), 8) << "piece " << i;
    EXPECT_EQ(d.p.held_back(), 0);
}

// A fresh policy's first piece that stalls leaves out as many threads as lost their core, at
// most half of them at once, never the last one.
TEST(PiecePolicy, AStalledPieceLeavesItsStalledThreadsOut) {
    const struct {
        int asked, stalled, next;
    } cases[] = {{8, 1, 7}, {8, 4, 4}, {8, 7, 4}, {8, 8, 4}, {3, 3, 1}, {2, 1, 1}, {1, 1, 1}, {4, 0, 4}};
    for (const auto & c : cases) {
        Driver d;
        d.asked = c.asked;
        EXPECT_EQ(d.piece(c.stalled), c.asked) << c.asked << " asked, " << c.stalled << " stalled";
        EXPECT_EQ(d.p.threads_for(c.asked), c.next) << c.asked << " asked, " << c.stalled << " stalled";
    }
    // The piece right after may still run with the old placement: its stalls leave nobody out;
    // the next one's are counted from the threads it ran on.
    Driver d;
    d.piece(1);
    EXPECT_EQ(d.piece(2), 7);
    EXPECT_EQ(d.p.threads_for(8), 7);
    EXPECT_EQ(d.piece(2), 7);
    EXPECT_EQ(d.p.threads_for(8), 5);
}

// On a host that shows a free core for every thread, one piece's lost threads are a short task's:
// they are left out only when the next piece loses threads too; a quiet piece between forgets it.
// A failed try is a failed try whatever the host shows.
TEST(PiecePolicy, AHostWithRoomNeedsTwoStalledPiecesInARow) {
    const struct {
        const char * name;
        std::vector<int> stalled;  // per piece
        std::vector<bool> room;
        int next;
    } cases[] = {
        {"one stall, room", {2}, {true}, 8},
        {"one stall, no room", {2}, {false}, 6},
        {"two in a row, room", {2, 2}, {true, true}, 6},
        {"a quiet piece between", {2, 0, 2}, {true, true, true}, 8},
        {"room, then none", {1, 1}, {true, false}, 7},
    };
    for (const auto & c : cases) {
        Driver d;
        for (size_t i = 0; i < c.stalled.size(); ++i) {
            PieceRun r;
            r.n_asked = d.asked;
            r.n_used = d.p.threads_for(d.asked);
            r.duration_us = kPieceUs;
            r.n_stalled = c.stalled[i];
            r.host_has_room = c.room[i];
            d.p.observe(r);
        }
        EXPECT_EQ(d.p.threads_for(d.asked), c.next) << c.name;
    }
    Driver d;
    d.p.hold_at_least(1);
    for (int i = 0; i < PiecePolicy::k_probe_min; ++i) d.piece(0);
    ASSERT_TRUE(d.p.probing());
    PieceRun r;
    r.n_asked = 8;
    r.n_used = d.p.threads_for(8);
    r.duration_us = kPieceUs;
    r.n_stalled = 1;
    r.host_has_room = true;
    d.p.observe(r);
    EXPECT_EQ(d.p.threads_for(8), 7) << "a failed try";
}

TEST(PiecePolicy, TriesAThreadAgainAfterQuietPieces) {
    Driver d;
    d.piece(1);
    ASSERT_EQ(d.p.held_back(), 1);
    for (int i = 0; i < PiecePolicy::k_probe_min - 1; ++i) ASSERT_EQ(d.piece(0), 7);
    EXPECT_EQ(d.piece(0), 7);
    EXPECT_TRUE(d.p.probing());
    EXPECT_EQ(d.piece(0), 8);  // the try finds a free core
    EXPECT_EQ(d.p.held_back(), 0);
    EXPECT_EQ(d.p.probe_wait(), PiecePolicy::k_probe_min);
}

TEST(PiecePolicy, AFailedTryDoublesTheWaitUpToItsLimit) {
    Driver d;
    d.piece(1);
    std::vector<int> waits;
    for (int t = 0; t < 9; ++t) {
        const int wait = d.p.probe_wait();
        for (int i = 0; i < wait; ++i) ASSERT_EQ(d.piece(0), 7) << "try " << t << ", piece " << i;
        ASSERT_TRUE(d.p.probing());
        ASSERT_EQ(d.piece(1), 8) << "try " << t;  // the thread tried shares a core
        ASSERT_EQ(d.p.held_back(), 1);
        waits.push_back(d.p.probe_wait());
    }
    EXPECT_EQ(waits, (std::vector<int>{8, 16, 32, 64, 128, 256, 256, 256, 256}));
    for (int i = 0; i < 256; ++i) d.piece(0);
    EXPECT_EQ(d.piece(0), 8);  // a good try
    EXPECT_EQ(d.p.probe_wait(), PiecePolicy::k_probe_min);
}

// A try whose barriers waited for a thread off its core costs many quiet pieces: the wait before
// the next try grows by that much, so the failed tries cost at most 1/probe_after of the time.
TEST(PiecePolicy, AFailedTryWaitsLongerTheMoreItCost) {
    const struct {
        int64_t try_us;
        int wait;
    } cases[] = {{kPieceUs, 8}, {kPieceUs / 2, 8}, {10 * kPieceUs, 80}, {kPieceUs * 3 / 2, 12}};
    for (const auto & c : cases) {
        Driver d;
        d.piece(1);
        for (int i = 0; i < PiecePolicy::k_probe_min; ++i) d.piece(0);
        ASSERT_TRUE(d.p.probing());
        d.piece(1, c.try_us);
        EXPECT_EQ(d.p.probe_wait(), c.wait) << "a try of " << c.try_us << " us";
        for (int i = 0; i < c.wait; ++i) ASSERT_EQ(d.piece(0), 7) << "a try of " << c.try_us << " us, piece " << i;
        EXPECT_TRUE(d.p.probing()) << "a try of " << c.try_us << " us";
    }
}

// The steps' hold, while the host's contention is recent, is where a long graph starts.
TEST(PiecePolicy, TheStepsHoldIsAFloor) {
    Driver d;
    d.p.hold_at_least(2);
    EXPECT_EQ(d.piece(0), 6);
    d.p.hold_at_least(1);  // less than held: nothing changes
    EXPECT_EQ(d.p.held_back(), 2);
    d.p.hold_at_least(0);
    EXPECT_EQ(d.p.held_back(), 2);
}

// A host of 8 cores, `busy` of them held by programs that never sleep: a piece on n threads stalls
// the threads beyond the free cores. From a fresh policy the count settles on the free cores
// within the first pieces of the first graph; the tries that fail after that are few; when the
// programs end, every thread is back within a few dozen pieces.
TEST(PiecePolicy, SettlesOnTheFreeCoresFromTheFirstPieces) {
    for (int busy : {1, 4, 7}) {
        SCOPED_TRACE(std::to_string(busy) + " cores held");
        Driver d;
        int held = busy;
        auto stalled = [&](int n) { return n + held > 8 ? n + held - 8 : 0; };
        int over = 0;
        for (int i = 0; i < 2000; ++i) {
            const int n = d.p.threads_for(8);
            if (i >= 6) over += n > 8 - busy ? 1 : 0;
            d.piece(stalled(n));
            if (i == 5) EXPECT_EQ(d.p.threads_for(8), 8 - busy) << "after the first pieces";
        }
        EXPECT_LT(over, 2000 / 64) << "failed tries";
        held = 0;
        int back = 0;
        while (d.p.threads_for(8) < 8 && back < 1000) {
            d.piece(stalled(d.p.threads_for(8)));
            ++back;
        }
        EXPECT_LE(back, PiecePolicy::k_probe_max + 8 * (PiecePolicy::k_probe_min + 1))
            << "pieces before every thread is back";
    }
}

}  // namespace
