/*
 * Checks the two functions that cut a repeating tail off a token list in place:
 * stop_on_repetition, which also returns whether it fired, and trim_repetition_at_budget_stop,
 * which returns nothing. Small helpers build token lists, and each table row runs one function on
 * a copy, then compares the tokens left and the exact log line. The last two tests depend on an
 * environment switch that is read once per process, so they cannot share a process with each
 * other.
 */
#include "core/exec/repetition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

// GoogleTest builds a new fixture for each test, so no test sees log lines captured during
// another.
class Repetition : public ::testing::Test {
protected:
    vocrit::testing::LogCapture log;
};

// Zero times gives an empty list.
std::vector<int> rep(const std::vector<int> & block, int times) {
    std::vector<int> v;
    for (int i = 0; i < times; ++i) v.insert(v.end(), block.begin(), block.end());
    return v;
}

// The first list is taken by value, so it can be extended without changing the caller's.
std::vector<int> cat(std::vector<int> a, const std::vector<int> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The values are consecutive and distinct, so no shorter block repeats inside one copy.
// block_of(24) equals the first 24 tokens of block_of(25), which lets a row end one token short of
// a full copy.
std::vector<int> block_of(int b, int base = 1000) {
    std::vector<int> v;
    for (int i = 0; i < b; ++i) v.push_back(base + i);
    return v;
}

// Both tables use this row type; `what` is printed on a failure to name the row.
struct Case {
    const char * what;
    std::vector<int> in;
    std::vector<int> out;  // equal to `in` when the guard must not fire
    int block;             // block length named in the log line, 0 when it must not fire
};

TEST_F(Repetition, StopTable) {
    // The rows sit on both sides of each limit. Three-token blocks fold at 22 copies (66 tokens)
    // but not at 21 (63), the first whole number of copies to reach 64. The 25-token block folds
    // at 200 tokens and not at 199.
    const Case cases[] = {
        {"empty", {}, {}, 0},
        {"63 copies after a distinct token", cat({5}, rep({7}, 63)), cat({5}, rep({7}, 63)), 0},
        {"64 copies after a distinct token", cat({5}, rep({7}, 64)), {5, 7}, 1},
        {"100 copies alone fold to one", rep({7}, 100), {7}, 1},
        {"4-token block 16 times", rep(block_of(4), 16), block_of(4), 4},
        {"3-token block 21 times is short of 66", rep(block_of(3), 21), rep(block_of(3), 21), 0},
        {"3-token block 22 times after a prefix", cat({1, 2}, rep(block_of(3), 22)), cat({1, 2}, block_of(3)), 3},
        {"25-token block 8 times", rep(block_of(25), 8), block_of(25), 25},
        {"25-token block one short of 200",
         cat(rep(block_of(25), 7), block_of(24)),
         cat(rep(block_of(25), 7), block_of(24)), 0},
        {"49-token block 4 times", rep(block_of(49), 4), block_of(49), 49},
        {"128-token block 4 times", rep(block_of(128), 4), block_of(128), 128},
        {"129-token block is never a block", rep(block_of(129), 8), rep(block_of(129), 8), 0},
    };
    for (const Case & c : cases) {
        log.clear();
        // The function edits its argument, and the row's input must stay as it was.
        std::vector<int> v = c.in;
        const bool fired = vocrit::stop_on_repetition(v, "decode test", VOCRIT_LOG_WARN);
        EXPECT_EQ(fired, c.block != 0) << c.what;
        EXPECT_EQ(v, c.out) << c.what;
        if (c.block != 0) {
            // An ASSERT ends the test here, so lines[0] below is not read from an empty list.
            ASSERT_EQ(log.lines.size(), 1u) << c.what;
            EXPECT_EQ(log.lines[0].first, VOCRIT_LOG_WARN);
            // The count kept includes the prefix: two tokens and one 3-token block are logged as 5
            // tokens kept.
            const std::string expected = "decode test: output began repeating a " + std::to_string(c.block) +
                                         "-token block; decode stopped with the repeats dropped (" +
                                         std::to_string(c.out.size()) +
                                         " tokens kept). The transcript may be incomplete.";
            EXPECT_EQ(log.lines[0].second, expected) << c.what;
        } else {
            EXPECT_TRUE(log.lines.empty()) << c.what;
        }
    }
}

TEST_F(Repetition, BudgetTrimTable) {
    // The limits are lower here than in the stop table: 32 equal tokens fold, and a 3-token block
    // folds at 33 tokens but not at 30. A 10-token block needs 4 copies, since 3 give only 30.
    const Case cases[] = {
        {"32 equal tokens", rep({9}, 32), {9}, 1},
        {"one other token then 31 equal", cat({4}, rep({9}, 31)), cat({4}, rep({9}, 31)), 0},
        {"3-token block 11 times", rep(block_of(3), 11), block_of(3), 3},
        {"3-token block 10 times", rep(block_of(3), 10), rep(block_of(3), 10), 0},
        {"11-token block 3 times after a prefix", cat({1}, rep(block_of(11), 3)), cat({1}, block_of(11)), 11},
        {"10-token block 4 times", rep(block_of(10), 4), block_of(10), 10},
        {"10-token block 3 times is short of 40", rep(block_of(10), 3), rep(block_of(10), 3), 0},
        {"256-token block 3 times", rep(block_of(256), 3), block_of(256), 256},
    };
    for (const Case & c : cases) {
        log.clear();
        std::vector<int> v = c.in;
        // There is no return value, so the tokens left and the log line are the only evidence.
        vocrit::trim_repetition_at_budget_stop(v, "decode test", VOCRIT_LOG_INFO);
        EXPECT_EQ(v, c.out) << c.what;
        if (c.block != 0) {
            ASSERT_EQ(log.lines.size(), 1u) << c.what;
            EXPECT_EQ(log.lines[0].first, VOCRIT_LOG_INFO);
            // The number is what was removed, not what was kept: 1 + 33 tokens cut to 1 + 11 are
            // logged as 22 dropped.
            const std::string expected = "decode test: dropped " + std::to_string(c.in.size() - c.out.size()) +
                                         " tokens of a repeating " + std::to_string(c.block) +
                                         "-token block at the budget stop";
            EXPECT_EQ(log.lines[0].second, expected) << c.what;
        } else {
            EXPECT_TRUE(log.lines.empty()) << c.what;
        }
    }
}

// Run in processes of their own with VOCRIT_NO_REPETITION_GUARD set (the switch is read once).
TEST_F(Repetition, SwitchedOff) {
    // A run of 100 is past both limits, 64 and 32, so only the switch can keep it whole.
    std::vector<int> v = rep({7}, 100);
    EXPECT_FALSE(vocrit::stop_on_repetition(v, "t", VOCRIT_LOG_WARN));
    vocrit::trim_repetition_at_budget_stop(v, "t", VOCRIT_LOG_WARN);
    EXPECT_EQ(v.size(), 100u);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(Repetition, StaysOn) {
    // Each run is exactly at the limit of the function it is given.
    std::vector<int> v = rep({7}, 64);
    EXPECT_TRUE(vocrit::stop_on_repetition(v, "t", VOCRIT_LOG_WARN));
    EXPECT_EQ(v.size(), 1u);
    v = rep({7}, 32);
    vocrit::trim_repetition_at_budget_stop(v, "t", VOCRIT_LOG_WARN);
    EXPECT_EQ(v.size(), 1u);
}

}  // namespace
