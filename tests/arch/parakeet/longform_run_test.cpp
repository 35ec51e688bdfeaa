// Long-form runs through the public interface: a tiny model whose voice-activity head is
// scripted to a constant answer and whose segments may be at most 2 s, so a few seconds of
// audio are cut into several segments whose results are merged.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/parakeet/fixture.h"
#include "support/files.h"
#include "support/tiny_session.h"
#include "vocrit.h"

namespace vocrit::parakeet {
namespace {

using testing::TempDir;
using testing::TinyParakeet;

std::vector<float> tone(size_t n) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) {
        s[i] = 0.3f * std::sin(2.0f * 3.14159265f * 330.0f * static_cast<float>(i) / 16000.0f);
    }
    return s;
}

// 4.1 s at 2 s per segment, scanned in blocks of 2, 1.6 and 0.5 s: segments 0-2 s, 2-4 s and 4-4.1 s when
// every frame is speech.
constexpr int k_samples = 65600;

TinyParakeet longform_model(bool speech) {
    TinyParakeet m;
    m.script_hello_world();  // TDT: tokens 0-160, 160-240, 240-400 ms of each segment
    m.vad = true;
    m.max_segment_seconds = 2.0f;
    m.scan_block_seconds = 2.0f;
    m.script_speech(speech);
    return m;
}

struct Session : testing::TinySession {
    Session(const TinyParakeet & m, const std::string & path) : TinySession(m.write(path), 0, 0, 2) {}
    vocrit_status run(const std::vector<float> & pcm, int32_t timestamps) {
        vocrit_run_params p;
        vocrit_run_params_init(&p);
        p.timestamps = timestamps;
        return vocrit_run(session, pcm.data(), static_cast<int>(pcm.size()), &p);
    }
};

struct Times {
    int64_t t0, t1;
    bool operator==(const Times & o) const { return t0 == o.t0 && t1 == o.t1; }
};

