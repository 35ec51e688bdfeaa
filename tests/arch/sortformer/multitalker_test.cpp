// Parakeet's multi-talker recognition with an embedded, scripted diarizer and speaker
// kernels: which speakers are recognised, how their passes merge, the timestamp levels, the
// streaming and offline passes, and the speaker masks of the cache-aware streaming encoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/parakeet/fixture.h"
#include "arch/parakeet/multitalker.h"
#include "arch/parakeet/parakeet.h"
#include "arch/sortformer/fixture.h"
#include "support/files.h"
#include "support/tiny_session.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace vocrit::parakeet {
namespace {

using testing::GgufFixture;
using testing::LogCapture;
using testing::TempDir;
using testing::TinyParakeet;
using testing::TinySortformer;

// A 180 Hz tone swelling at 1.3 Hz. Words and speakers are scripted in these tests, so the length
// of the audio matters more than its sound.
std::vector<float> audio(size_t n) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        s[i] = 0.3f * std::sin(2.0f * 3.14159265f * 180.0f * t) * std::sin(2.0f * 3.14159265f * 1.3f * t);
    }
    return s;
}

// A cache-aware RNN-T recogniser (left 8, right 1) with speaker kernels, scripted to say
// "hello world" at the start of every decoding, carrying a diarizer whose slots are fixed.
TinyParakeet multitalker_model(const std::vector<float> & slot_logits) {
    TinyParakeet m;
    m.head = "rnnt";
    m.att_style = "chunked_limited";
    m.att_left = 8;
    m.att_right = 1;
    m.spk_kernel = true;
    m.bg_spk_kernel = true;
    m.seed = 5;
    m.script_hello_world();
    // Must be assigned before embed_into, which wraps the callback it finds; assigned afterwards,
    // it would wipe out the diarizer's keys.
    m.extra_keys = [](GgufFixture & f) {
        f.str("stt.frontend.normalize", "none");
        f.i32("stt.parakeet.encoder.conv_context_left", 2);
        f.i32("stt.parakeet.encoder.conv_context_right", 0);
    };
    TinySortformer d;
    d.normalize = "none";
    d.script_slots(slot_logits);
    // d ends with this function. That is fine because embed_into copies what it needs into m.
    d.embed_into(m);
    return m;
}

// Writes the model to path and opens a session on it in the constructor. A failed load shows in
// status, which a test checks before its first run.
struct Session : testing::TinySession {
    Session(const TinyParakeet & m, const std::string & path) : TinySession(m.write(path), 0, 0, 2) {}
    // Diarization is on unless a test says otherwise. Parameters are built afresh for each call,
    // so nothing carries over from one run to the next except what the session itself keeps.
    vocrit_status run(const std::vector<float> & pcm, int diarize = VOCRIT_SWITCH_ON, int timestamps = 1) {
        vocrit_run_params p;
        vocrit_run_params_init(&p);
        p.diarize = diarize;
        p.timestamps = timestamps;
        return vocrit_run(session, pcm.data(), static_cast<int>(pcm.size()), &p);
    }
    ParakeetSession & internal() { return *static_cast<ParakeetSession *>(session); }

};

// A segment copied out by value, text included, so that results of an earlier run can be compared
// after the session has run again. Equality covers the speaker too; a test that compares across
// speakers has to level that field first.
struct Seg {
    std::string text;
    int64_t t0, t1;
    int speaker, n_words, n_tokens;
    bool operator==(const Seg & o) const {
        return text == o.text && t0 == o.t0 && t1 == o.t1 && speaker == o.speaker && n_words == o.n_words &&
               n_tokens == o.n_tokens;
    }
};

std::vector<Seg> segments(const vocrit_session * s) {
    std::vector<Seg> out;
    for (int i = 0; i < vocrit_n_segments(s); ++i) {
        vocrit_segment g;
        vocrit_segment_init(&g);
        EXPECT_EQ(vocrit_get_segment(s, i, &g), VOCRIT_OK);
        // A null text becomes an empty string, because a std::string must not be built from a null
        // pointer.
        out.push_back({g.text != nullptr ? g.text : "", g.t0_ms, g.t1_ms, g.speaker, g.n_words, g.n_tokens});
    }
    return out;
}

// Counts the diarizer's turns, which are separate from the text segments: a recogniser that says
// nothing leaves turns but no segments.
int speaker_turns(const vocrit_session * s) { return vocrit_n_speaker_segments(s); }

