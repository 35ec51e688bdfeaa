// Voxtral end to end through the public interface: tiny models written at test time, loaded
// with vocrit_open, run offline and in batches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "arch/voxtral/fixture.h"
#include "support/batch_runs.h"
#include "support/files.h"
#include "support/tiny_session.h"
#include "support/log_capture.h"
#include "support/run_checks.h"
#include "vocrit.h"

namespace {

using vocrit::testing::batched;
using vocrit::testing::expect_same;
using vocrit::testing::LogCapture;
using vocrit::testing::TempDir;
using vocrit::testing::tone;
using vocrit::testing::TinyVoxtral;

constexpr int k_chunk = 2560;  // samples per encoder chunk of the tiny model (2 audio tokens)

struct Loaded : vocrit::testing::TinySession {
    Loaded(const TinyVoxtral & m, int n_ctx = 0) { open(m.write(dir.file("v.gguf")), n_ctx); }
    ~Loaded() { close(); }
    TempDir dir;
};

TinyVoxtral scripted(const std::string & piece) {
    TinyVoxtral m;
    m.script_piece(piece);
    return m;
}

bool chunked() { return std::getenv("VOCRIT_PREFILL_CHUNK") != nullptr; }

TEST(VoxtralRun, ScriptedAnswerThenEnd) {
    TinyVoxtral m;
    m.script_hi();
    Loaded l(m);
    ASSERT_EQ(l.status, VOCRIT_OK);
    for (size_t n : {(size_t) 1, (size_t) 16000}) {
        SCOPED_TRACE(n);
        const std::vector<float> audio = tone(n);
        ASSERT_EQ(vocrit::testing::run_clip(l.session, audio), VOCRIT_OK);
        EXPECT_STREQ(vocrit_full_text(l.session), "hi");
        vocrit_segment seg;
        ASSERT_NO_FATAL_FAILURE(vocrit::testing::only_segment(l.session, seg));
        EXPECT_EQ(seg.t0_ms, 0);
        EXPECT_EQ(seg.t1_ms, (int64_t) n * 1000 / 16000);
    }
}

TEST(VoxtralRun, EndTokenFirstGivesEmptyText) {
    Loaded l(scripted("</s>"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<float> audio = tone(8000);
    LogCapture logs;
    ASSERT_EQ(vocrit_run(l.session, audio.data(), (int) audio.size(), nullptr), VOCRIT_OK);
    EXPECT_STREQ(vocrit_full_text(l.session), "");
    EXPECT_EQ(vocrit_n_segments(l.session), 1);
    EXPECT_EQ(logs.contains("voxtral prefill:"), chunked());
}

TEST(VoxtralRun, RepeatedPieceStopsOnTheGuardOrTheBudget) {
    Loaded l(scripted("hi"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<float> audio = tone(8000);
    LogCapture logs;
    const vocrit_status st = vocrit_run(l.session, audio.data(), (int) audio.size(), nullptr);
    if (std::getenv("VOCRIT_NO_REPETITION_GUARD") != nullptr) {
        EXPECT_EQ(st, VOCRIT_ERR_OUTPUT_TRUNCATED);
        EXPECT_TRUE(logs.contains("voxtral run: output truncated at 448 tokens"));
    } else {
        EXPECT_EQ(st, VOCRIT_ERR_OUTPUT_REPETITION);
        EXPECT_STREQ(vocrit_full_text(l.session), "hi");
    }
    EXPECT_TRUE(vocrit_was_truncated(l.session));
}

// The instruct task may use the whole context: its window starts at 1024 positions and grows.
TEST(VoxtralRun, RepeatInstructOutputRunsPastTheFirstWindow) {
    if (std::getenv("VOCRIT_NO_REPETITION_GUARD") == nullptr) GTEST_SKIP() << "needs the guard off";
    Loaded l(scripted("hi"), 1300);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<float> audio = tone(k_chunk);  // 2 audio tokens
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.task = VOCRIT_TASK_INSTRUCT;
    p.prompt = "la";  // one token: prompt of 3 + 2 + 1 + 1 = 7
    LogCapture logs;
    EXPECT_EQ(vocrit_run(l.session, audio.data(), (int) audio.size(), &p), VOCRIT_ERR_OUTPUT_TRUNCATED);
    // Budget 1300 - 7 = 1293 tokens: the window doubles (capped at 1300) at position 1024.
    EXPECT_TRUE(logs.contains("voxtral run: output truncated at 1293 tokens"));
}

// 1 sample pads to one chunk (2 tokens), k_chunk + 1 to two (4): the prompt is 3 + W + 2 and a
// 100-position context refuses both with their counts.
TEST(VoxtralRun, ChunkCountsAndTheContextCheck) {
    const struct {
        size_t n;
        const char * message;
    } rows[] = {
        {1, "2 audio tokens + 5 prompt exceed the 100-token context (need 455"},
        {k_chunk, "2 audio tokens + 5 prompt exceed the 100-token context (need 455"},
        {k_chunk + 1, "4 audio tokens + 5 prompt exceed the 100-token context (need 457"},
    };
    Loaded l(scripted("</s>"), 100);
    ASSERT_EQ(l.status, VOCRIT_OK);
    for (const auto & r : rows) {
        SCOPED_TRACE(r.n);
        const std::vector<float> audio = tone(r.n);
        LogCapture logs;
        EXPECT_EQ(vocrit_run(l.session, audio.data(), (int) audio.size(), nullptr), VOCRIT_ERR_AUDIO_TOO_LONG);
        EXPECT_TRUE(logs.contains(r.message));
    }
}

TEST(VoxtralRun, ContextLimitIsExact) {
    // 1 s: 7 chunks, 14 audio tokens, prompt 19; 19 + 448 = 467 positions.
    const std::vector<float> audio = tone(16000);
    for (int n_ctx : {467, 466}) {
        SCOPED_TRACE(n_ctx);
        Loaded l(scripted("</s>"), n_ctx);
        ASSERT_EQ(l.status, VOCRIT_OK);
        LogCapture logs;
        EXPECT_EQ(vocrit_run(l.session, audio.data(), (int) audio.size(), nullptr),
                  n_ctx == 467 ? VOCRIT_OK : VOCRIT_ERR_AUDIO_TOO_LONG);
    }
}

TEST(VoxtralRun, LanguageAndTranslationPrompts) {
    TinyVoxtral m;
    m.script_hi();
    Loaded l(m);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<float> audio = tone(4000);
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.language = "la";
    EXPECT_EQ(vocrit_run(l.session, audio.data(), (int) audio.size(), &p), VOCRIT_OK);
    EXPECT_STREQ(vocrit_full_text(l.session), "hi");
    vocrit_run_params_init(&p);
    p.task = VOCRIT_TASK_TRANSLATE;
    p.target_language = "de";
    EXPECT_EQ(vocrit_run(l.session, audio.data(), (int) audio.size(), &p), VOCRIT_OK);
    EXPECT_STREQ(vocrit_full_text(l.session), "hi");
}

// Layer counts come from the file: a stack that outgrows the fixed graph sizes is refused with
// a status, never an abort inside ggml.
TEST(VoxtralRun, LayerCountsBeyondTheGraphSizesAreRefused) {
    TinyVoxtral m;
    m.enc_layers = 400;
    Loaded l(m);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<float> audio = tone(4000);
    LogCapture logs;
    EXPECT_EQ(vocrit_run(l.session, audio.data(), (int) audio.size(), nullptr), VOCRIT_ERR_GGUF_LOAD);
    const float * pcm[2] = {audio.data(), audio.data()};
    const int counts[2] = {(int) audio.size(), (int) audio.size()};
    EXPECT_EQ(vocrit_run_batch(l.session, pcm, counts, 2, nullptr), VOCRIT_ERR_GGUF_LOAD);
}

// With VOCRIT_DUMP_DIR set (a ctest case of its own) the stages land in the folder (the random
// model's answer is long enough to reach the 8th step) and a batch, sent down the serial path,
// repeats the run's transcript; without it the run alone is checked.
TEST(VoxtralRun, DumpsObserveWithoutChangingTheTranscript) {
    TinyVoxtral m;
    Loaded l(m);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<float> audio = tone(12000, 300.0f);
    const vocrit_status st = vocrit_run(l.session, audio.data(), (int) audio.size(), nullptr);
    EXPECT_TRUE(st == VOCRIT_OK || st == VOCRIT_ERR_OUTPUT_TRUNCATED || st == VOCRIT_ERR_OUTPUT_REPETITION) << st;
    const std::string text = vocrit_full_text(l.session);
    const char * d = std::getenv("VOCRIT_DUMP_DIR");
    if (d == nullptr || d[0] == '\0') return;
    for (const char * name : {"enc.mel.in", "enc.block.0.out", "enc.block.1.out", "enc.out", "proj.out",
                              "dec.token_emb", "dec.audio_injected", "dec.block.0.out", "dec.block.1.out",
                              "dec.out_before_head", "dec.logits_raw", "dec.logits_raw.gen8"}) {
        EXPECT_TRUE(std::ifstream(std::string(d) + "/" + name + ".f32").good()) << name;
    }
    // Dumping sends batches down the serial path.
    const float * pcm[2] = {audio.data(), audio.data()};
    const int counts[2] = {(int) audio.size(), (int) audio.size()};
    ASSERT_EQ(vocrit_run_batch(l.session, pcm, counts, 2, nullptr), VOCRIT_OK);
    EXPECT_EQ(std::string(vocrit_batch_full_text(l.session, 1)), text);
}

// Chunks must be whole encoder inputs of exactly 2 x positions Mel frames: other geometries
// load (the keys are valid on their own) but every run refuses them with a status.
TEST(VoxtralRun, UnusableChunkGeometryIsRefused) {
    const struct {
        const char * name;
        std::function<void(TinyVoxtral &)> edit;
        const char * message;
    } rows[] = {
        {"chunk frames key", [](TinyVoxtral & m) { m.extra_keys = [](vocrit::testing::GgufFixture & f) {
             f.u32("stt.frontend.nb_max_frames", 20); }; },
         "voxtral run: chunk of 20 Mel frames does not match the encoder (needs 16)"},
        {"30 s default chunks",
         [](TinyVoxtral & m) {
             m.omit_key("stt.frontend.n_samples");
             m.omit_key("stt.frontend.nb_max_frames");
         },
         "voxtral run: chunk of 3000 Mel frames does not match the encoder (needs 16)"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        TinyVoxtral m;
        r.edit(m);
        Loaded l(m);
        ASSERT_EQ(l.status, VOCRIT_OK);
        const std::vector<float> audio = tone(4000);
        LogCapture logs;
        EXPECT_EQ(vocrit_run(l.session, audio.data(), (int) audio.size(), nullptr), VOCRIT_ERR_GGUF_LOAD);
        EXPECT_TRUE(logs.contains(r.message));
    }
}

using Result = vocrit::testing::RunResult;

using vocrit::testing::serial;

// Random weights, clips of different lengths (prompts of different lengths share one padded
// prefill); with a null clip in the middle. Under VOCRIT_PREFILL_CHUNK=8 the 14-token clip
// sends the batch to the serial path.
TEST(VoxtralBatch, EqualsSerial) {
    TinyVoxtral m;
    Loaded l(m);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<std::vector<float>> clips = {tone(12000, 300.0f), {}, tone(4000, 900.0f),
                                                   tone(16000, 520.0f)};
    LogCapture logs;
    const std::vector<Result> one_by_one = vocrit::testing::expect_batch_like_serial(l.session, clips);
    EXPECT_EQ(one_by_one[1].status, VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(logs.contains("running the batch serially so prefill can chunk"), chunked());
    // Once more with the batched cache reused, and as a translation.
    expect_same(batched(l.session, clips, nullptr), one_by_one);
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.task = VOCRIT_TASK_TRANSLATE;
    p.target_language = "fr";
    expect_same(batched(l.session, clips, &p), serial(l.session, clips, &p));
}

TEST(VoxtralBatch, ScriptedAnswersAndPerUtteranceStatuses) {
    TinyVoxtral m;
    m.script_hi();
    // 467 positions take 1 s (prompt 19 + 448), not 2 s.
    Loaded l(m, 467);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<std::vector<float>> clips = {tone(16000), tone(32000), {}, tone(1)};
    LogCapture logs;
    vocrit_status call = VOCRIT_ERR_INVALID_ARG;
    const std::vector<Result> r = batched(l.session, clips, nullptr, &call);
    EXPECT_EQ(call, VOCRIT_OK);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].status, VOCRIT_OK);
    EXPECT_EQ(r[0].text, "hi");
    EXPECT_EQ(r[1].status, VOCRIT_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(r[2].status, VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(r[3].status, VOCRIT_OK);
    EXPECT_EQ(r[3].text, "hi");
    EXPECT_TRUE(logs.contains("input too long"));
}

TEST(VoxtralBatch, EveryUtteranceTooLong) {
    Loaded l(scripted("</s>"), 100);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<std::vector<float>> clips = {tone(4000), tone(6000)};
    LogCapture logs;
    vocrit_status call = VOCRIT_ERR_INVALID_ARG;
    const std::vector<Result> r = batched(l.session, clips, nullptr, &call);
    EXPECT_EQ(call, VOCRIT_OK);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, VOCRIT_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(r[1].status, VOCRIT_ERR_AUDIO_TOO_LONG);
}

TEST(VoxtralBatch, AbortStopsTheBatch) {
    Loaded l(scripted("hi"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    vocrit::testing::expect_abort_stops_batch_and_run(l.session, {tone(8000), tone(6000)}, tone(8000));
}

}  // namespace
