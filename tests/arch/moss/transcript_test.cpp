// The moss diarized transcript parser and the result policy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/moss/transcript.h"
#include "text/spaces.h"

namespace vocrit::moss {
namespace {

// Checks how moss output with [seconds] and [Sn] tags becomes segments, speaker turns and plain
// text, and how the run parameters then decide which speakers and times are kept. Parser results
// are copied by segs into Seg, a flat form that can be compared and printed, with speaker 0
// meaning no speaker. The policy tests parse first and then apply the policy to the same lists, as
// it edits them in place.
struct Seg {
    std::string text;
    int64_t t0, t1;
    int speaker;
    bool operator==(const Seg & o) const { return text == o.text && t0 == o.t0 && t1 == o.t1 && speaker == o.speaker; }
};

// It has to be in Seg's namespace, where gtest finds it by argument lookup and uses it to print a
// mismatch.
std::ostream & operator<<(std::ostream & os, const Seg & s) {
    return os << "{" << s.text << ", " << s.t0 << ", " << s.t1 << ", S" << s.speaker << "}";
}

std::vector<Seg> segs(const std::vector<vocrit_session::SegmentEntry> & v) {
    std::vector<Seg> out;
    for (const auto & e : v) out.push_back({e.text, e.t0_ms, e.t1_ms, e.speaker});
    return out;
}

TEST(MossTranscript, Parses) {
    const struct {
        const char * text;
        // The clip length closes the last segment when no time tag ends the text: "hi" ends at
        // 9000 without the trailing [7.25].
        int64_t audio_ms;
        // A time counts only next to a speaker tag or at the end of the text, so "a [3.5] b" keeps
        // its brackets. Between two speakers, one time is both end and start, while two leave a
        // gap, as in 1000 and 2000. An end before its start is raised to it: [5] then [3] gives
        // 5000 to 5000.
        std::vector<Seg> segments;
        const char * full;
    } rows[] = {
        {"intro [0.00][S1]hello there [2.5][S2] hi [7.25]", 9000,
         {{"intro", 0, 0, 0}, {"hello there", 0, 2500, 1}, {"hi", 2500, 7250, 2}}, "intro hello there hi"},
        {"intro [0.00][S1]hello there [2.5][S2] hi ", 9000,
         {{"intro", 0, 0, 0}, {"hello there", 0, 2500, 1}, {"hi", 2500, 9000, 2}}, "intro hello there hi"},
        {"[S1]a[S2]b", 4000, {{"a", 0, 0, 1}, {"b", 0, 4000, 2}}, "a b"},
        {"[1.0][2.0][S3]x", 5000, {{"[1.0]", 0, 2000, 0}, {"x", 2000, 5000, 3}}, "[1.0] x"},
        {"[S1]a[1.0][2.0][S2]b", 5000, {{"a", 0, 1000, 1}, {"b", 2000, 5000, 2}}, "a b"},
        {"[S1]a [3.5] b", 5000, {{"a [3.5] b", 0, 5000, 1}}, "a [3.5] b"},
        {"[5][S1]a[3]", 9000, {{"a", 5000, 5000, 1}}, "a"},
        {"[0.0005][S1]x", 9000, {{"x", 1, 9000, 1}}, "x"},
        {"[0.0004][S1]x", 9000, {{"x", 0, 9000, 1}}, "x"},
        {"[1.9995][S1]x", 9000, {{"x", 2000, 9000, 1}}, "x"},
        {"[S007]  \t", 100, {{"", 0, 100, 7}}, ""},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.text);
        std::vector<vocrit_session::SegmentEntry> s;
        std::vector<SpeakerSegmentEntry> sp;
        std::string full;
        ASSERT_TRUE(parse_diarized_transcript(r.text, r.audio_ms, s, sp, full));
        EXPECT_EQ(segs(s), r.segments);
        EXPECT_EQ(full, r.full);
        // Text without a speaker, such as "intro", makes a segment but no speaker turn.
        size_t turns = 0;
        for (const Seg & e : r.segments) turns += e.speaker != 0;
        EXPECT_EQ(sp.size(), turns);
    }
}

TEST(MossTranscript, TextsWithoutTags) {
    // Without a valid speaker tag the parser returns false. Number 0 is refused, and so is
    // 2147483648, one more than a 32-bit int holds.
    for (const char * t : {"[S0]x", "[S]x", "[Sx]", "[1.]", "[.5]", "plain", "", "[S2147483648]x", "[1.5"}) {
        SCOPED_TRACE(t);
        // The lists and text are filled beforehand to show that a refusal leaves them untouched.
        std::vector<vocrit_session::SegmentEntry> s = {{}};
        std::vector<SpeakerSegmentEntry> sp;
        std::string full = "kept";
        EXPECT_FALSE(parse_diarized_transcript(t, 1000, s, sp, full));
        EXPECT_EQ(s.size(), 1u);
        EXPECT_EQ(full, "kept");
    }
}

TEST(MossTranscript, TimeTags) {
    // Digits are needed on both sides of the dot, and fractions round to the nearest millisecond:
    // 0.5 ms becomes 1 and 0.49 ms becomes 0. The largest row still fits after the multiplication
    // by 1000, while twenty nines overflow and are refused.
    const struct {
        const char * text;
        bool ok;
        int64_t ms;
    } rows[] = {{"[1.5]", true, 1500},   {"[1.25]", true, 1250}, {"[0.0005]", true, 1}, {"[0.00049]", true, 0},
                {"[12]", true, 12000},   {"[1.]", false, 0},     {"[.5]", false, 0},    {"[1.5", false, 0},
                {"[a]", false, 0},       {"[99999999999999999999]", false, 0},
                {"[9223372036854775]", true, 9223372036854775000LL}};
    for (const auto & r : rows) {
        SCOPED_TRACE(r.text);
        int64_t ms = -7;
        size_t end = 0;
        EXPECT_EQ(try_time(r.text, 0, ms, end), r.ok);
        if (r.ok) {
            EXPECT_EQ(ms, r.ms);
            // The end is the offset just past the closing bracket, 5 for "[1.5]".
            EXPECT_EQ(end, std::string(r.text).size());
        }
    }
    EXPECT_EQ(trimmed(" \t\r\na b\n "), "a b");
}

TEST(MossTranscript, ResultPolicy) {
    const struct {
        int diarize, timestamps;
        bool speakers_kept, times_kept;
        // The last row shows how 1 resolves: off for diarize, on for timestamps.
        int kind;
    } rows[] = {{2, 2, true, true, 2}, {2, 0, true, false, 0}, {0, 2, false, true, 2}, {0, 0, false, false, 0},
                {1, 1, false, true, 2}};
    for (const auto & r : rows) {
        // The trace reads as two digits, so 20 is diarize 2 with timestamps 0.
        SCOPED_TRACE(r.diarize * 10 + r.timestamps);
        std::vector<vocrit_session::SegmentEntry> s;
        std::vector<SpeakerSegmentEntry> sp;
        std::string full;
        ASSERT_TRUE(parse_diarized_transcript("[1.0][S1]a[2.0][S2]b", 3000, s, sp, full));
        vocrit_run_params p;
        vocrit_run_params_init(&p);
        p.diarize = r.diarize;
        p.timestamps = r.timestamps;
        apply_result_policy(&p, s, sp);
        EXPECT_EQ(returned_timestamp_kind(&p), r.kind);
        EXPECT_EQ(s[0].speaker, r.speakers_kept ? 1 : 0);
        EXPECT_EQ(sp.size(), r.speakers_kept ? 2u : 0u);
        // The second segment is used because its parsed start is 2000, so a 0 can only come from
        // the policy.
        EXPECT_EQ(s[1].t0_ms, r.times_kept ? 2000 : 0);
        if (r.speakers_kept) EXPECT_EQ(sp[1].t1_ms, r.times_kept ? 3000 : 0);
        EXPECT_EQ(full, "a b");
    }
    std::vector<vocrit_session::SegmentEntry> s = {{"x", 5, 9}};
    std::vector<SpeakerSegmentEntry> sp = {{}};
    // Null parameters turn both off: the turns are removed and the times set to 0.
    apply_result_policy(nullptr, s, sp);
    EXPECT_TRUE(sp.empty());
    EXPECT_EQ(s[0].t1_ms, 0);
    EXPECT_FALSE(diarize_resolves_on(nullptr));
    EXPECT_EQ(returned_timestamp_kind(nullptr), 0);
}

}  // namespace
}  // namespace vocrit::moss
