// Whisper runs end to end on steerable tiny models: the final norm's weight is zero and its
// bias picks one column of the tied head, so the logits are fixed and every next token is
// known under the token rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/whisper/fixture.h"
#include "arch/whisper/whisper.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace {

using vocrit::testing::LogCapture;
using vocrit::testing::TempDir;
using vocrit::testing::TinyWhisper;

struct Session {
    vocrit_session * s = nullptr;
    ~Session() { vocrit_close(s); }
};

vocrit_status open(const std::string & path, Session & out) {
    vocrit_model_load_params lp;
    vocrit_model_load_params_init(&lp);
    lp.backend = VOCRIT_BACKEND_CPU;
    vocrit_session_params sp;
    vocrit_session_params_init(&sp);
    sp.n_threads = 1;
    return vocrit_open(path.c_str(), &lp, &sp, &out.s);
}

std::vector<float> tone(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = 0.1f * static_cast<float>((i * 37) % 17) / 17.0f;
    return v;
}

class WhisperRun : public ::testing::Test {
protected:
    TinyWhisper m;
    TempDir dir;
    std::vector<float> logits = std::vector<float>(64, 0.0f);
    Session session;

    void open_model() {
        m.steer(logits);
        ASSERT_EQ(open(m.write(dir.file("m.gguf")), session), VOCRIT_OK);
    }
    vocrit_status run(size_t n_samples, vocrit_run_params * p = nullptr) {
        vocrit_run_params defaults;
        vocrit_run_params_init(&defaults);
        const std::vector<float> pcm = tone(n_samples);
        return vocrit_run(session.s, pcm.data(), static_cast<int>(pcm.size()), p != nullptr ? p : &defaults);
    }
};

// The end of text may not come first (it is in the begin-suppress list): "d" comes, then it.
void one_letter_then_end(TinyWhisper & m, std::vector<float> & logits) {
    logits[static_cast<size_t>(m.eot)] = 10.0f;
    logits[3] = 9.0f;
}

TEST_F(WhisperRun, OneTokenThenEndOfText) {
    one_letter_then_end(m, logits);
    open_model();
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.language = "en";
    p.timestamps = VOCRIT_TIMESTAMPS_NONE;
    ASSERT_EQ(run(1600, &p), VOCRIT_OK);
    EXPECT_STREQ(vocrit_full_text(session.s), "d");
    EXPECT_STREQ(vocrit_raw_text(session.s), "d");
    EXPECT_STREQ(vocrit_detected_language(session.s), "");
    EXPECT_EQ(vocrit_returned_timestamp_kind(session.s), 0);
    ASSERT_EQ(vocrit_n_segments(session.s), 1);
    ASSERT_EQ(vocrit_get_whisper_chunk_count(session.s), 1);
    vocrit_whisper_chunk_trace t;
    vocrit_whisper_chunk_trace_init(&t);
    ASSERT_EQ(vocrit_get_whisper_chunk_trace(session.s, 0, &t), VOCRIT_OK);
    EXPECT_EQ(t.start_ms, 0);
    EXPECT_EQ(t.end_ms, 160);
    EXPECT_EQ(t.attempt, 0);
    EXPECT_FALSE(t.skipped);
    EXPECT_FALSE(vocrit_was_truncated(session.s));
}

TEST_F(WhisperRun, ConstantTokenRunsToTheContextOnBothStepPaths) {
    logits[3] = 10.0f;  // "d"
    logits[43] = 5.0f;  // "<|de|>" over "<|en|>"
    logits[42] = 4.0f;
    open_model();
    std::string texts[2];
    for (int path = 0; path < 2; ++path) {
        static_cast<vocrit::whisper::WhisperSession *>(session.s)->rebuild_each_step = path == 0;
        vocrit_run_params p;
        vocrit_run_params_init(&p);
        p.timestamps = VOCRIT_TIMESTAMPS_NONE;
        vocrit_whisper_run_ext e;
        vocrit_whisper_run_ext_init(&e);
        e.temperature_increment = 0.0f;  // one greedy attempt stands
        p.ext = &e;
        ASSERT_EQ(run(1600, &p), VOCRIT_OK);
        texts[path] = vocrit_full_text(session.s);
        EXPECT_STREQ(vocrit_detected_language(session.s), "de");
        EXPECT_FALSE(vocrit_was_truncated(session.s));
    }
    // Prompt: start, language, task, no-timestamps (4 ids); the window runs to position 24.
    EXPECT_EQ(texts[0], std::string(21, 'd'));
    EXPECT_EQ(texts[1], texts[0]);
}

