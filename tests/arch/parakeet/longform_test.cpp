// Long-form segmentation arithmetic: block sizes, speech regions, pauses, cut choice and the
// scan that turns them into segments, driven by scripted speech regions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "nn/fastconformer/hparams.h"
#include "arch/parakeet/longform.h"

namespace vocrit::parakeet::longform {
namespace {

// Baseline shared by the tests below: 16 kHz audio and 80 ms frames. The other limits keep the
// defaults of Params, so a test sets each limit it wants to vary, while the short-tail test relies
// on the default tail limit.
Params params16k() {
    Params p;
    p.sample_rate = 16000;
    p.frame_seconds = 0.08;
    return p;
}

TEST(LongformArithmetic, RoundHalfEven) {
    const struct {
        double x;
        int64_t want;
    } rows[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {-0.5, 0}, {-1.5, -2}, {2.4999, 2}, {2.5001, 3}, {7.0, 7}};
    for (const auto & r : rows) {
        EXPECT_EQ(round_half_even(r.x), r.want) << r.x;
    }
}

TEST(LongformArithmetic, ParamsWidenStoredFloats) {
    ParakeetHParams hp;
    hp.sample_rate = 16000;
    hp.hop_length = 160;
    hp.subsampling_factor = 8;
    hp.min_pause_seconds = 0.3f;
    hp.max_segment_seconds = 30.0f;
    const Params p = longform_params(hp);
    // Exact equality is intended: widening 0.3f with a plain cast would give 0.3000000119 and fail
    // here, which would shift comparisons of pause lengths against the limit.
    EXPECT_EQ(p.min_pause_seconds, 0.3);  // not 0.30000001192...
    // One frame is hop times subsampling over rate: 160 * 8 / 16000 = 0.08 s.
    EXPECT_DOUBLE_EQ(p.frame_seconds, 0.08);
    EXPECT_EQ(p.min_tail_samples, 320);
    // The limit is inclusive: 30 s * 16000 = 480000 samples still fit, and one more sample does
    // not.
    EXPECT_TRUE(fits_one_segment(480000, p));
    EXPECT_FALSE(fits_one_segment(480001, p));
}

TEST(LongformArithmetic, ScanBlockSizes) {
    Params p = params16k();
    p.scan_block_seconds = 60.0;
    const struct {
        int64_t n;
        std::vector<int64_t> want;
    } rows[] = {
        {130 * 16000, {960000, 960000, 160000}},
        {1924800, {960000, 956800, 8000}},  // 120.3 s: the last block is kept at 0.5 s
        {960000, {960000}},
        {960001, {952001, 8000}},
        {0, {}},
    };
    // Blocks hold 60 s, or 960000 samples, and their sizes add up to n. A last block under 8000
    // samples borrows from the one before it: 1924800 leaves 4800 after two full blocks, so 3200
    // move over and give 956800 and 8000. With 960001 the single left-over sample borrows 7999.
    // Empty audio gives no blocks.
    for (const auto & r : rows) {
        EXPECT_EQ(scan_block_sizes(r.n, p), r.want) << r.n;
    }
}

TEST(LongformArithmetic, SpeechRegionsMergeGapsBeforeTheLengthFilter) {
    Params p = params16k();
    p.frame_seconds = 0.1;
    p.min_gap_seconds = 0.15;
    p.min_speech_seconds = 0.25;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Two one-frame runs 0.1 s apart merge into [0.1, 0.4) and survive the 0.25 s filter;
    // a lone frame later is dropped; NaN is never speech; a run reaching the end closes there.
    const std::vector<float> probs = {0.1f, 0.9f, 0.2f, 0.7f, 0.1f, 0.1f, 0.6f, 0.0f, nan, 0.0f, 0.9f, 0.9f, 0.9f};
    // Frames 1 and 3 span [0.1, 0.2) and [0.3, 0.4); their 0.1 s gap is under 0.15, so they join.
    // Filtering first would have dropped both at 0.1 s each. Frame 6 lies 0.2 s after that region,
    // too far to join, and is too short alone.
    const Regions r = speech_regions(probs.data(), static_cast<int>(probs.size()), p);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NEAR(r[0].first, 0.1, 1e-12);
    EXPECT_NEAR(r[0].second, 0.4, 1e-12);
    EXPECT_NEAR(r[1].first, 1.0, 1e-12);
    EXPECT_NEAR(r[1].second, 1.3, 1e-12);
    // A negative frame count reads nothing and yields no regions.
    EXPECT_TRUE(speech_regions(probs.data(), -1, p).empty());
}

TEST(LongformArithmetic, PausesIncludeLeadingAndTrailing) {
    Params p = params16k();
    p.min_pause_seconds = 0.2;
    // The regions come in unsorted on purpose. In time order the gap from 2.0 to 2.1 is only 0.1
    // s, below the 0.2 s minimum, so it is no pause; the total of 5.0 s closes the trailing one.
    const Regions pauses = pauses_from_speech({{3.0, 4.0}, {0.5, 2.0}, {2.1, 2.5}}, 5.0, p);
    const Regions want = {{0.0, 0.5}, {2.5, 3.0}, {4.0, 5.0}};
    EXPECT_EQ(pauses, want);
}

TEST(LongformArithmetic, NextCut) {
    Params p = params16k();
    p.min_segment_seconds = 1.0;
    p.max_segment_seconds = 10.0;
    const struct {
        const char * what;
        Regions pauses;
        double want;
    } rows[] = {
        {"no pause", {}, 10.0},
        {"a pause wholly inside beats a later midpoint", {{2.0, 3.0}, {9.0, 10.8}}, 2.5},
        {"the later of two wholly inside", {{2.0, 3.0}, {5.0, 6.0}}, 5.5},
        {"only a midpoint inside", {{0.2, 2.0}, {9.5, 12.0}}, 1.1},
        {"nothing in the window", {{0.0, 0.5}, {12.0, 13.0}}, 10.0},
    };
    // The window for a cut is [1, 10]. A pause lying entirely inside it wins over one that merely
    // has its midpoint there: [9, 10.8] has midpoint 9.9 but sticks out, so 2.5 is chosen. Failing
    // that a midpoint inside will do, (0.2 + 2.0) / 2 = 1.1, and failing that the cut falls at the
    // maximum, 10.
    for (const auto & r : rows) {
        EXPECT_DOUBLE_EQ(next_cut(r.pauses, p), r.want) << r.what;
    }
}

// Speech given on the utterance's time line in seconds; the callback answers each block with
// the parts inside it, relative to the block start.
struct Script {
    Regions speech;
    int calls = 0;
    vocrit_status fail_at = VOCRIT_OK;
    // Compared with a zero-based call number, so -1 never matches and the script does not fail.
    int fail_call = -1;

