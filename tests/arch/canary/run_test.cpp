// canary end to end through the public interface: prompts, validation, single runs with their
// stops, the per-token and the fixed-step decode, and batches against one run per utterance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "arch/canary/canary.h"
#include "arch/canary/fixture.h"
#include "arch/canary/loaded_model.h"
#include "support/batch_runs.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/tiny_session.h"
#include "vocrit.h"

namespace vocrit::canary {
namespace {

using testing::GgufFixture;
using testing::LogCapture;
using testing::TempDir;
using testing::TinyEncDec;

std::vector<float> audio(size_t n, uint32_t seed = 3) { return testing::seeded_tone(n, seed, 0.05f); }

using Loaded = testing::LoadedEncDec<CanaryModel>;

using Outcome = testing::RunOutcome;
using testing::batch_outcome;
using testing::run_outcome;

vocrit_run_params defaults() {
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    return p;
}

enc_dec::EncDecSession & inner(vocrit_session * s) {
    return *static_cast<enc_dec::EncDecSession *>(s);
}

TEST(CanaryRun, ScriptedDecoderSaysHelloOnBothDecodePaths) {
    TinyEncDec t;
    t.script_hello();
    Loaded l(t);
    ASSERT_EQ(l.status, VOCRIT_OK);
    vocrit_session * s = l.session();
    for (bool fixed : {false, true}) {
        inner(s).force_device_paths = fixed;
        const Outcome o = run_outcome(s, audio(16000));
        EXPECT_EQ(o.status, VOCRIT_OK) << fixed;
        EXPECT_EQ(o.full, "hello") << fixed;
        EXPECT_EQ(o.raw, " hello") << fixed;
        EXPECT_EQ(o.n_segments, 1);
        EXPECT_FALSE(vocrit_was_truncated(s));
    }
}

// The step graph built once per run and fed every token gives the text of a graph built for
// each token (the form runs with tensor dumps take): random weights, both families, both cache
// types, two runs a session.
TEST(CanaryRun, StepGraphDecodesLikeAGraphPerToken) {
    struct Case {
        bool cohere;
        int precision;
    };
    for (const Case c : {Case{false, 1}, Case{false, 2}, Case{true, 1}, Case{true, 2}}) {
        TinyEncDec t;
        t.cohere = c.cohere;
        t.max_pos = 96;
        testing::LoadedEncDec<vocrit_model> l(t);
        ASSERT_EQ(l.status, VOCRIT_OK);
        vocrit_session * step = l.session(0, c.precision);
        vocrit_session * per_token = l.session(0, c.precision);
        inner(per_token).graph_per_token = true;
        for (uint32_t seed : {3u, 8u}) {
            const std::vector<float> pcm = audio(16000, seed);
            const Outcome want = run_outcome(per_token, pcm);
            EXPECT_EQ(run_outcome(step, pcm), want) << c.cohere << " " << c.precision << " " << seed;
            EXPECT_GT(want.raw.size(), 20u) << want;  // long enough to use many positions
        }
    }
}

TEST(CanaryRun, EndTokenFirstGivesNoResult) {
    TinyEncDec t;
    t.force_token(TinyEncDec::k_eos);
    Loaded l(t);
    ASSERT_EQ(l.status, VOCRIT_OK);
    vocrit_session * s = l.session();
    const Outcome o = run_outcome(s, audio(8000));
    EXPECT_EQ(o.status, VOCRIT_OK);
    EXPECT_EQ(o.full, "");
    EXPECT_EQ(o.n_segments, 0);
}

// ctest runs this once with the repetition guard and once without it.
TEST(CanaryRun, BudgetOrRepetitionStopsAndKeepsTheText) {
    const bool guard = std::getenv("VOCRIT_NO_REPETITION_GUARD") == nullptr;
    TinyEncDec t;
    t.max_pos = 256;  // room for the guard to see the loop before the budget ends it
    t.force_token(TinyEncDec::k_a);
    Loaded l(t);
    ASSERT_EQ(l.status, VOCRIT_OK);
    vocrit_session * s = l.session();
    for (bool fixed : {false, true}) {
        inner(s).force_device_paths = fixed;
        LogCapture log;
        const Outcome o = run_outcome(s, audio(8000));
        EXPECT_EQ(o.status, guard ? VOCRIT_ERR_OUTPUT_REPETITION : VOCRIT_ERR_OUTPUT_TRUNCATED) << fixed;
        EXPECT_TRUE(vocrit_was_truncated(s));
        // The guard keeps one copy of the repeated block; without it the whole budget stays.
        EXPECT_EQ(o.full, guard ? "a" : o.full);
        if (!guard) EXPECT_EQ(o.full.size(), 251u * 2 - 1) << o.full;
        EXPECT_EQ(log.contains("canary run: output truncated at", VOCRIT_LOG_WARN), !guard) << fixed;
        if (!guard) {
            // The budget is the context left after the five-token prompt.
            EXPECT_TRUE(log.contains("output truncated at 251 tokens")) << fixed;
        }
    }
}

TEST(CanaryRun, PromptLayouts) {
    TinyEncDec t;
    t.prompt_format = "canary2";
    Loaded l(t);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const CanaryModel & m = l.m();
    CanaryHParams hp = m.hparams;
    EXPECT_EQ(build_prompt_canary(hp, 12, 12, "asr", true), (std::vector<int>{2, 12, 4, 12, 6}));
    EXPECT_EQ(build_prompt_canary(hp, 12, 12, "translate", true), (std::vector<int>{2, 12, 5, 12, 6}));
    EXPECT_EQ(build_prompt_canary(hp, 12, 13, "asr", false), (std::vector<int>{2, 12, 5, 13, 7}));
    hp.translate_token_id = -1;
    EXPECT_EQ(build_prompt_canary(hp, 12, 12, "translate", true), (std::vector<int>{2, 12, 4, 12, 6}));
    hp.nopnc_id = -1;
    EXPECT_TRUE(build_prompt_canary(hp, 12, 12, "asr", false).empty());

    std::vector<int> prefix;
    ASSERT_EQ(encode_canary2_prefix(m, "a b c", "en", prefix), VOCRIT_OK);
    EXPECT_EQ(prefix, (std::vector<int>{17, 14, 18, 14, 19}));
    const std::vector<int> p14 = build_prompt_canary2(m, m.hparams, 12, 12, true, prefix);
    EXPECT_EQ(p14.size(), 14u);
    EXPECT_EQ(p14[0], 3);
    EXPECT_EQ(p14[2], 11);

    TinyEncDec single = t;
    single.single_sp = true;
    Loaded l2(single);
    ASSERT_EQ(l2.status, VOCRIT_OK);
    ASSERT_EQ(encode_canary2_prefix(l2.m(), "a b c", "xx", prefix), VOCRIT_OK);
    const std::vector<int> p15 = build_prompt_canary2(l2.m(), l2.m().hparams, 12, 12, true, prefix);
    EXPECT_EQ(p15.size(), 15u);
    EXPECT_EQ(p15[0], 14);

    // A prefix in a language without a slice.
    LogCapture log;
    EXPECT_EQ(encode_canary2_prefix(m, "a", "fr", prefix), VOCRIT_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.contains("canary run: no tokenizer for prefix language 'fr'"));
    // A control token written in the prefix.
    EXPECT_EQ(encode_canary2_prefix(m, "a <|en|>", "en", prefix), VOCRIT_ERR_INVALID_ARG);
}

TEST(CanaryRun, ValidationRefusesAPromptLongerThanTheContext) {
    TinyEncDec t;
    t.prompt_format = "canary2";
    Loaded l(t);
    ASSERT_EQ(l.status, VOCRIT_OK);
    vocrit_session * s = l.session(12);
    vocrit_run_params p = defaults();
    p.prefix = "a a a a";  // 4 + 9 = 13 positions
    LogCapture log;
    EXPECT_EQ(run_validate(s, &p), VOCRIT_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains("canary run: a 13-token decoder prompt does not fit the 12-token decoder context"));
    EXPECT_EQ(vocrit_run(s, audio(8000).data(), 8000, &p), VOCRIT_ERR_INVALID_ARG);
    p.prefix = "a a a";
    EXPECT_EQ(run_validate(s, &p), VOCRIT_OK);
    const Outcome o = run_outcome(s, audio(8000), &p);
    EXPECT_TRUE(o.status == VOCRIT_OK || o.status == VOCRIT_ERR_OUTPUT_TRUNCATED ||
                o.status == VOCRIT_ERR_OUTPUT_REPETITION)
        << o;
    EXPECT_EQ(vocrit_raw_text(s) != nullptr, true);
}

TEST(CanaryRun, LanguageAndPromptErrors) {
    struct Case {
        const char * language;
        const char * target;
        int task;
        int pnc;
        bool drop_nopnc;
        vocrit_status status;
        const char * message;
    };
    const Case cases[] = {
        {"fr", nullptr, 0, 0, false, VOCRIT_ERR_UNSUPPORTED_LANGUAGE, "source language 'fr' has no token id"},
        {"en", "fr", 1, 0, false, VOCRIT_ERR_UNSUPPORTED_LANGUAGE, "target language 'fr' has no token id"},
        {"de", "en", 1, 0, false, VOCRIT_ERR_UNSUPPORTED_LANGUAGE, "translation pair 'de>en' is not advertised"},
        {"en", nullptr, 0, VOCRIT_SWITCH_OFF, true, VOCRIT_ERR_INVALID_ARG,
         "failed to build prompt for format='canary'"},
    };
    for (const Case & c : cases) {
        TinyEncDec t;
        t.force_token(TinyEncDec::k_eos);
        t.extra_keys = [](GgufFixture & f) { f.strs("stt.translation.pairs", {"en>de"}); };
        if (c.drop_nopnc) t.omitted_keys.insert("stt.canary.special.nopnc_id");
        Loaded l(t);
        ASSERT_EQ(l.status, VOCRIT_OK);
        vocrit_session * s = l.session();
        vocrit_run_params p = defaults();
        p.language = c.language;
        p.target_language = c.target;
        p.task = c.task;
        p.pnc = c.pnc;
        LogCapture log;
        const auto pcm = audio(8000);
        EXPECT_EQ(inner(s).model->arch->run(s, pcm.data(), 8000, &p), c.status) << c.message;
        EXPECT_TRUE(log.contains(c.message)) << c.message;
    }
}

TEST(CanaryRun, TooLongAudioIsRefusedAloneAndInABatch) {
    TinyEncDec t;
    t.pos_max = 10;  // 10 frames of 80 ms
    Loaded l(t);
    ASSERT_EQ(l.status, VOCRIT_OK);
    vocrit_session * s = l.session();
    LogCapture log;
    const auto pcm = audio(32000);
    EXPECT_EQ(vocrit_run(s, pcm.data(), 32000, nullptr), VOCRIT_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains("See vocrit_capabilities.max_audio_ms."));
    inner(s).force_device_paths = true;
    const float * p[] = {pcm.data(), pcm.data()};
    const int n[] = {32000, 32000};
    ASSERT_EQ(vocrit_run_batch(s, p, n, 2, nullptr), VOCRIT_OK);
    ASSERT_EQ(vocrit_batch_n_results(s), 2);
    EXPECT_EQ(vocrit_batch_status(s, 0), VOCRIT_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(vocrit_batch_status(s, 1), VOCRIT_ERR_AUDIO_TOO_LONG);
}

// Encoder lengths of about 100 and 300 frames, one empty utterance: the lock-step batch (forced
// on the CPU) gives what one run per utterance gives, and so does the per-token path.
TEST(CanaryRun, BatchEqualsSerial) {
    TinyEncDec t;
    t.enc_layers = 2;
    t.dec_layers = 2;
    Loaded l(t);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const auto a = audio(16000 * 8, 5), b = audio(16000 * 24, 6);
    vocrit_session * serial = l.session(0, 1);
    const Outcome ra = run_outcome(serial, a), rb = run_outcome(serial, b);
    inner(serial).force_device_paths = true;
    EXPECT_EQ(run_outcome(serial, a), ra);  // the fixed step graph agrees with the per-token graphs
    EXPECT_EQ(run_outcome(serial, b), rb);

    vocrit_session * batch = l.session(0, 1);
    inner(batch).force_device_paths = true;
    const float * p[] = {a.data(), nullptr, b.data()};
    const int n[] = {static_cast<int>(a.size()), 0, static_cast<int>(b.size())};
    ASSERT_EQ(vocrit_run_batch(batch, p, n, 3, nullptr), VOCRIT_OK);
    ASSERT_EQ(vocrit_batch_n_results(batch), 3);
    EXPECT_EQ(batch_outcome(batch, 0), ra);
    EXPECT_EQ(vocrit_batch_status(batch, 1), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(batch_outcome(batch, 2), rb);
    // A single run after the batch keeps or replaces the cache and still agrees.
    EXPECT_EQ(run_outcome(batch, b), rb);
    EXPECT_EQ(run_outcome(batch, a), ra);
}

// A model is shared by sessions running at once: each run writes only its session's state.
TEST(CanaryRun, SessionsOnThreadsShareTheModel) {
    TinyEncDec t;
    Loaded l(t);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const auto a = audio(16000 * 2, 7), b = audio(16000 * 3, 8);
    vocrit_session * s0 = l.session();
    const Outcome ra = run_outcome(s0, a), rb = run_outcome(s0, b);
    vocrit_session * s1 = l.session();
    vocrit_session * s2 = l.session();
    Outcome o1{}, o2{};
    std::thread t1([&] {
        for (int i = 0; i < 3; ++i) o1 = run_outcome(s1, a);
    });
    std::thread t2([&] {
        for (int i = 0; i < 3; ++i) o2 = run_outcome(s2, b);
    });
    t1.join();
    t2.join();
    EXPECT_EQ(o1, ra);
    EXPECT_EQ(o2, rb);
}

}  // namespace
}  // namespace vocrit::canary