// Random weights, so the attention and the rules see varied values: the step graph reused for
// every step hides the cache rows not yet filled by its mask, the graph rebuilt per step attends
// to the filled rows only, and both decode the same tokens with the same gate figures, with
// single- and half-precision weights (and caches), over three windows and the temperature
// ladder's seeded draws.
TEST(WhisperRunPaths, RandomWeightsDecodeAlikeOnBothStepPaths) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(ggml_type_name(type));
        TinyWhisper m;
        m.matrix_type = type;
        TempDir dir;
        Session session;
        ASSERT_EQ(open(m.write(dir.file("m.gguf")), session), VOCRIT_OK);
        struct Out {
            std::string text, raw;
            std::vector<vocrit_whisper_chunk_trace> traces;
        } out[2];
        for (int path = 0; path < 2; ++path) {
            static_cast<vocrit::whisper::WhisperSession *>(session.s)->rebuild_each_step = path == 0;
            vocrit_run_params p;
            vocrit_run_params_init(&p);
            p.timestamps = VOCRIT_TIMESTAMPS_SEGMENT;
            vocrit_whisper_run_ext e;
            vocrit_whisper_run_ext_init(&e);
            e.seed = 5;
            p.ext = &e;
            const std::vector<float> pcm = tone(3 * 16 * 160);
            ASSERT_EQ(vocrit_run(session.s, pcm.data(), static_cast<int>(pcm.size()), &p), VOCRIT_OK);
            out[path].text = vocrit_full_text(session.s);
            out[path].raw = vocrit_raw_text(session.s);
            for (int i = 0; i < vocrit_get_whisper_chunk_count(session.s); ++i) {
                vocrit_whisper_chunk_trace t;
                vocrit_whisper_chunk_trace_init(&t);
                ASSERT_EQ(vocrit_get_whisper_chunk_trace(session.s, i, &t), VOCRIT_OK);
                out[path].traces.push_back(t);
            }
        }
        EXPECT_FALSE(out[0].raw.empty());
        EXPECT_EQ(out[1].text, out[0].text);
        EXPECT_EQ(out[1].raw, out[0].raw);
        ASSERT_EQ(out[1].traces.size(), out[0].traces.size());
        for (size_t i = 0; i < out[0].traces.size(); ++i) {
            const vocrit_whisper_chunk_trace & a = out[0].traces[i];
            const vocrit_whisper_chunk_trace & b = out[1].traces[i];
            EXPECT_EQ(b.start_ms, a.start_ms);
            EXPECT_EQ(b.attempt, a.attempt);
            EXPECT_EQ(b.avg_logprob, a.avg_logprob);
            EXPECT_EQ(b.no_speech_prob, a.no_speech_prob);
            EXPECT_EQ(b.compression_ratio, a.compression_ratio);
        }
    }
}

TEST_F(WhisperRun, PrefixStaysInTheRawTextOnly) {
    one_letter_then_end(m, logits);
    open_model();
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.language = "en";
    p.timestamps = VOCRIT_TIMESTAMPS_AUTO;
    p.prefix = "a b";
    ASSERT_EQ(run(1600, &p), VOCRIT_OK);
    EXPECT_STREQ(vocrit_raw_text(session.s), " a bd");
    EXPECT_STREQ(vocrit_full_text(session.s), "d");
    EXPECT_EQ(vocrit_returned_timestamp_kind(session.s), 0);
}

TEST_F(WhisperRun, AbortInTheThirdWindowPublishesTwo) {
    one_letter_then_end(m, logits);
    open_model();
    int calls = 0;
    int abort_at = 0;
    struct State {
        int * calls;
        int * abort_at;
    } st{&calls, &abort_at};
    vocrit_set_abort_callback(
        session.s,
        [](void * u) {
            auto * s = static_cast<State *>(u);
            return ++*s->calls == *s->abort_at;
        },
        &st);
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.language = "en";
    p.timestamps = VOCRIT_TIMESTAMPS_NONE;
    // Count the polls of an uninterrupted run of five windows first.
    abort_at = -1;
    ASSERT_EQ(run(16000 * 16 / 100 * 5 - 800, &p), VOCRIT_OK);
    const int windows = vocrit_get_whisper_chunk_count(session.s);
    ASSERT_GE(windows, 4);
    const int per_run = calls;
    // The polls are: the run's start, then per window its top and the one step before the end.
    ASSERT_EQ(per_run, 1 + 2 * windows);
    calls = 0;
    abort_at = 6;  // the top of the third window
    EXPECT_EQ(run(16000 * 16 / 100 * 5 - 800, &p), VOCRIT_ERR_ABORTED);
    EXPECT_EQ(vocrit_get_whisper_chunk_count(session.s), 2);
    EXPECT_TRUE(vocrit_was_aborted(session.s));
}