    // The returned function holds a pointer to this Script but its own copy of the parameters, so
    // the Script must outlive the scan. The call count carries on across scans that use the same
    // Script.
    SpeechOfBlock callback(const Params & p) {
        return [this, p](int64_t b, int64_t len, Regions & out) -> vocrit_status {
            if (calls++ == fail_call) {
                return fail_at;
            }
            const double s = static_cast<double>(b) / p.sample_rate;
            const double e = static_cast<double>(b + len) / p.sample_rate;
            for (const auto & r : speech) {
                const double a = std::max(r.first, s);
                const double z = std::min(r.second, e);
                // Speech that misses the block, or only touches its edge, is skipped, so no empty
                // region is reported. For a block from 10 s to 15 s, speech from 7 to 15 is
                // clipped to 10 to 15 and reported as 0 to 5.
                if (z > a) {
                    out.emplace_back(a - s, z - s);
                }
            }
            return VOCRIT_OK;
        };
    }
};

struct Seg {
    double start, length;  // seconds
};

std::vector<Seg> seconds(const std::vector<Segment> & segs, int rate) {
    std::vector<Seg> out;
    for (const auto & s : segs) {
        out.push_back({static_cast<double>(s.start) / rate, static_cast<double>(s.length) / rate});
    }
    return out;
}

TEST(LongformSegments, Table) {
    Params p = params16k();
    p.max_segment_seconds = 10.0;
    p.min_segment_seconds = 1.0;
    p.scan_block_seconds = 10.0;
    const struct {
        const char * what;
        double total;
        Regions speech;
        std::vector<Seg> want;
    } rows[] = {
        {"short audio is one segment", 8.0, {}, {{0.0, 8.0}}},
        {"cut at a pause midpoint", 15.0, {{0.0, 6.0}, {7.0, 15.0}}, {{0.0, 6.5}, {6.5, 8.5}}},
        {"no pause: cut at the longest segment", 15.0, {{0.0, 15.0}}, {{0.0, 10.0}, {10.0, 5.0}}},
        {"a cut-off part without speech is dropped", 15.0, {{11.0, 14.0}}, {{5.5, 9.5}}},
        {"a remainder without speech is dropped", 15.0, {{0.0, 9.0}}, {{0.0, 10.0}}},
    };
    // Audio that fits one segment is kept even without speech. In the fourth row the leading pause
    // runs from 0 to 11, so the cut is at 5.5 and the silent part before it goes. In the last row
    // the trailing pause from 9 to 15 has its midpoint at 12, outside the window, so the cut is at
    // 10 and the silent 5 s after it go.
    for (const auto & r : rows) {
        Script script;
        script.speech = r.speech;
        std::vector<Segment> segs;
        const int64_t n = round_half_even(r.total * p.sample_rate);
        ASSERT_EQ(pause_segments(n, p, script.callback(p), segs), VOCRIT_OK) << r.what;
        const std::vector<Seg> got = seconds(segs, p.sample_rate);
        ASSERT_EQ(got.size(), r.want.size()) << r.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].start, r.want[i].start, 1e-9) << r.what << " segment " << i;
            EXPECT_NEAR(got[i].length, r.want[i].length, 1e-9) << r.what << " segment " << i;
        }
        int64_t end = 0;
        for (const auto & s : segs) {
            EXPECT_GE(s.start, end) << r.what;  // disjoint, in order
            end = s.start + s.length;
        }
        // Holes between segments are allowed, because silent parts are dropped; overlap or running
        // past the audio is not.
        EXPECT_LE(end, n) << r.what;
    }
}

