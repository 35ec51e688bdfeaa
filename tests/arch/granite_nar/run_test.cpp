// granite_nar runs end to end through the public interface: an echoing language model that
// returns the BPE hypothesis, a model without a BPE head, the context limit, and batches
// through the core's serial driver.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/granite_nar/fixture.h"
#include "arch/granite_nar/granite_nar.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/tiny_session.h"
#include "vocrit.h"

namespace vocrit::granite_nar {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::TinyGraniteNar;

std::vector<float> tone(size_t n) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = 0.3f * std::sin(2.0f * 3.14159265f * 310.0f * static_cast<float>(i) / 16000.0f);
    return s;
}

struct Opened : testing::TinySession {
    explicit Opened(const TinyGraniteNar & m, int n_ctx = 0) {
        TempDir dir;
        open(m.write(dir.file("m.gguf")), n_ctx, 0, 2);
    }
};

TEST(GraniteNarRun, EchoingModelReturnsTheHypothesis) {
    TinyGraniteNar t;
    t.echo_decoder('o' + 1);  // blank 0: head id 112 is token 111, "o"
    Opened o(t);
    ASSERT_EQ(o.status, VOCRIT_OK);
    const std::vector<float> x = tone(8000);
    ASSERT_EQ(vocrit_run(o.session, x.data(), 8000, nullptr), VOCRIT_OK);
    EXPECT_STREQ(vocrit_full_text(o.session), "o");
    EXPECT_STREQ(vocrit_raw_text(o.session), "o");
    EXPECT_EQ(vocrit_returned_timestamp_kind(o.session), 0);
    EXPECT_EQ(vocrit_n_tokens(o.session), 0);
    EXPECT_EQ(vocrit_n_words(o.session), 0);
    ASSERT_EQ(vocrit_n_segments(o.session), 1);
    vocrit_segment seg;
    vocrit_segment_init(&seg);
    ASSERT_EQ(vocrit_get_segment(o.session, 0, &seg), VOCRIT_OK);
    EXPECT_EQ(seg.t1_ms, 500);
    EXPECT_STREQ(seg.text, "o");
    const auto * s = static_cast<const GraniteNarSession *>(o.session);
    EXPECT_EQ(s->n_frames, 25);
    // 25 frames: 5 windows of 6 give 10 tokens, capped at 25 / 3 = 8.
    EXPECT_EQ(s->n_audio, 8);

    // Batches go one utterance at a time through the core.
    const float * ptrs[2] = {x.data(), x.data()};
    const int counts[2] = {8000, 4000};
    ASSERT_EQ(vocrit_run_batch(o.session, ptrs, counts, 2, nullptr), VOCRIT_OK);
}

TEST(GraniteNarRun, WithoutBpeHeadTheTextIsEmpty) {
    TinyGraniteNar t;
    t.bpe_dim = 0;
    t.refresh_keys();
    Opened o(t);
    ASSERT_EQ(o.status, VOCRIT_OK);
    const std::vector<float> x = tone(8000);
    ASSERT_EQ(vocrit_run(o.session, x.data(), 8000, nullptr), VOCRIT_OK);
    EXPECT_STREQ(vocrit_full_text(o.session), "");
    ASSERT_EQ(vocrit_n_segments(o.session), 1);
    vocrit_segment seg;
    vocrit_segment_init(&seg);
    ASSERT_EQ(vocrit_get_segment(o.session, 0, &seg), VOCRIT_OK);
    EXPECT_EQ(seg.t1_ms, 500);
}

TEST(GraniteNarRun, AudioShorterThanOneTokenGivesEmptyText) {
    TinyGraniteNar t;
    t.echo_decoder('o' + 1);
    Opened o(t);
    ASSERT_EQ(o.status, VOCRIT_OK);
    const std::vector<float> x = tone(800);  // two stacked frames, under one audio token
    ASSERT_EQ(vocrit_run(o.session, x.data(), 800, nullptr), VOCRIT_OK);
    EXPECT_STREQ(vocrit_full_text(o.session), "");
    EXPECT_EQ(vocrit_n_segments(o.session), 1);
}

TEST(GraniteNarRun, ContextLimit) {
    TinyGraniteNar t;
    t.echo_decoder('o' + 1);
    const std::vector<float> x = tone(8000);
    {
        // 8 audio tokens and 8 slots fill a context of 16 exactly.
        Opened o(t, 16);
        ASSERT_EQ(o.status, VOCRIT_OK);
        EXPECT_EQ(vocrit_run(o.session, x.data(), 8000, nullptr), VOCRIT_OK);
    }
    {
        Opened o(t, 15);
        ASSERT_EQ(o.status, VOCRIT_OK);
        LogCapture log;
        EXPECT_EQ(vocrit_run(o.session, x.data(), 8000, nullptr), VOCRIT_ERR_AUDIO_TOO_LONG);
        EXPECT_TRUE(log.contains("granite_nar run: input too long \xE2\x80\x94 8 audio + 8 text tokens exceed the "
                                 "15-token context."));
    }
}

}  // namespace
}  // namespace vocrit::granite_nar