// The session keeps its backends from run to run while each run releases its scratch; every
// run's graphs still compute under the session's thread policy (not on every thread asked,
// whatever the host's load) and through its thread hook.
TEST_F(WhisperRun, EveryRunComputesUnderTheSessionsThreadPolicy) {
    one_letter_then_end(m, logits);
    open_model();
    struct Polls {
        vocrit::whisper::WhisperSession * s;
        std::vector<bool> attached;  // at each poll
    } polls{static_cast<vocrit::whisper::WhisperSession *>(session.s), {}};
    vocrit_set_abort_callback(
        session.s,
        [](void * u) {
            auto * q = static_cast<Polls *>(u);
            q->attached.push_back(q->s->cpu_threads.backend() != nullptr);
            return false;
        },
        &polls);
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.language = "en";
    p.timestamps = VOCRIT_TIMESTAMPS_NONE;
    for (int r = 0; r < 3; ++r) {
        std::vector<bool> & attached = polls.attached;
        attached.clear();
        ASSERT_EQ(run(1600, &p), VOCRIT_OK) << "run " << r;
        // The polls: the run's start and the window's top (both before its encoder), its last step.
        ASSERT_EQ(attached.size(), 3u) << "run " << r;
        EXPECT_TRUE(attached.back()) << "run " << r;
    }
}

TEST_F(WhisperRun, RefusalsBeforeDecoding) {
    one_letter_then_end(m, logits);
    open_model();
    LogCapture logs;
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.language = "xx";
    EXPECT_EQ(run(1600, &p), VOCRIT_ERR_UNSUPPORTED_LANGUAGE);
    vocrit_run_params_init(&p);
    vocrit_whisper_run_ext e;
    vocrit_whisper_run_ext_init(&e);
    const int32_t bad[] = {1, 2, 64};
    e.prompt_tokens = bad;
    e.n_prompt_tokens = 3;
    p.ext = &e;
    EXPECT_EQ(run(1600, &p), VOCRIT_ERR_INVALID_ARG);
    EXPECT_TRUE(logs.contains("whisper run: prompt_tokens[2] = 64 lies outside the vocabulary [0, 64)"));
    const int32_t prev[] = {m.prev, 1};
    e.prompt_tokens = prev;
    e.n_prompt_tokens = 2;
    EXPECT_EQ(run(1600, &p), VOCRIT_ERR_INVALID_ARG);
    EXPECT_TRUE(logs.contains("whisper run: prompt_tokens must not include <|startofprev|> (id 46) at index 0"));
    vocrit_whisper_run_ext_init(&e);
    e.prompt_condition = 1;
    EXPECT_EQ(run(1600, &p), VOCRIT_ERR_INVALID_ARG);
    EXPECT_TRUE(logs.contains("prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true"));
    vocrit_whisper_run_ext_init(&e);
    e.initial_prompt = "a <|endoftext|> b";
    EXPECT_EQ(run(1600, &p), VOCRIT_ERR_INVALID_ARG);
    EXPECT_TRUE(logs.contains("whisper run: initial_prompt contains disallowed special token \"<|endoftext|>\" (id 40)"));
    // A prompt that fits runs.
    e.initial_prompt = "a b";
    EXPECT_EQ(run(1600, &p), VOCRIT_OK);
}