TEST(LongformSegments, ShortTailAfterACutIsDropped) {
    Params p = params16k();
    p.max_segment_seconds = 10.0;
    p.scan_block_seconds = 10.0;
    Script script;
    script.speech = {{0.0, 10.01}};
    std::vector<Segment> segs;
    // 10 s + 319 samples: the cut at 10 s leaves 319 samples of speech, below the 320 kept.
    ASSERT_EQ(pause_segments(160000 + 319, p, script.callback(p), segs), VOCRIT_OK);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].length, 160000);
    // The same vector is passed again and ends with two segments, not three, so a scan replaces
    // what the vector held.
    ASSERT_EQ(pause_segments(160000 + 320, p, script.callback(p), segs), VOCRIT_OK);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[1].length, 320);
}

TEST(LongformSegments, ZeroLengthCutFallsBackToTheLongestSegment) {
    Params p = params16k();
    p.max_segment_seconds = 10.0;
    p.min_segment_seconds = 0.0;
    p.min_pause_seconds = 0.0;
    p.scan_block_seconds = 12.0;
    Script script;
    // Speech from 0 gives a zero-length leading pause whose midpoint, 0, would be the cut
    // and would never advance.
    script.speech = {{0.0, 25.0}};
    std::vector<Segment> segs;
    ASSERT_EQ(pause_segments(25 * 16000, p, script.callback(p), segs), VOCRIT_OK);
    // Past the first segment the test pins the count and that the last one ends with the audio, at
    // 400000 samples: the scan both finishes and covers the tail.
    ASSERT_EQ(segs.size(), 4u);
    EXPECT_EQ(segs[0].start, 0);
    EXPECT_EQ(segs[0].length, 160000);
    EXPECT_EQ(segs.back().start + segs.back().length, 25 * 16000);
}

TEST(LongformSegments, CallbackFailureKeepsSegmentsSoFar) {
    Params p = params16k();
    p.max_segment_seconds = 10.0;
    p.scan_block_seconds = 10.0;
    Script script;
    script.speech = {{0.0, 40.0}};
    // The third block fails. By then the first 10 s segment has been settled, and it stays in the
    // output while the callback's own status is returned.
    script.fail_call = 2;
    script.fail_at = VOCRIT_ERR_ABORTED;
    std::vector<Segment> segs;
    EXPECT_EQ(pause_segments(40 * 16000, p, script.callback(p), segs), VOCRIT_ERR_ABORTED);
    EXPECT_EQ(segs.size(), 1u);
}

}  // namespace
}  // namespace vocrit::parakeet::longform