class ParakeetLongform : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(ParakeetLongform, SegmentResultsMergeOntoTheUtteranceTimeLine) {
    Session l(longform_model(true), dir.file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    ASSERT_EQ(l.run(tone(k_samples), VOCRIT_TIMESTAMPS_AUTO), VOCRIT_OK);
    EXPECT_EQ(vocrit_returned_timestamp_kind(l.session), VOCRIT_TIMESTAMPS_TOKEN);

    // The third segment is 100 ms long: its tokens end at its end, never after.
    EXPECT_STREQ(vocrit_full_text(l.session), "hello world hello world hello");
    const std::vector<Times> segs = {{0, 400}, {2000, 2400}, {4000, 4100}};
    ASSERT_EQ(vocrit_n_segments(l.session), 3);
    const char * texts[] = {"hello world", "hello world", "hello"};
    for (int i = 0; i < 3; ++i) {
        vocrit_segment g;
        vocrit_segment_init(&g);
        ASSERT_EQ(vocrit_get_segment(l.session, i, &g), VOCRIT_OK);
        EXPECT_EQ((Times{g.t0_ms, g.t1_ms}), segs[static_cast<size_t>(i)]) << i;
        EXPECT_STREQ(g.text, texts[i]);
    }
    const std::vector<Times> toks = {{0, 160},    {160, 240},  {240, 400}, {2000, 2160},
                                     {2160, 2240}, {2240, 2400}, {4000, 4100}};
    ASSERT_EQ(vocrit_n_tokens(l.session), static_cast<int>(toks.size()));
    for (int i = 0; i < vocrit_n_tokens(l.session); ++i) {
        vocrit_token t;
        vocrit_token_init(&t);
        ASSERT_EQ(vocrit_get_token(l.session, i, &t), VOCRIT_OK);
        EXPECT_EQ((Times{t.t0_ms, t.t1_ms}), toks[static_cast<size_t>(i)]) << i;
    }
    const std::vector<Times> words = {{0, 160}, {160, 400}, {2000, 2160}, {2160, 2400}, {4000, 4100}};
    ASSERT_EQ(vocrit_n_words(l.session), static_cast<int>(words.size()));
    for (int i = 0; i < vocrit_n_words(l.session); ++i) {
        vocrit_word w;
        vocrit_word_init(&w);
        ASSERT_EQ(vocrit_get_word(l.session, i, &w), VOCRIT_OK);
        EXPECT_EQ((Times{w.start_ms, w.end_ms}), words[static_cast<size_t>(i)]) << i;
    }
}

TEST_F(ParakeetLongform, TimestampModesTrimTheMergedResult) {
    Session l(longform_model(true), dir.file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    const auto pcm = tone(k_samples);
    struct Case {
        int32_t mode;
        int tokens, words;
        bool segment_times;
    };
    const Case cases[] = {
        {VOCRIT_TIMESTAMPS_NONE, 0, 0, false},
        {VOCRIT_TIMESTAMPS_SEGMENT, 0, 0, true},
        {VOCRIT_TIMESTAMPS_WORD, 0, 5, true},
        {VOCRIT_TIMESTAMPS_TOKEN, 7, 5, true},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(l.run(pcm, c.mode), VOCRIT_OK);
        EXPECT_EQ(vocrit_returned_timestamp_kind(l.session), c.mode);
        EXPECT_STREQ(vocrit_full_text(l.session), "hello world hello world hello");
        EXPECT_EQ(vocrit_n_tokens(l.session), c.tokens);
        EXPECT_EQ(vocrit_n_words(l.session), c.words);
        ASSERT_EQ(vocrit_n_segments(l.session), 3);
        vocrit_segment g;
        vocrit_segment_init(&g);
        ASSERT_EQ(vocrit_get_segment(l.session, 1, &g), VOCRIT_OK);
        EXPECT_EQ(g.t0_ms, c.segment_times ? 2000 : 0);
        EXPECT_EQ(g.n_words, c.words > 0 ? 2 : 0);
        EXPECT_EQ(g.first_word, c.words > 0 ? 2 : 0);
        EXPECT_EQ(g.first_token, c.tokens > 0 ? 3 : 0);
        EXPECT_EQ(g.n_tokens, c.tokens > 0 ? 3 : 0);
        if (c.words > 0) {
            vocrit_word w;
            vocrit_word_init(&w);
            ASSERT_EQ(vocrit_get_word(l.session, 3, &w), VOCRIT_OK);
            EXPECT_STREQ(w.text, "world");
            EXPECT_EQ(w.start_ms, 2160);
        }
    }
}

TEST_F(ParakeetLongform, NoSpeechGivesNoResult) {
    Session l(longform_model(false), dir.file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    ASSERT_EQ(l.run(tone(k_samples), VOCRIT_TIMESTAMPS_AUTO), VOCRIT_OK);
    EXPECT_STREQ(vocrit_full_text(l.session), "");
    EXPECT_EQ(vocrit_n_segments(l.session), 0);
    EXPECT_EQ(vocrit_n_tokens(l.session), 0);
}

// The abort callback is asked before every scanned block, every segment and every segment's
// encoder, and between the nodes of a long graph once enough time has passed (so a run may ask
// it more or fewer times than the one counted): stopping at any ask gives 13 and no result, and
// a run that ended before its k-th ask gives its whole result.
TEST_F(ParakeetLongform, AbortAtAnyPointDiscardsTheMergedResult) {
    Session l(longform_model(true), dir.file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    const auto pcm = tone(k_samples);
    struct Counter {
        int calls = 0;
        int stop_at = 0;  // 0: never
    } counter;
    vocrit_set_abort_callback(
        l.session,
        [](void * user) {
            auto * c = static_cast<Counter *>(user);
            return ++c->calls == c->stop_at;
        },
        &counter);
    ASSERT_EQ(l.run(pcm, VOCRIT_TIMESTAMPS_AUTO), VOCRIT_OK);
    const int asks = counter.calls;
    EXPECT_GE(asks, 3 + 3 + 3);  // blocks, segments, segment encoders
    for (int k = 1; k <= asks; ++k) {
        SCOPED_TRACE(k);
        counter = Counter{0, k};
        const vocrit_status st = l.run(pcm, VOCRIT_TIMESTAMPS_AUTO);
        if (counter.calls < k) {
            // Fewer timed asks this time: the run was never stopped. The fixed asks alone reach 9.
            EXPECT_GT(k, 9);
            EXPECT_EQ(st, VOCRIT_OK);
            EXPECT_FALSE(vocrit_was_aborted(l.session));
            EXPECT_GT(vocrit_n_segments(l.session), 0);
            continue;
        }
        EXPECT_EQ(st, VOCRIT_ERR_ABORTED);
        EXPECT_TRUE(vocrit_was_aborted(l.session));
        EXPECT_EQ(vocrit_n_segments(l.session), 0);
        EXPECT_STREQ(vocrit_full_text(l.session), "");
    }
}

// A batch holding one long-form utterance runs every utterance alone, each as vocrit_run would.
TEST_F(ParakeetLongform, BatchWithALongUtteranceRunsSerially) {
    Session l(longform_model(true), dir.file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    const auto long_pcm = tone(k_samples);
    const auto short_pcm = tone(16000);
    const float * pcm[] = {short_pcm.data(), long_pcm.data(), nullptr};
    const int n[] = {static_cast<int>(short_pcm.size()), k_samples, 0};
    ASSERT_EQ(vocrit_run_batch(l.session, pcm, n, 3, nullptr), VOCRIT_OK);
    ASSERT_EQ(vocrit_batch_n_results(l.session), 3);
    EXPECT_EQ(vocrit_batch_status(l.session, 0), VOCRIT_OK);
    EXPECT_EQ(vocrit_batch_status(l.session, 1), VOCRIT_OK);
    EXPECT_EQ(vocrit_batch_status(l.session, 2), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_batch_n_segments(l.session, 0), 1);
    EXPECT_EQ(vocrit_batch_n_segments(l.session, 1), 3);
    EXPECT_EQ(vocrit_batch_n_tokens(l.session, 1), 7);
}

}  // namespace
}  // namespace vocrit::parakeet