TEST_F(WhisperRun, SilentWindowIsSkippedAndUnsureOnesFallBack) {
    // Every text token equally likely (an average log-probability far below -1); the row of
    // the start token puts its mass on <|nospeech|>, which decoding itself never picks.
    logits[static_cast<size_t>(m.nospeech)] = 10.0f;
    m.extra_keys = [this](vocrit::testing::GgufFixture & f) {
        f.i32s("stt.whisper.suppress_tokens", {1, 2, m.nospeech});
    };
    open_model();
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.language = "en";
    p.timestamps = VOCRIT_TIMESTAMPS_NONE;
    vocrit_whisper_run_ext e;
    vocrit_whisper_run_ext_init(&e);
    e.seed = 7;
    p.ext = &e;
    ASSERT_EQ(run(1600, &p), VOCRIT_OK);
    vocrit_whisper_chunk_trace t;
    vocrit_whisper_chunk_trace_init(&t);
    ASSERT_EQ(vocrit_get_whisper_chunk_trace(session.s, 0, &t), VOCRIT_OK);
    EXPECT_TRUE(t.skipped);
    EXPECT_EQ(t.attempt, 0);
    EXPECT_GT(t.no_speech_prob, 0.6f);
    EXPECT_LT(t.avg_logprob, -1.0f);
    EXPECT_STREQ(vocrit_full_text(session.s), "");

    // Without the no-speech evidence the same window falls back through the whole ladder
    // (0, 0.2, ..., 1.0) and the last attempt stands.
    e.no_speech_threshold = 1.0f;
    ASSERT_EQ(run(1600, &p), VOCRIT_OK);
    ASSERT_EQ(vocrit_get_whisper_chunk_trace(session.s, 0, &t), VOCRIT_OK);
    EXPECT_FALSE(t.skipped);
    EXPECT_EQ(t.attempt, 5);
    EXPECT_NEAR(t.temperature, 1.0f, 1e-5);
    EXPECT_STRNE(vocrit_full_text(session.s), "");
    // A ladder of one temperature: the first attempt stands.
    e.temperature_increment = 0.0f;
    ASSERT_EQ(run(1600, &p), VOCRIT_OK);
    ASSERT_EQ(vocrit_get_whisper_chunk_trace(session.s, 0, &t), VOCRIT_OK);
    EXPECT_EQ(t.attempt, 0);
    EXPECT_EQ(t.temperature, 0.0f);
}

TEST_F(WhisperRun, ConditioningHistoryGivesWayToThePromptInEveryWindow) {
    one_letter_then_end(m, logits);
    open_model();
    std::string fifteen;
    for (int i = 0; i < 15; ++i) fifteen += " a";
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.language = "en";
    p.timestamps = VOCRIT_TIMESTAMPS_NONE;
    vocrit_whisper_run_ext e;
    vocrit_whisper_run_ext_init(&e);
    e.initial_prompt = fifteen.c_str();
    e.prompt_condition = 1;  // the prompt precedes the history in every window
    e.condition_on_prev_tokens = true;
    p.ext = &e;
    // Eight windows of "d": the history grows by one id per window while the decoder context
    // holds 24 positions; the history's tail is cut instead of the run failing.
    ASSERT_EQ(run(2560 * 8 - 800, &p), VOCRIT_OK);
    EXPECT_EQ(vocrit_get_whisper_chunk_count(session.s), 8);
    EXPECT_STREQ(vocrit_full_text(session.s), "dddddddd");
    // A prompt too long on its own is still refused.
    LogCapture logs;
    std::string twenty = fifteen + " a a a a a";
    e.initial_prompt = twenty.c_str();
    EXPECT_EQ(run(1600, &p), VOCRIT_ERR_INVALID_ARG);
    EXPECT_TRUE(logs.contains("whisper run: prefix length 25 exceeds decoder context 24"));
}