TEST(ParakeetMultitalker, EveryActiveSpeakerIsRecognisedAndMergedInSpeakerOrder) {
    TempDir dir;
    // Slots 0 and 2 are active. The API numbers speakers from 1, so they come back as speakers 1
    // and 3.
    Session s(multitalker_model({8.0f, -8.0f, 8.0f, -8.0f}), dir.file("m.gguf"));
    ASSERT_EQ(s.status, VOCRIT_OK);
    const std::vector<float> pcm = audio(16000);
    ASSERT_EQ(s.run(pcm), VOCRIT_OK);
    const auto segs = segments(s.session);
    ASSERT_EQ(segs.size(), 2u);
    // Both start at the same millisecond: speaker order decides.
    EXPECT_EQ(segs[0].speaker, 1);
    EXPECT_EQ(segs[1].speaker, 3);
    EXPECT_EQ(segs[0].t0, segs[1].t0);
    EXPECT_EQ(segs[0].text, "hello world");
    EXPECT_EQ(segs[1].text, "hello world");
    EXPECT_STREQ(vocrit_full_text(s.session), "hello world hello world");
    EXPECT_EQ(vocrit_returned_timestamp_kind(s.session), VOCRIT_TIMESTAMPS_TOKEN);
    // Tokens and words point into their own segments.
    ASSERT_EQ(vocrit_n_tokens(s.session), 6);
    ASSERT_EQ(vocrit_n_words(s.session), 4);
    vocrit_word w;
    vocrit_word_init(&w);
    ASSERT_EQ(vocrit_get_word(s.session, 3, &w), VOCRIT_OK);
    EXPECT_STREQ(w.text, "world");
    EXPECT_EQ(segs[1].n_tokens, 3);
    EXPECT_EQ(speaker_turns(s.session), 2);
    // The same run again on the same session gives the same result.
    ASSERT_EQ(s.run(pcm), VOCRIT_OK);
    EXPECT_EQ(segments(s.session), segs);
}

TEST(ParakeetMultitalker, ASecondSpeakerChangesNoSpeakersTokens) {
    TempDir dir;
    const std::vector<float> pcm = audio(24000);
    // The two models differ in the logit of slot 1 alone, so a change in speaker 1's segment could
    // come from nothing but the second speaker.
    Session one(multitalker_model({8.0f, -8.0f, -8.0f, -8.0f}), dir.file("one.gguf"));
    Session two(multitalker_model({8.0f, 8.0f, -8.0f, -8.0f}), dir.file("two.gguf"));
    ASSERT_EQ(one.status, VOCRIT_OK);
    ASSERT_EQ(two.status, VOCRIT_OK);
    ASSERT_EQ(one.run(pcm), VOCRIT_OK);
    ASSERT_EQ(two.run(pcm), VOCRIT_OK);
    const auto a = segments(one.session);
    const auto b = segments(two.session);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0], a[0]);
    // Both speakers are scripted alike over the same audio, so once the speaker number is levelled
    // the second segment must equal the first in text, times and counts.
    Seg second = b[1];
    second.speaker = 1;
    EXPECT_EQ(second, a[0]);
}

TEST(ParakeetMultitalker, TimestampLevelsTrimTheMergedResult) {
    TempDir dir;
    Session s(multitalker_model({8.0f, -8.0f, 8.0f, -8.0f}), dir.file("m.gguf"));
    ASSERT_EQ(s.status, VOCRIT_OK);
    const std::vector<float> pcm = audio(16000);
    // At this level tokens and words are dropped, while the segments keep their times and
    // speakers. The runs below reuse the session, so each also shows that an earlier level does
    // not stick.
    ASSERT_EQ(s.run(pcm, VOCRIT_SWITCH_ON, VOCRIT_TIMESTAMPS_SEGMENT), VOCRIT_OK);
    EXPECT_EQ(vocrit_returned_timestamp_kind(s.session), VOCRIT_TIMESTAMPS_SEGMENT);
    EXPECT_EQ(vocrit_n_tokens(s.session), 0);
    EXPECT_EQ(vocrit_n_words(s.session), 0);
    auto segs = segments(s.session);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[1].speaker, 3);
    EXPECT_GT(segs[0].t1, segs[0].t0);
    ASSERT_EQ(s.run(pcm, VOCRIT_SWITCH_ON, VOCRIT_TIMESTAMPS_WORD), VOCRIT_OK);
    EXPECT_EQ(vocrit_n_tokens(s.session), 0);
    EXPECT_EQ(vocrit_n_words(s.session), 4);
    // Asking for no timestamps clears the times but not the segments: they are still split by
    // speaker.
    ASSERT_EQ(s.run(pcm, VOCRIT_SWITCH_ON, VOCRIT_TIMESTAMPS_NONE), VOCRIT_OK);
    segs = segments(s.session);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].t1, 0);
    EXPECT_EQ(segs[0].speaker, 1);
}

