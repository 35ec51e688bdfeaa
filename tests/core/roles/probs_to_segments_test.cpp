/*
 * Checks how per-frame speaker probabilities become timed turns. Each row gives a probability grid
 * and the turns expected from it, and one further test shows that turns are appended to the list
 * passed in. A frame is active only when its probability is above 0.5, and consecutive active
 * frames of one speaker form one turn.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/roles/diarize.h"

namespace vocrit {
namespace {

struct Turn {
    int64_t t0, t1;
    int32_t speaker;
};

struct Case {
    const char * name;
    // Frame f, speaker s is at f * n_speakers + s.
    std::vector<float> probs;  // frame-major
    int n_frames;
    int n_speakers;
    double frame_ms;
    std::vector<Turn> want;
};

class ProbsToSegments : public ::testing::TestWithParam<Case> {};

TEST_P(ProbsToSegments, Turns) {
    const Case & c = GetParam();
    std::vector<SpeakerSegmentEntry> out;
    probs_to_segments(c.probs.data(), c.n_frames, c.n_speakers, c.frame_ms, out);
    ASSERT_EQ(out.size(), c.want.size());
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].t0_ms, c.want[i].t0) << i;
        EXPECT_EQ(out[i].t1_ms, c.want[i].t1) << i;
        EXPECT_EQ(out[i].speaker, c.want[i].speaker) << i;
        // No confidence is computed, and NaN marks it as unset.
        EXPECT_TRUE(std::isnan(out[i].confidence)) << i;
    }
}

// In five_frames, frames 1 and 2 are active, giving 1 * 80 to 3 * 80 = 240 ms; frame 4 runs to the
// end at 400 ms. Speakers are numbered from 1, and empty or negative dimensions give no turns.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbsToSegments,
    ::testing::Values(
        Case{"five_frames", {0.2f, 0.7f, 0.9f, 0.4f, 0.8f}, 5, 1, 80.0, {{80, 240, 1}, {320, 400, 1}}},
        Case{"always_active", {0.9f, 0.6f, 1.0f}, 3, 1, 80.0, {{0, 240, 1}}},
        Case{"half_is_inactive", {0.5f, 0.51f, 0.5f}, 3, 1, 80.0, {{80, 160, 1}}},
        Case{"never_active", {0.5f, 0.0f, 0.1f}, 3, 1, 80.0, {}},
        // Speaker 1's late turn still comes before speaker 2's early one; overlaps stay.
        Case{"by_speaker_then_start",
             {0.1f, 0.9f,  //
              0.1f, 0.9f,  //
              0.9f, 0.9f,  //
              0.9f, 0.1f},
             4, 2, 10.0, {{20, 40, 1}, {0, 30, 2}}},
        // A single active frame is a turn of one frame; no gap filling between turns.
        Case{"no_merging", {0.9f, 0.1f, 0.9f}, 3, 1, 40.0, {{0, 40, 1}, {80, 120, 1}}},
        // Times are rounded half away from zero: 12.5 -> 13, 37.5 -> 38.
        Case{"rounding", {0.1f, 0.9f, 0.9f, 0.1f}, 4, 1, 12.5, {{13, 38, 1}}},
        Case{"no_frames", {}, 0, 2, 80.0, {}},
        Case{"no_speakers", {0.9f}, 1, 0, 80.0, {}},
        Case{"negative_frames", {0.9f}, -1, 1, 80.0, {}}),
    [](const ::testing::TestParamInfo<Case> & i) { return std::string(i.param.name); });

TEST(ProbsToSegmentsAppend, KeepsWhatTheListHeld) {
    std::vector<SpeakerSegmentEntry> out(1);
    // A marker no real turn here could carry, since the only speaker is number 1.
    out[0].speaker = 7;
    const float p[] = {0.9f};
    probs_to_segments(p, 1, 1, 80.0, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].speaker, 7);
    EXPECT_EQ(out[1].t1_ms, 80);
}

}  // namespace
}  // namespace vocrit
