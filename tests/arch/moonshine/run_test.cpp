// moonshine end to end through the public interface: tiny models written at test time,
// single runs with their stops, batches (lock-step decode against one run per utterance)
// and sessions sharing a model across threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "arch/moonshine/fixture.h"
#include "arch/moonshine/moonshine.h"
#include "support/batch_runs.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace vocrit::moonshine {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::TinyMoonshine;

std::vector<float> audio(size_t n, uint32_t seed = 3) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    const float f = 200.0f + 90.0f * static_cast<float>(seed % 7);
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        s[i] = 0.4f * std::sin(2.0f * 3.14159265f * f * t) + u(rng);
    }
    return s;
}

struct Loaded {
    Loaded(const TinyMoonshine & m, const std::string & path) {
        m.write(path);
        vocrit_model_load_params lp;
        vocrit_model_load_params_init(&lp);
        lp.backend = VOCRIT_BACKEND_CPU;
        status = vocrit_model_load_file(path.c_str(), &lp, &model);
    }
    ~Loaded() { vocrit_model_free(model); }
    vocrit_session * session() {
        vocrit_session_params sp;
        vocrit_session_params_init(&sp);
        sp.n_threads = 2;
        vocrit_session * s = nullptr;
        EXPECT_EQ(vocrit_session_init(model, &sp, &s), VOCRIT_OK);
        sessions.emplace_back(s, &vocrit_session_free);
        return s;
    }
    vocrit_status status = VOCRIT_ERR_INVALID_ARG;
    vocrit_model * model = nullptr;
    std::vector<std::unique_ptr<vocrit_session, void (*)(vocrit_session *)>> sessions;
};

using Outcome = testing::RunOutcome;
using testing::batch_outcome;
using testing::run_outcome;