TEST(ParakeetMultitalker, NoActiveSpeakerGivesAnEmptyResult) {
    TempDir dir;
    // All four slots sit at a probability of about 0.0003, so there is nobody to run a pass for.
    // The run still succeeds, and it reports no timestamps although the default level was asked
    // for.
    Session s(multitalker_model({-8.0f, -8.0f, -8.0f, -8.0f}), dir.file("m.gguf"));
    ASSERT_EQ(s.status, VOCRIT_OK);
    const std::vector<float> pcm = audio(16000);
    ASSERT_EQ(s.run(pcm), VOCRIT_OK);
    EXPECT_EQ(vocrit_n_segments(s.session), 0);
    EXPECT_EQ(speaker_turns(s.session), 0);
    EXPECT_STREQ(vocrit_full_text(s.session), "");
    EXPECT_EQ(vocrit_returned_timestamp_kind(s.session), VOCRIT_TIMESTAMPS_NONE);
}

TEST(ParakeetMultitalker, ASilentRecogniserLeavesOnlyTheSpeakerTurns) {
    TempDir dir;
    TinyParakeet m = multitalker_model({8.0f, 8.0f, -8.0f, -8.0f});
    // Every step says blank.
    const int V = m.pred_vocab();
    std::vector<float> bias(static_cast<size_t>(V), 0.0f);
    // The last entry of the vocabulary is blank. With the weights zeroed the bias decides alone,
    // and 100 against 0 makes blank win whatever the audio.
    bias[static_cast<size_t>(V - 1)] = 100.0f;
    m.set_values("joint.out.weight", std::vector<float>(static_cast<size_t>(m.joint_hidden) * V, 0.0f));
    m.set_values("joint.out.bias", bias);
    Session s(m, dir.file("m.gguf"));
    ASSERT_EQ(s.status, VOCRIT_OK);
    const std::vector<float> pcm = audio(16000);
    // The empty string stands for the streaming pass: the variable is then left unset, not set to
    // an empty value. It is removed after each round so that later tests in this process do not
    // run offline.
    for (const char * offline : {"", "1"}) {
        SCOPED_TRACE(offline);
        if (*offline != '\0') setenv("VOCRIT_MULTITALKER_OFFLINE", offline, 1);
        ASSERT_EQ(s.run(pcm), VOCRIT_OK);
        EXPECT_EQ(vocrit_n_segments(s.session), 0);
        EXPECT_EQ(speaker_turns(s.session), 2);
        EXPECT_STREQ(vocrit_full_text(s.session), "");
        unsetenv("VOCRIT_MULTITALKER_OFFLINE");
    }
}

TEST(ParakeetMultitalker, DiarizeOffOrDefaultRecognisesSingleSpeaker) {
    TempDir dir;
    Session s(multitalker_model({8.0f, -8.0f, 8.0f, -8.0f}), dir.file("m.gguf"));
    ASSERT_EQ(s.status, VOCRIT_OK);
    const std::vector<float> pcm = audio(16000);
    // The diarizer is embedded and would find two speakers, yet the default behaves like off: one
    // segment, speaker 0 for "not attributed", and no turns.
    for (int d : {VOCRIT_SWITCH_DEFAULT, VOCRIT_SWITCH_OFF}) {
        ASSERT_EQ(s.run(pcm, d), VOCRIT_OK);
        const auto segs = segments(s.session);
        ASSERT_EQ(segs.size(), 1u);
        EXPECT_EQ(segs[0].speaker, 0);
        EXPECT_EQ(speaker_turns(s.session), 0);
    }
}

