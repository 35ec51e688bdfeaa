// moonshine_streaming offline through the public interface: single runs with their stops and
// limits, and batches (lock-step decode against one run per utterance).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/fixture.h"
#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "arch/moonshine_streaming/stream.h"
#include "support/batch_runs.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/tiny_session.h"
#include "vocrit.h"

namespace vocrit::moonshine_streaming {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::TinyStreaming;

std::vector<float> audio(size_t n, uint32_t seed = 3) { return testing::seeded_tone(n, seed, 0.1f); }

struct Open {
    Open(const TinyStreaming & m, const std::string & path) { status = m.open_cpu(path, &s); }
    ~Open() { vocrit_close(s); }
    MoonshineStreamingSession * inner() { return static_cast<MoonshineStreamingSession *>(s); }
    vocrit_status status = VOCRIT_ERR_INVALID_ARG;
    vocrit_session * s = nullptr;
};

using Outcome = testing::RunOutcome;
using testing::batch_outcome;
using testing::run_outcome;

TEST(MoonshineStreamingRun, ScriptedDecoderSaysHelloWorld) {
    TempDir dir;
    TinyStreaming m;
    m.script_hello_world();
    Open o(m, dir.file("m.gguf"));
    ASSERT_EQ(o.status, VOCRIT_OK);
    EXPECT_STREQ(vocrit_model_arch_string(vocrit_get_model(o.s)), "moonshine_streaming");
    // 5 samples (padded to one raw frame), an uneven length and a longer one.
    for (size_t n : {size_t{5}, size_t{1001}, size_t{3200}}) {
        const Outcome r = run_outcome(o.s, audio(n));
        EXPECT_EQ(r, (Outcome{VOCRIT_OK, "hello world", " hello world", 1})) << n;
        EXPECT_FALSE(vocrit_was_truncated(o.s));
        EXPECT_EQ(vocrit_n_tokens(o.s), 2);
    }
    // A rotary factor that rotates none of the decoder's 8 head dimensions: its position
    // inputs feed no rotation, and the scripted decoder says the same.
    TinyStreaming unrotated = m;
    unrotated.extra_keys = [](testing::GgufFixture & f) { f.f32("stt.moonshine_streaming.partial_rotary_factor", 0.1f); };
    Open u(unrotated, dir.file("u.gguf"));
    ASSERT_EQ(u.status, VOCRIT_OK);
    EXPECT_EQ(run_outcome(u.s, audio(3200)), (Outcome{VOCRIT_OK, "hello world", " hello world", 1}));
    // With dumps on, the encoder, adapter and first decoder step leave their stages.
    if (const char * d = std::getenv("VOCRIT_DUMP_DIR")) {
        EXPECT_FALSE(std::filesystem::is_empty(d));
    }
}

// A 16-bit cache (precision choice 2) on every path: run, lock-step batch and stream.
TEST(MoonshineStreamingRun, HalfPrecisionCache) {
    TempDir dir;
    TinyStreaming m;
    m.script_hello_world();
    const std::string path = m.write(dir.file("m.gguf"));
    vocrit_model_load_params lp;
    vocrit_model_load_params_init(&lp);
    lp.backend = VOCRIT_BACKEND_CPU;
    vocrit_session_params sp;
    vocrit_session_params_init(&sp);
    sp.kv_precision = 2;
    vocrit_session * s = nullptr;
    ASSERT_EQ(vocrit_open(path.c_str(), &lp, &sp, &s), VOCRIT_OK);
    auto * inner = static_cast<MoonshineStreamingSession *>(s);
    const std::vector<float> pcm = audio(3000);
    EXPECT_EQ(run_outcome(s, pcm), (Outcome{VOCRIT_OK, "hello world", " hello world", 1}));
    EXPECT_EQ(inner->kv.self_k->type, GGML_TYPE_F16);
    const float * p[] = {pcm.data(), pcm.data()};
    const int n[] = {3000, 1200};
    ASSERT_EQ(run_batch_batched(inner, p, n, 2), VOCRIT_OK);
    ASSERT_EQ(inner->batch_results.size(), 2u);
    for (const auto & r : inner->batch_results) EXPECT_EQ(r.full_text, "hello world");
    vocrit_stream_params stp;
    vocrit_stream_params_init(&stp);
    ASSERT_EQ(vocrit_stream_begin(s, nullptr, &stp), VOCRIT_OK);
    vocrit_stream_update u;
    vocrit_stream_update_init(&u);
    ASSERT_EQ(vocrit_stream_feed(s, pcm.data(), 3000, &u), VOCRIT_OK);
    vocrit_stream_update_init(&u);
    ASSERT_EQ(vocrit_stream_finalize(s, &u), VOCRIT_OK);
    EXPECT_STREQ(vocrit_full_text(s), "hello world");
    vocrit_close(s);
}

TEST(MoonshineStreamingRun, CapabilitiesAndAudioLimit) {
    TempDir dir;
    TinyStreaming m;
    m.max_pos = 40;
    m.script_hello_world();
    Open o(m, dir.file("m.gguf"));
    ASSERT_EQ(o.status, VOCRIT_OK);
    vocrit_capabilities caps;
    vocrit_capabilities_init(&caps);
    ASSERT_EQ(vocrit_model_get_capabilities(vocrit_get_model(o.s), &caps), VOCRIT_OK);
    EXPECT_TRUE(caps.streaming);
    EXPECT_FALSE(caps.translate);
    EXPECT_EQ(caps.max_timestamps, 0);
    // 40 positions of 64 samples (4 ms) each: 160 ms, below 40 × 250 ms.
    EXPECT_EQ(caps.max_audio_ms, 160);
    EXPECT_TRUE(vocrit_model_accepts_ext_kind(vocrit_get_model(o.s), VOCRIT_EXT_SLOT_STREAM,
                                              VOCRIT_EXT_KIND('M', 'S', 'S', 'T')));
    EXPECT_FALSE(vocrit_model_accepts_ext_kind(vocrit_get_model(o.s), VOCRIT_EXT_SLOT_RUN,
                                               VOCRIT_EXT_KIND('M', 'S', 'S', 'T')));

    // 40 frames fit; 41 would read past the position table.
    EXPECT_EQ(run_outcome(o.s, audio(40 * 64)).status, VOCRIT_OK);
    LogCapture logs;
    EXPECT_EQ(run_outcome(o.s, audio(40 * 64 + 1)).status, VOCRIT_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(logs.contains("See vocrit_capabilities.max_audio_ms."));
}

// A final norm of 0 makes every logit 0, so token 0 wins every step.
TinyStreaming flat_logits(int max_pos, int frame_len) {
    TinyStreaming m;
    m.max_pos = max_pos;
    m.frame_len = frame_len;
    m.values["dec.final_norm.weight"] = std::vector<float>(static_cast<size_t>(m.d), 0.0f);
    return m;
}

TEST(MoonshineStreamingRun, EndTokenFirstGivesNoResult) {
    TempDir dir;
    TinyStreaming m = flat_logits(64, 16);
    m.eos = 0;
    Open o(m, dir.file("m.gguf"));
    ASSERT_EQ(o.status, VOCRIT_OK);
    EXPECT_EQ(run_outcome(o.s, audio(800)), (Outcome{VOCRIT_OK, "", "", 0}));
}

TEST(MoonshineStreamingRun, RepetitionGuardStopsTheDecode) {
    if (std::getenv("VOCRIT_NO_REPETITION_GUARD") != nullptr) GTEST_SKIP() << "guard off in this process";
    TempDir dir;
    // 1 s per encoder frame: 10 s allow 89 tokens, room for the guard to see the loop.
    Open o(flat_logits(194, 4000), dir.file("m.gguf"));
    ASSERT_EQ(o.status, VOCRIT_OK);
    LogCapture logs;
    const Outcome r = run_outcome(o.s, audio(10 * 16000));
    EXPECT_EQ(r.status, VOCRIT_ERR_OUTPUT_REPETITION);
    EXPECT_TRUE(vocrit_was_truncated(o.s));
    EXPECT_FALSE(r.full.empty());
}

// Runs with the guard off (a separate ctest case sets VOCRIT_NO_REPETITION_GUARD).
TEST(MoonshineStreamingRun, PositionCapAndBudget) {
    if (std::getenv("VOCRIT_NO_REPETITION_GUARD") == nullptr) GTEST_SKIP() << "needs the guard off";
    TempDir dir;
    {
        // 1 s per encoder frame: 33 frames allow ⌊33 × 16000 × 13 / 32000⌋ + 24 = 238 tokens,
        // more than the 194 positions: the cap holds.
        Open o(flat_logits(194, 4000), dir.file("cap.gguf"));
        ASSERT_EQ(o.status, VOCRIT_OK);
        LogCapture logs;
        const Outcome r = run_outcome(o.s, audio(33 * 16000));
        EXPECT_EQ(r.status, VOCRIT_ERR_OUTPUT_TRUNCATED);
        EXPECT_EQ(static_cast<int>(o.inner()->tokens.size()), 194);
        EXPECT_TRUE(logs.contains("moonshine run: output truncated at 194 tokens"));
        EXPECT_TRUE(logs.contains("position cap (194)"));
    }
    {
        // 64 samples per frame: a short utterance allows 24 tokens.
        Open o(flat_logits(64, 16), dir.file("budget.gguf"));
        ASSERT_EQ(o.status, VOCRIT_OK);
        LogCapture logs;
        EXPECT_EQ(run_outcome(o.s, audio(800)).status, VOCRIT_ERR_OUTPUT_TRUNCATED);
        EXPECT_EQ(o.inner()->tokens.size(), 24u);
        EXPECT_TRUE(logs.contains("generation budget (24)"));
    }
}

TEST(MoonshineStreamingRun, DecodeBudgetRule) {
    MoonshineStreamingHParams hp;
    hp.frame_len = 80;  // 20 ms per encoder frame
    hp.max_position_embeddings = 194;
    EXPECT_EQ(decode_budget(hp, 1), 24);
    EXPECT_EQ(decode_budget(hp, 50), 24 + 50 * 320 * 13 / 32000);
    EXPECT_EQ(decode_budget(hp, 194), 24 + 194 * 320 * 13 / 32000);
    hp.max_position_embeddings = 30;
    EXPECT_EQ(decode_budget(hp, 194), 30);
}

TEST(MoonshineStreamingRun, BadArgumentsAndAbort) {
    TempDir dir;
    TinyStreaming m;
    m.script_hello_world();
    Open o(m, dir.file("m.gguf"));
    ASSERT_EQ(o.status, VOCRIT_OK);
    const std::vector<float> pcm = audio(1000);
    EXPECT_EQ(run(nullptr, pcm.data(), 1000, nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(run(o.s, nullptr, 1000, nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(run(o.s, pcm.data(), 0, nullptr), VOCRIT_ERR_INVALID_ARG);
    vocrit_set_abort_callback(o.s, [](void *) { return true; }, nullptr);
    EXPECT_EQ(vocrit_run(o.s, pcm.data(), 1000, nullptr), VOCRIT_ERR_ABORTED);
}

// Utterances of different lengths on a random model: each stops at its own budget or end, and
// the lock-step decode gives what one run per utterance gives.
TEST(MoonshineStreamingRun, BatchEqualsSerial) {
    TempDir dir;
    TinyStreaming m;
    m.max_pos = 256;
    m.seed = 4;
    Open o(m, dir.file("m.gguf"));
    ASSERT_EQ(o.status, VOCRIT_OK);
    const std::vector<std::vector<float>> pcm = {audio(40 * 64, 1), audio(200 * 64 + 17, 2), audio(900, 5),
                                                 audio(130 * 64, 6)};
    std::vector<Outcome> serial;
    for (const auto & p : pcm) serial.push_back(run_outcome(o.s, p));
    // Non-empty and not all alike: the audio takes part.
    std::set<std::string> texts;
    for (const auto & r : serial) {
        EXPECT_FALSE(r.full.empty()) << r;
        texts.insert(r.full);
    }
    ASSERT_GE(texts.size(), 2u);

    std::vector<const float *> ptrs;
    std::vector<int> counts;
    for (const auto & p : pcm) {
        ptrs.push_back(p.data());
        counts.push_back(static_cast<int>(p.size()));
    }
    // The public call on a CPU model takes the serial path.
    ASSERT_EQ(vocrit_run_batch(o.s, ptrs.data(), counts.data(), 4, nullptr), VOCRIT_OK);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(batch_outcome(o.s, i), serial[static_cast<size_t>(i)]) << i;
    // The lock-step path, forced: the same outcomes, and the cache is reused by a second call.
    for (int round = 0; round < 2; ++round) {
        o.inner()->batch_results.clear();
        ASSERT_EQ(run_batch_batched(o.inner(), ptrs.data(), counts.data(), 4), VOCRIT_OK);
        ASSERT_EQ(o.inner()->batch_results.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            const auto & r = o.inner()->batch_results[static_cast<size_t>(i)];
            const Outcome b{r.status, r.full_text, r.raw_text, static_cast<int>(r.segments.size())};
            EXPECT_EQ(b, serial[static_cast<size_t>(i)]) << "round " << round << " utterance " << i;
        }
    }
    // A single run after the batch recreates its own cache and still agrees.
    EXPECT_EQ(run_outcome(o.s, pcm[1]), serial[1]);
}

TEST(MoonshineStreamingRun, BatchKeepsGoingPastBadUtterances) {
    TempDir dir;
    TinyStreaming m;
    m.max_pos = 40;
    m.script_hello_world();
    Open o(m, dir.file("m.gguf"));
    ASSERT_EQ(o.status, VOCRIT_OK);
    const std::vector<float> good = audio(1000), too_long = audio(41 * 64);
    const float * ptrs[] = {good.data(), nullptr, too_long.data(), good.data()};
    const int counts[] = {1000, 1000, 41 * 64, 0};
    LogCapture logs;
    ASSERT_EQ(run_batch_batched(o.inner(), ptrs, counts, 4), VOCRIT_OK);
    ASSERT_EQ(o.inner()->batch_results.size(), 4u);
    const auto & r = o.inner()->batch_results;
    EXPECT_EQ(r[0].status, VOCRIT_OK);
    EXPECT_EQ(r[0].full_text, "hello world");
    EXPECT_EQ(r[1].status, VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(r[2].status, VOCRIT_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(r[3].status, VOCRIT_ERR_INVALID_ARG);
    EXPECT_FALSE(r[1].has_result);

    // Nothing encodable: n results of status 1 and a successful call.
    o.inner()->batch_results.clear();
    const float * none[] = {nullptr, good.data()};
    const int zero[] = {10, 0};
    ASSERT_EQ(run_batch_batched(o.inner(), none, zero, 2), VOCRIT_OK);
    ASSERT_EQ(o.inner()->batch_results.size(), 2u);
    EXPECT_EQ(o.inner()->batch_results[0].status, VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(o.inner()->batch_results[1].status, VOCRIT_ERR_INVALID_ARG);
}

}  // namespace
}  // namespace vocrit::moonshine_streaming