TEST(MoonshineRun, ScriptedDecoderSaysHelloWorldAndEnds) {
    TempDir dir;
    TinyMoonshine m;
    m.script_hello_world();
    Loaded l(m, dir.file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    vocrit_session * s = l.session();
    for (size_t n : {size_t{3000}, size_t{16000}}) {
        const Outcome o = run_outcome(s, audio(n));
        EXPECT_EQ(o.status, VOCRIT_OK);
        EXPECT_EQ(o.raw, " hello world");
        EXPECT_EQ(o.full, "hello world");
        EXPECT_EQ(o.n_segments, 1);
        EXPECT_FALSE(o.truncated);
        EXPECT_EQ(vocrit_returned_timestamp_kind(s), 0);
        EXPECT_EQ(vocrit_n_tokens(s), 0);
    }
}

TEST(MoonshineRun, EndTokenFirstGivesNoResult) {
    TempDir dir;
    TinyMoonshine m;
    m.script([&](int) { return m.eos; });
    Loaded l(m, dir.file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    vocrit_session * s = l.session();
    const Outcome o = run_outcome(s, audio(8000));
    EXPECT_EQ(o.status, VOCRIT_OK);
    EXPECT_EQ(o.full, "");
    EXPECT_EQ(o.n_segments, 0);
    EXPECT_FALSE(o.truncated);

    // The lock-step batch gives the same utterance a result with one empty segment.
    auto * ms = static_cast<MoonshineSession *>(s);
    const auto pcm = audio(8000);
    const float * p[] = {pcm.data(), pcm.data()};
    const int n[] = {static_cast<int>(pcm.size()), static_cast<int>(pcm.size())};
    ms->batch_results.clear();
    ASSERT_EQ(run_batch_batched(ms, p, n, 2), VOCRIT_OK);
    ASSERT_EQ(ms->batch_results.size(), 2u);
    EXPECT_EQ(ms->batch_results[0].status, VOCRIT_OK);
    EXPECT_TRUE(ms->batch_results[0].has_result);
    EXPECT_EQ(ms->batch_results[0].segments.size(), 1u);
    EXPECT_EQ(ms->batch_results[0].full_text, "");
}

// The guard's switch is read once per process: ctest runs this test with it off and on.
TEST(MoonshineRun, PositionCapOrRepetitionStopsAndKeepsTheText) {
    TempDir dir;
    TinyMoonshine m;
    m.script([](int) { return 0; });  // "a" after every token
    m.max_pos = 194;
    Loaded l(m, dir.file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    vocrit_session * s = l.session();
    LogCapture log;
    const Outcome o = run_outcome(s, audio(16000));
    EXPECT_TRUE(o.truncated);
    ASSERT_EQ(o.raw.rfind(" a", 0), 0u) << o.raw;  // raw keeps the leading space
    EXPECT_EQ(o.full, o.raw.substr(1));
    EXPECT_EQ(o.n_segments, 1);
    const char * guard_off = std::getenv("VOCRIT_NO_REPETITION_GUARD");
    if (guard_off != nullptr && guard_off[0] != '\0' && std::string(guard_off) != "0") {
        EXPECT_EQ(o.status, VOCRIT_ERR_OUTPUT_TRUNCATED);
        std::string expect;
        for (int i = 0; i < 194; ++i) expect += " a";
        EXPECT_EQ(o.raw, expect);
        EXPECT_TRUE(log.contains("moonshine run: output truncated at 194 tokens", VOCRIT_LOG_WARN));
    } else {
        EXPECT_EQ(o.status, VOCRIT_ERR_OUTPUT_REPETITION);
        EXPECT_EQ(o.raw, " a");  // one copy of the repeated block stays
    }
}

TEST(MoonshineRun, BatchedDecodeMatchesOneRunPerUtterance) {
    TempDir dir;
    TinyMoonshine m;
    m.dec_layers = 2;
    m.script([&](int t) { return t == m.start ? 3 : t == 3 ? 4 : m.eos; }, 0.05f);
    Loaded l(m, dir.file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    vocrit_session * s = l.session();
    const std::vector<std::vector<float>> pcm = {audio(9000, 1), audio(4000, 2), audio(16000, 3)};
    std::vector<Outcome> serial;
    for (const auto & p : pcm) serial.push_back(run_outcome(s, p));
    for (const auto & o : serial) ASSERT_EQ(o.full, "hello world");

    // Lock step on the CPU, with a missing utterance in the middle.
    auto * ms = static_cast<MoonshineSession *>(s);
    const float * p[] = {pcm[0].data(), nullptr, pcm[1].data(), pcm[2].data()};
    const int n[] = {9000, 100, 4000, 16000};
    ms->batch_results.clear();
    ASSERT_EQ(run_batch_batched(ms, p, n, 4), VOCRIT_OK);
    ASSERT_EQ(ms->batch_results.size(), 4u);
    EXPECT_EQ(ms->batch_results[1].status, VOCRIT_ERR_INVALID_ARG);
    EXPECT_FALSE(ms->batch_results[1].has_result);
    const int map[] = {0, 2, 3};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const auto & r = ms->batch_results[static_cast<size_t>(map[k])];
        EXPECT_EQ(r.status, serial[static_cast<size_t>(k)].status);
        EXPECT_EQ(r.full_text, serial[static_cast<size_t>(k)].full);
        EXPECT_EQ(r.raw_text, serial[static_cast<size_t>(k)].raw);
    }

    // The public batch on the CPU takes the serial path: the same results again.
    const float * q[] = {pcm[0].data(), pcm[1].data(), pcm[2].data()};
    const int c[] = {9000, 4000, 16000};
    ASSERT_EQ(vocrit_run_batch(s, q, c, 3, nullptr), VOCRIT_OK);
    ASSERT_EQ(vocrit_batch_n_results(s), 3);
    for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(batch_outcome(s, k) == serial[static_cast<size_t>(k)]) << k;
    }
    // A single run after the batch reuses or replaces the cache and still agrees.
    EXPECT_TRUE(run_outcome(s, pcm[2]) == serial[2]);
}

TEST(MoonshineRun, BatchOfTooShortUtterancesGivesStatusOneEach) {
    TempDir dir;
    TinyMoonshine m;
    Loaded l(m, dir.file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    auto * ms = static_cast<MoonshineSession *>(l.session());
    const auto pcm = audio(8);  // shorter than the stem's first kernel
    const float * p[] = {pcm.data(), pcm.data()};
    const int n[] = {7, 7};
    LogCapture log;
    ASSERT_EQ(run_batch_batched(ms, p, n, 2), VOCRIT_OK);
    ASSERT_EQ(ms->batch_results.size(), 2u);
    for (const auto & r : ms->batch_results) EXPECT_EQ(r.status, VOCRIT_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains("moonshine encoder: input too short (n_samples=7 produces T_enc<=0)"));
    // A single run of it is refused as a graph that cannot be built.
    EXPECT_EQ(vocrit_run(ms, pcm.data(), 7, nullptr), VOCRIT_ERR_GGUF_LOAD);
}

TEST(MoonshineRun, PaddedHeadsAndHalfPrecisionCacheKeepTheTranscript) {
    TempDir dir;
    TinyMoonshine plain;
    TinyMoonshine padded = plain;
    padded.pad_head_multiple = 16;  // heads of 8 run at 16
    const auto pcm = audio(12000, 5);
    Loaded a(plain, dir.file("a.gguf"));
    Loaded b(padded, dir.file("b.gguf"));
    ASSERT_EQ(a.status, VOCRIT_OK);
    ASSERT_EQ(b.status, VOCRIT_OK);
    const Outcome want = run_outcome(a.session(), pcm);
    EXPECT_TRUE(run_outcome(b.session(), pcm) == want);

    vocrit_session_params sp;
    vocrit_session_params_init(&sp);
    sp.kv_precision = 2;
    vocrit_session * h = nullptr;
    ASSERT_EQ(vocrit_session_init(a.model, &sp, &h), VOCRIT_OK);
    EXPECT_EQ(static_cast<MoonshineSession *>(h)->kv.self_k, nullptr);
    const Outcome half = run_outcome(h, pcm);
    EXPECT_EQ(static_cast<MoonshineSession *>(h)->kv.self_k->type, GGML_TYPE_F16);
    EXPECT_EQ(half.status == VOCRIT_OK || half.status == VOCRIT_ERR_OUTPUT_TRUNCATED ||
                  half.status == VOCRIT_ERR_OUTPUT_REPETITION,
              true);
    vocrit_session_free(h);
}

// The step graph built once per run and fed every token gives the text of a graph built for
// each token (the form runs with tensor dumps take): random weights, plain and padded heads,
// both cache types, two runs a session; and a rotary factor that rotates no dimension of the
// heads of 8 (0.8 of them, cut to an even 0), whose positions no graph reads.
TEST(MoonshineRun, StepGraphDecodesLikeAGraphPerToken) {
    struct Case {
        int pad;
        int precision;
        float rotary;
    };
    for (const Case c : {Case{0, 0, 0.9f}, Case{16, 0, 0.9f}, Case{0, 2, 0.9f}, Case{16, 2, 0.9f}, Case{0, 0, 0.1f}}) {
        TempDir dir;
        TinyMoonshine m;
        m.max_pos = 64;
        m.pad_head_multiple = c.pad;
        m.partial_rotary = c.rotary;
        for (int i = 0; i < 24; ++i) m.pieces.push_back("\xE2\x96\x81w" + std::to_string(i));  // rarer end token
        Loaded l(m, dir.file("m.gguf"));
        ASSERT_EQ(l.status, VOCRIT_OK);
        vocrit_session_params sp;
        vocrit_session_params_init(&sp);
        sp.n_threads = 2;
        sp.kv_precision = c.precision;
        vocrit_session * s[2] = {nullptr, nullptr};
        for (vocrit_session *& x : s) ASSERT_EQ(vocrit_session_init(l.model, &sp, &x), VOCRIT_OK);
        static_cast<MoonshineSession *>(s[1])->graph_per_token = true;
        for (uint32_t seed : {3u, 8u}) {
            const auto pcm = audio(12000, seed);
            const Outcome want = run_outcome(s[1], pcm);
            EXPECT_TRUE(run_outcome(s[0], pcm) == want) << c.pad << " " << c.precision << " " << c.rotary << " " << seed;
            // Long enough to use many positions (without rotation the decoder soon repeats).
            if (c.rotary > 0.5f) EXPECT_GT(want.raw.size(), 20u) << want.raw;
        }
        for (vocrit_session * x : s) vocrit_session_free(x);
    }
}

TEST(MoonshineRun, SessionsOnThreadsShareOneModel) {
    TempDir dir;
    TinyMoonshine m;
    Loaded l(m, dir.file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<std::vector<float>> pcm = {audio(9000, 1), audio(12000, 4)};
    std::vector<Outcome> want;
    for (const auto & p : pcm) want.push_back(run_outcome(l.session(), p));
    vocrit_session * s[] = {l.session(), l.session()};
    std::vector<Outcome> got(2);
    std::vector<std::thread> t;
    for (int i = 0; i < 2; ++i) {
        t.emplace_back([&, i] {
            for (int r = 0; r < 3; ++r) got[static_cast<size_t>(i)] = run_outcome(s[i], pcm[static_cast<size_t>(i)]);
        });
    }
    for (auto & th : t) th.join();
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(got[static_cast<size_t>(i)] == want[static_cast<size_t>(i)]) << i;
}

TEST(MoonshineRun, AbortBeforeTheEncoderStopsEveryPath) {
    TempDir dir;
    TinyMoonshine m;
    m.script_hello_world();
    Loaded l(m, dir.file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    vocrit_session * s = l.session();
    vocrit_set_abort_callback(s, [](void *) { return true; }, nullptr);
    const auto pcm = audio(8000);
    EXPECT_EQ(vocrit_run(s, pcm.data(), 8000, nullptr), VOCRIT_ERR_ABORTED);
    EXPECT_TRUE(vocrit_was_aborted(s));
    auto * ms = static_cast<MoonshineSession *>(s);
    ms->batch_results.clear();
    const float * p[] = {pcm.data(), pcm.data()};
    const int n[] = {8000, 8000};
    EXPECT_EQ(run_batch_batched(ms, p, n, 2), VOCRIT_ERR_ABORTED);
    EXPECT_TRUE(ms->batch_results.empty());
}

// With VOCRIT_DUMP_DIR set (a ctest case of its own) the stages land in the folder and the
// transcript is unchanged; without it nothing is written.
TEST(MoonshineRun, DumpsObserveWithoutChangingTheTranscript) {
    TempDir dir;
    TinyMoonshine m;
    m.script_hello_world();
    Loaded l(m, dir.file("m.gguf"));
    ASSERT_EQ(l.status, VOCRIT_OK);
    const Outcome o = run_outcome(l.session(), audio(8000));
    EXPECT_EQ(o.status, VOCRIT_OK);
    EXPECT_EQ(o.full, "hello world");
    const char * d = std::getenv("VOCRIT_DUMP_DIR");
    if (d == nullptr || d[0] == '\0') return;
    for (const char * name : {"enc.audio.in", "enc.conv1.out", "enc.groupnorm.out", "enc.block.0.out", "enc.final",
                              "dec.token_emb", "dec.block.0.out", "dec.logits_raw", "dec.logits"}) {
        EXPECT_TRUE(std::ifstream(std::string(d) + "/" + name + ".f32").good()) << name;
    }
}

}  // namespace
}  // namespace vocrit::moonshine