TEST(ParakeetMultitalker, OfflineAndStreamingPassesAgreeInBothModes) {
    TempDir dir;
    // Slots 1 and 2 this time, hence speakers 2 and 3 below.
    Session s(multitalker_model({-8.0f, 8.0f, 8.0f, -8.0f}), dir.file("m.gguf"));
    ASSERT_EQ(s.status, VOCRIT_OK);
    const std::vector<float> pcm = audio(20000);
    ASSERT_EQ(s.run(pcm), VOCRIT_OK);
    // Taken with no mode set, this is the result that each streaming run below has to match in
    // full, times and counts included.
    const auto streaming = segments(s.session);
    ASSERT_EQ(streaming.size(), 2u);
    // The modes and the pass kind are read on every run.
    for (const char * mode : {"gather", "masked", "MASKED"}) {
        SCOPED_TRACE(mode);
        setenv("VOCRIT_MULTITALKER_MODE", mode, 1);
        ASSERT_EQ(s.run(pcm), VOCRIT_OK);
        EXPECT_EQ(segments(s.session), streaming);
        setenv("VOCRIT_MULTITALKER_OFFLINE", "1", 1);
        ASSERT_EQ(s.run(pcm), VOCRIT_OK);
        // The offline pass is held to less than full equality with the streaming one: the
        // speakers, and the first segment's text and start.
        const auto offline = segments(s.session);
        ASSERT_EQ(offline.size(), 2u);
        EXPECT_EQ(offline[0].speaker, 2);
        EXPECT_EQ(offline[1].speaker, 3);
        EXPECT_EQ(offline[0].text, "hello world");
        EXPECT_EQ(offline[0].t0, 0);
        unsetenv("VOCRIT_MULTITALKER_OFFLINE");
    }
    unsetenv("VOCRIT_MULTITALKER_MODE");
}

TEST(ParakeetMultitalker, BatchesAndStreamsStaySingleSpeakerWithAWarning) {
    TempDir dir;
    Session s(multitalker_model({8.0f, -8.0f, 8.0f, -8.0f}), dir.file("m.gguf"));
    ASSERT_EQ(s.status, VOCRIT_OK);
    const std::vector<float> pcm = audio(16000);
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.diarize = VOCRIT_SWITCH_ON;
    {
        // Each block has a capture of its own, so the second warning cannot be satisfied by a
        // message from the first call.
        LogCapture logs;
        const float * one[1] = {pcm.data()};
        const int n[1] = {static_cast<int>(pcm.size())};
        ASSERT_EQ(vocrit_run_batch(s.session, one, n, 1, &p), VOCRIT_OK);
        EXPECT_TRUE(logs.contains("diarize=ON is not yet supported in vocrit_run_batch", VOCRIT_LOG_WARN));
    }
    {
        LogCapture logs;
        ASSERT_EQ(vocrit_stream_begin(s.session, &p, nullptr), VOCRIT_OK);
        EXPECT_TRUE(logs.contains("diarize=ON is not yet supported on the streaming API", VOCRIT_LOG_WARN));
        vocrit_stream_reset(s.session);
    }
}

TEST(ParakeetMultitalker, ARecogniserWithoutAStreamingChunkIsRefused) {
    TempDir dir;
    TinyParakeet m = multitalker_model({8.0f, -8.0f, -8.0f, -8.0f});
    // Without a limit on the right context there is no chunk size for the streaming encoder. The
    // model still loads; it is the diarized run that is refused.
    m.att_right = -1;
    Session s(m, dir.file("m.gguf"));
    ASSERT_EQ(s.status, VOCRIT_OK);
    const std::vector<float> pcm = audio(8000);
    EXPECT_EQ(s.run(pcm), VOCRIT_ERR_INVALID_ARG);
}

// Probabilities of 2 speakers over n frames: speaker 0 active on [a, b).
std::vector<float> probs_active(int n, int a, int b) {
    std::vector<float> p(static_cast<size_t>(n) * 2, 0.1f);
    for (int t = a; t < b; ++t) p[static_cast<size_t>(t) * 2] = 0.9f;
    return p;
}

TEST(ParakeetMultitalkerKeep, ChunksAroundTheSpeakerAndOneFrameBeyondTheLast) {
    struct Case {
        const char * what;
        int n, a, b;
        std::vector<int32_t> keep;
    };
    // A chunk is kept when the speaker is active in it or in the chunk before. Frame 3 lies in
    // [0,4), so [4,8) stays as well, while activity at frame 9 does not bring back [4,8). When the
    // last chunk is kept, the list ends with one index past the recording: 10 for 10 frames. Code
    // that uses the list has to expect that index.
    const Case cases[] = {
        // Chunks of 4 over 10 frames: [0,4) [4,8) [8,10).
        {"only in the last chunk", 10, 9, 10, {8, 9, 10}},
        {"a turn keeps the chunk after it", 10, 3, 4, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"only in the first chunk", 10, 1, 2, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"never", 10, 0, 0, {}},
        {"everywhere", 6, 0, 6, {0, 1, 2, 3, 4, 5, 6}},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(multitalker_keep_frames(probs_active(c.n, c.a, c.b), c.n, 2, 0, 4), c.keep) << c.what;
    }
    // A speaker slot outside the matrix keeps nothing.
    EXPECT_TRUE(multitalker_keep_frames(probs_active(4, 0, 4), 4, 2, 2, 4).empty());
}