// A 45 s input on the real window geometry: the first window's timestamps come as the pair
// <|27.00|><|27.00|> followed by text that runs to the context, so the window is cut after the
// pair and the next one starts at frame 2700 (27 s), not at the end of the first window.
TEST(WhisperRunLong, TimestampPairMovesTheNextWindowToIt) {
    TinyWhisper m = TinyWhisper::real_geometry();
    const int V = m.n_vocab;
    const int t0 = m.first_timestamp();
    std::vector<float> logits(static_cast<size_t>(V), -100.0f);
    logits[3] = 5.0f;                                  // a text token
    logits[static_cast<size_t>(m.eot)] = 4.0f;         // below it: the text never ends
    logits[static_cast<size_t>(t0)] = 0.0f;            // <|0.00|>, the only start within 1 s
    logits[static_cast<size_t>(t0 + 1350)] = 10.0f;    // <|27.00|>
    m.steer(logits);
    TempDir dir;
    Session session;
    ASSERT_EQ(open(m.write(dir.file("m.gguf")), session), VOCRIT_OK);
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.language = "en";
    p.timestamps = VOCRIT_TIMESTAMPS_SEGMENT;
    vocrit_whisper_run_ext e;
    vocrit_whisper_run_ext_init(&e);
    e.temperature_increment = 0.0f;  // the greedy attempt stands
    p.ext = &e;
    const std::vector<float> pcm = tone(45 * 16000);
    ASSERT_EQ(vocrit_run(session.s, pcm.data(), static_cast<int>(pcm.size()), &p), VOCRIT_OK);
    ASSERT_EQ(vocrit_get_whisper_chunk_count(session.s), 2);
    vocrit_whisper_chunk_trace t;
    vocrit_whisper_chunk_trace_init(&t);
    ASSERT_EQ(vocrit_get_whisper_chunk_trace(session.s, 0, &t), VOCRIT_OK);
    EXPECT_EQ(t.start_ms, 0);
    EXPECT_EQ(t.end_ms, 30000);
    ASSERT_EQ(vocrit_get_whisper_chunk_trace(session.s, 1, &t), VOCRIT_OK);
    EXPECT_EQ(t.start_ms, 27000);
    EXPECT_EQ(t.end_ms, 45000);
    ASSERT_EQ(vocrit_returned_timestamp_kind(session.s), 2);
    ASSERT_EQ(vocrit_n_segments(session.s), 2);
    vocrit_segment seg;
    vocrit_segment_init(&seg);
    ASSERT_EQ(vocrit_get_segment(session.s, 0, &seg), VOCRIT_OK);
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 27000);
    ASSERT_EQ(vocrit_get_segment(session.s, 1, &seg), VOCRIT_OK);
    EXPECT_EQ(seg.t0_ms, 27000);
    EXPECT_EQ(std::string(vocrit_raw_text(session.s)).rfind("<|0.00|>", 0), 0u);
    EXPECT_NE(std::string(vocrit_raw_text(session.s)).find("<|27.00|><|27.00|>"), std::string::npos);
    EXPECT_FALSE(vocrit_was_truncated(session.s));
}

// The previous window's text conditions the next one only while the attempt that stood was
// decoded below temperature 0.5. Every window decodes "d" up to the decoder context (24
// positions, a prompt of 4): 21 tokens without history; a history of 18 tokens (all the room
// leaves) leaves 2.
TEST_F(WhisperRun, ConditioningStopsOnceTheTemperatureRises) {
    logits.assign(logits.size(), -30.0f);
    logits[3] = 10.0f;
    open_model();
    struct Case {
        float temperature, increment;
        float stood;
        size_t letters;
    } const cases[] = {
        {0.0f, 0.0f, 0.0f, 21 + 2},  // greedy stands: conditioned
        {0.4f, 0.0f, 0.4f, 21 + 2},  // sampled below 0.5: still conditioned
        {0.5f, 0.0f, 0.5f, 21 + 21},
        {0.0f, 0.2f, 1.0f, 21 + 21},  // every tier fails the gate: the last one (1.0) stands
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.temperature);
        SCOPED_TRACE(c.increment);
        vocrit_run_params p;
        vocrit_run_params_init(&p);
        p.language = "en";
        p.timestamps = VOCRIT_TIMESTAMPS_NONE;
        vocrit_whisper_run_ext e;
        vocrit_whisper_run_ext_init(&e);
        e.condition_on_prev_tokens = true;
        e.temperature = c.temperature;
        e.temperature_increment = c.increment;
        e.compression_ratio_threshold = 0.5f;  // no attempt passes: the last one stands
        e.seed = 3;
        p.ext = &e;
        ASSERT_EQ(run(2560 * 2 - 800, &p), VOCRIT_OK);
        ASSERT_EQ(vocrit_get_whisper_chunk_count(session.s), 2);
        vocrit_whisper_chunk_trace t;
        vocrit_whisper_chunk_trace_init(&t);
        ASSERT_EQ(vocrit_get_whisper_chunk_trace(session.s, 0, &t), VOCRIT_OK);
        EXPECT_NEAR(t.temperature, c.stood, 1e-5);
        EXPECT_EQ(std::string(vocrit_full_text(session.s)), std::string(c.letters, 'd'));
    }
}

}  // namespace
