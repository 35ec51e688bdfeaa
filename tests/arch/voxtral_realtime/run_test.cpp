// voxtral_realtime offline and batched recognition through the public interface, with the
// steered tiny decoder whose tokens are known in advance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/voxtral_realtime/common.h"
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "support/log_capture.h"

namespace {

using vocrit::testing::LogCapture;
using namespace vxrt_test;

// Runs one clip with speculation width k, leaving the other parameters at their initial values.
vocrit_status run_k(vocrit_session * s, const std::vector<float> & x, int k, uint64_t size = 0) {
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.speculative_tokens = k;
    if (size != 0) p.struct_size = size;
    return vocrit_run(s, x.data(), (int) x.size(), &p);
}

// Returns the text of the only segment. Failures come back as bracketed text instead of stopping
// the test, so the caller's comparison prints what went wrong. t1 is written only once a segment
// has been read, which is why the caller starts it at -1.
std::string segment_text(vocrit_session * s, int64_t * t1 = nullptr) {
    if (vocrit_n_segments(s) != 1) return "<segments: " + std::to_string(vocrit_n_segments(s)) + ">";
    vocrit_segment seg;
    vocrit_segment_init(&seg);
    if (vocrit_get_segment(s, 0, &seg) != VOCRIT_OK) return "<no segment>";
    if (t1 != nullptr) *t1 = seg.t1_ms;
    return seg.text != nullptr ? seg.text : "";
}

TEST(VxrtRun, SpeculationWidthsGiveTheStepLoopsTranscript) {
    TempDir dir;
    TinyVoxtralRealtime m;
    Loaded l(m, dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<float> x = tone(16000);
    // The expectation follows from the fixture and the number of samples, not from what the tone
    // sounds like. The check that it isn't empty keeps the comparisons below from passing on two
    // empty strings.
    const std::string want = expected_text(m, x.size());
    ASSERT_FALSE(want.empty());
    // By the width rule tested below, these requests become 0, 1, 2, 8, 8 and 1. Speculation may
    // change how many tokens are tried at once, but never the transcript.
    for (int k : {0, 1, 2, 8, 20, -5}) {
        ASSERT_EQ(run_k(l.session, x, k), VOCRIT_OK) << k;
        EXPECT_EQ(std::string(vocrit_full_text(l.session)), want) << k;
        int64_t t1 = -1;
        EXPECT_EQ(segment_text(l.session, &t1), want) << k;
        // 16000 samples at 16 kHz last 1000 ms, so the segment ends with the clip and not with the
        // padding added around it.
        EXPECT_EQ(t1, 1000) << k;
    }
    EXPECT_EQ(vocrit_n_tokens(l.session), 0);
}

// The field counts only if struct_size covers it completely. With 67 bytes the value 5 is ignored
// and the width is 1; with 68 bytes the value 0 is read and stays 0. Negative values become 1 and
// anything above 8 is cut to 8, as 20 shows. Null parameters also give 1.
TEST(VxrtRun, SpeculationWidthRule) {
    using vocrit::voxtral_realtime::speculation_width;
    EXPECT_EQ(speculation_width(nullptr), 1);
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    const struct {
        uint64_t size;
        int value, want;
    } rows[] = {{64, 0, 1}, {67, 5, 1}, {68, 0, 0}, {104, -1, 1}, {104, -5, 1}, {104, 1, 1},
                {104, 2, 2}, {104, 8, 8}, {104, 20, 8}};
    for (const auto & r : rows) {
        p.struct_size = r.size;
        p.speculative_tokens = r.value;
        EXPECT_EQ(speculation_width(&p), r.want) << r.size << " " << r.value;
    }
}

TEST(VxrtRun, EndOfSequenceStopsDecodingAndRawTextKeepsControlTokens) {
    TempDir dir;
    TinyVoxtralRealtime m;
    m.ending_chain();
    Loaded l(m, dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<float> x = tone(8000);
    for (int k : {0, 4}) {
        ASSERT_EQ(run_k(l.session, x, k), VOCRIT_OK);
        EXPECT_EQ(std::string(vocrit_full_text(l.session)), "hi there friend") << k;
    }
    // The loop chain passes the streaming pad, which the raw text keeps.
    TinyVoxtralRealtime loop;
    TempDir dir2;
    Loaded l2(loop, dir2);
    ASSERT_EQ(run_k(l2.session, x, 0), VOCRIT_OK);
    const auto * s = static_cast<const vocrit::voxtral_realtime::Session *>(l2.session);
    // The pad has to be looked for in the session's raw text, since the published text drops
    // control tokens. Checking both proves that the pad was decoded and then filtered out.
    EXPECT_NE(s->raw_text.find("[STREAMING_PAD]"), std::string::npos);
    EXPECT_EQ(std::string(vocrit_full_text(l2.session)).find("STREAMING"), std::string::npos);
}

TEST(VxrtRun, SmallVocabularyDraftsFallBackToThePad) {
    // Fewer than 33 pieces: the usual draft id 32 names no token.
    TempDir dir;
    TinyVoxtralRealtime m;
    m.vocab = 30;
    m.pad_id = 24;
    // The chain runs through the streaming pad, so it is set up after pad_id has moved to 24. Id
    // 32 would lie outside this vocabulary of 30.
    m.loop_chain();
    Loaded l(m, dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<float> x = tone(6000);
    // Width 8 makes the run draft tokens, which a step-by-step run would not do.
    ASSERT_EQ(run_k(l.session, x, 8), VOCRIT_OK);
    EXPECT_EQ(std::string(vocrit_full_text(l.session)), expected_text(m, x.size()));
}

TEST(VxrtRun, ClipBeyondThePositionCapIsRefused) {
    TempDir dir;
    TinyVoxtralRealtime m;
    m.max_positions = 120;
    Loaded l(m, dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    LogCapture logs;
    // A clip of n times 64 samples yields n + 73 audio tokens, so 60 gives 133, and the message
    // counts one position more. The later clip of 20 gives 93 and fits under 120, which also shows
    // that a refusal leaves the session usable.
    EXPECT_EQ(run_k(l.session, tone(64 * 60), 0), VOCRIT_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(logs.contains("clip needs 134 positions > model max 120", VOCRIT_LOG_ERROR));
    EXPECT_EQ(run_k(l.session, tone(64 * 20), 1), VOCRIT_OK);
}

TEST(VxrtRun, LongClipGrowsTheDecoderCache) {
    TempDir dir;
    TinyVoxtralRealtime m;
    Loaded l(m, dir, 0);
    ASSERT_EQ(l.status, VOCRIT_OK);
    // 2043 audio tokens: the speculative loop writes rows up to 2050.
    const std::vector<float> x = tone(64 * (2043 - 73));
    // The width matters here: 2043 tokens alone would fit the initial 2048 rows, and it is the
    // drafts written past the end, up to 2050, that force the step to 4096.
    ASSERT_EQ(run_k(l.session, x, 8), VOCRIT_OK);
    const auto * s = static_cast<const vocrit::voxtral_realtime::Session *>(l.session);
    EXPECT_EQ(s->kv.n_ctx, 4096);
    EXPECT_EQ(std::string(vocrit_full_text(l.session)), expected_text(m, x.size()));
}

// ---- batches --------------------------------------------------------------------------------

struct BatchOut {
    // Outcome of the whole call. It can be VOCRIT_OK while single clips fail, and those are
    // recorded in statuses.
    vocrit_status status;
    std::vector<int> statuses;
    std::vector<std::string> texts;
};

// Runs the clips as one batch and copies the results out, so they survive later runs on the same
// session. The pointers borrow from clips, which must stay alive during the call.
BatchOut run_batch(vocrit_session * s, const std::vector<std::vector<float>> & clips, bool with_null) {
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    for (const auto & c : clips) {
        ptrs.push_back(c.data());
        counts.push_back((int) c.size());
    }
    if (with_null) {
        // The null clip goes in at index 1 and moves the later clips up by one. This needs at
        // least one clip in the list.
        ptrs.insert(ptrs.begin() + 1, nullptr);
        counts.insert(counts.begin() + 1, 0);
    }
    BatchOut o;
    o.status = vocrit_run_batch(s, ptrs.data(), counts.data(), (int) ptrs.size(), nullptr);
    for (int i = 0; i < vocrit_batch_n_results(s); ++i) {
        o.statuses.push_back(vocrit_batch_status(s, i));
        const char * t = vocrit_batch_full_text(s, i);
        o.texts.push_back(t != nullptr ? t : "");
    }
    return o;
}

TEST(VxrtBatch, BatchEqualsSerialRuns) {
    TempDir dir;
    TinyVoxtralRealtime m;
    // The clips need about 113, 163, 223 and 80 tokens, so a cap of 200 refuses only the third.
    m.max_positions = 200;
    Loaded l(m, dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    // The third clip needs more positions than the model has.
    const std::vector<std::vector<float>> clips = {tone(64 * 40, 300.0f), tone(64 * 90, 500.0f), tone(64 * 150),
                                                   tone(64 * 7, 900.0f)};
    const BatchOut b = run_batch(l.session, clips, true);
    ASSERT_EQ(b.status, VOCRIT_OK);
    ASSERT_EQ(b.statuses.size(), 5u);
    EXPECT_EQ(b.statuses[1], VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(b.statuses[3], VOCRIT_ERR_AUDIO_TOO_LONG);
    // Result positions and the clips they belong to. The null entry shifts clip 1 to result 2 and
    // clip 3 to result 4; result 3 is the refused clip.
    const size_t idx[] = {0, 2, 4};
    const size_t clip[] = {0, 1, 3};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(b.statuses[idx[i]], VOCRIT_OK) << i;
        ASSERT_EQ(run_k(l.session, clips[clip[i]], 0), VOCRIT_OK);
        EXPECT_EQ(b.texts[idx[i]], std::string(vocrit_full_text(l.session))) << i;
        EXPECT_EQ(b.texts[idx[i]], expected_text(m, clips[clip[i]].size())) << i;
    }
    // The same clip count again reuses the batched cache.
    const auto * s = static_cast<const vocrit::voxtral_realtime::Session *>(l.session);
    // The address is taken after the serial runs and compared after a second batch, but only when
    // dec_flash is set.
    const void * buffer = s->kv_batched.buffer;
    const BatchOut again = run_batch(l.session, clips, true);
    EXPECT_EQ(again.texts, b.texts);
    if (s->dec_flash) EXPECT_EQ(s->kv_batched.buffer, buffer);
}

TEST(VxrtBatch, ModelWithoutPositionCapKeepsEveryClip) {
    TempDir dir;
    TinyVoxtralRealtime m;
    // Zero means that there is no cap. Read as a limit of zero positions, it would refuse both
    // clips.
    m.max_positions = 0;
    Loaded l(m, dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<std::vector<float>> clips = {tone(64 * 30), tone(64 * 45, 700.0f)};
    const BatchOut b = run_batch(l.session, clips, false);
    ASSERT_EQ(b.status, VOCRIT_OK);
    ASSERT_EQ(b.statuses.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(b.statuses[i], VOCRIT_OK);
        EXPECT_EQ(b.texts[i], expected_text(m, clips[i].size()));
    }
}

}  // namespace