TEST(ParakeetMultitalkerKeep, GatheredTimesMapOntoTheKeptFrames) {
    // A gathered pass sees the kept frames joined together, so its clock starts at 0 wherever they
    // lie in the recording. A time is divided by the frame length to find a position in this list,
    // and the entry there gives the real frame.
    const std::vector<int32_t> keep = {4, 5, 6, 7, 8, 9, 10};
    // Frame 0 of the pass is frame 4 of the recording.
    EXPECT_EQ(gathered_start_ms(keep, 0, 80), 320);
    // An end belongs to the frame it closes: 80 ms ends gathered frame 0, which is frame 4, so the
    // answer is the end of that frame, 5 x 80 = 400. As a start, 80 ms would belong to the next
    // frame.
    EXPECT_EQ(gathered_end_ms(keep, 80, 80), 400);
    // 170 / 80 gives position 2, which holds frame 6: it starts at 6 x 80 = 480 and ends at 560.
    EXPECT_EQ(gathered_start_ms(keep, 170, 80), 480);
    EXPECT_EQ(gathered_end_ms(keep, 170, 80), 560);
    // Past the list: its last entry; before 0: its first.
    EXPECT_EQ(gathered_start_ms(keep, 100000, 80), 800);
    EXPECT_EQ(gathered_end_ms(keep, 0, 80), 400);
    EXPECT_EQ(gathered_start_ms(keep, -5, 80), 320);
    // A frame shorter than a millisecond maps everything to the first entry.
    EXPECT_EQ(gathered_start_ms(keep, 500, 0), 0);
}

// The cache-aware streaming encoder with speaker kernels: a speaker mask of ones and a
// background mask of zeros is what the encoder does without masks; other masks change it.
TEST(ParakeetStreamingSpeakerMasks, MasksReachTheSpeakerKernels) {
    TempDir dir;
    Session s(multitalker_model({8.0f, -8.0f, -8.0f, -8.0f}), dir.file("m.gguf"));
    ASSERT_EQ(s.status, VOCRIT_OK);
    ParakeetSession & ps = s.internal();
    auto * m = static_cast<ParakeetModel *>(ps.model);
    const int window = 16;  // the first chunk: 8 + 8 x right
    std::vector<float> mel(static_cast<size_t>(m->hparams.num_mels) * window);
    // Fixed, varied values in place of real Mel features: the encoder needs input that is not
    // flat, and the same input for each call.
    for (size_t i = 0; i < mel.size(); ++i) mel[i] = std::sin(0.37f * static_cast<float>(i));
    // Clears the caches, the decoder state and the tokens before encoding, so each call sees a
    // first chunk. Without that, the second result would differ through history and not through
    // its masks. It returns a copy, because the next call writes to enc_host again.
    auto encode = [&](const float * spk, const float * bg, int n) {
        EXPECT_EQ(init_streaming_caches(&ps, m), VOCRIT_OK);
        zero_streaming_caches(&ps);
        reset_streaming_decoder_state(&ps, m);
        ps.caches.att_left = 8;
        ps.caches.att_right = 1;
        ps.stream_tokens.clear();
        EXPECT_EQ(emit_streaming_chunk(&ps, m, mel.data(), window, 0, window, spk, bg, n), VOCRIT_OK);
        return ps.enc_host;
    };
    // Two entries each, one for each encoder frame of the chunk: 16 Mel frames reduced by 8.
    const std::vector<float> ones(2, 1.0f), zeros(2, 0.0f), half(2, 0.3f);
    const std::vector<float> plain = encode(nullptr, nullptr, 0);
    ASSERT_FALSE(plain.empty());
    const std::vector<float> neutral = encode(ones.data(), zeros.data(), 2);
    ASSERT_EQ(neutral.size(), plain.size());
    for (size_t i = 0; i < plain.size(); ++i) EXPECT_NEAR(neutral[i], plain[i], 1e-5f);
    const std::vector<float> other = encode(half.data(), ones.data(), 2);
    ASSERT_EQ(other.size(), plain.size());
    double diff = 0;
    for (size_t i = 0; i < plain.size(); ++i) diff = std::max(diff, static_cast<double>(std::fabs(other[i] - plain[i])));
    // A hundred times the tolerance allowed for the neutral masks, so rounding cannot pass for an
    // effect of the masks.
    EXPECT_GT(diff, 1e-3);
    // The test called the streaming internals directly, so it also gives back the caches that
    // encode set up and drops the stream graph before the session closes.
    ps.caches.release();
    ps.stream_graph.forget();
}

}  // namespace
}  // namespace vocrit::parakeet
