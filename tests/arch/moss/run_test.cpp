// Moss end to end through the public interface: tiny models written at test time, loaded with
// vocrit_open, run offline and in batches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "arch/moss/fixture.h"
#include "support/batch_runs.h"
#include "support/files.h"
#include "support/tiny_session.h"
#include "support/log_capture.h"
#include "support/run_checks.h"
#include "vocrit.h"

namespace {

using vocrit::testing::GgufFixture;
using vocrit::testing::LogCapture;
using vocrit::testing::TempDir;
using vocrit::testing::tone;
using vocrit::testing::TinyMoss;

// Takes tiny moss models from a written file to a transcript through the C interface. Loaded
// writes a TinyMoss into the test's directory and opens it as a session, and the tests then read
// status, text, segments and captured log lines from it. Models with a scripted decoder give a
// known answer, which makes endings, repetition and the context limit predictable. Unscripted ones
// have no expected text, so their runs are compared with each other: chunked against whole
// prefill, batch against serial.
struct Loaded : vocrit::testing::TinySession {
    // An n_ctx of 0 leaves the choice to the library, which CapabilitiesAndLimits sees as 4096.
    // The file name is fixed, so a directory holds one model at a time.
    Loaded(const TinyMoss & m, const TempDir & dir, int n_ctx = 0) : TinySession(m.write(dir.file("m.gguf")), n_ctx) {}
};

TEST(MossLoad, CapabilitiesAndLimits) {
    TempDir dir;
    Loaded l(TinyMoss{}, dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const vocrit_model * model = vocrit_get_model(l.session);
    EXPECT_TRUE(vocrit_model_supports(model, VOCRIT_FEATURE_DIARIZATION));
    EXPECT_TRUE(vocrit_model_supports(model, VOCRIT_FEATURE_VOCABULARY));
    vocrit_session_limits lim;
    vocrit_session_limits_init(&lim);
    ASSERT_EQ(vocrit_session_get_limits(l.session, &lim), VOCRIT_OK);
    EXPECT_EQ(lim.n_ctx, 4096);
    // 40 ms per audio token (hop 160, merge 2): (4096 - prompt overhead - 256) tokens.
    const int overhead = (int) (TinyMoss{}.prefix().size() + TinyMoss{}.suffix().size());
    // With 3 prefix and 13 suffix tokens this is (4096 - 16 - 256) * 40 = 152960 ms. The 256 are
    // the room kept for the answer, the same amount that ContextLimitIsExact adds to its prompt.
    EXPECT_EQ(lim.max_audio_ms, (int64_t) (4096 - overhead - 256) * 40);
}

TEST(MossLoad, RejectedFiles) {
    // Each row spoils one thing in an otherwise valid model and names a piece of the log line it
    // must cause. The status is the same for all rows, so the message is what proves that the
    // intended check refused the file.
    const struct {
        const char * name;
        std::function<void(TinyMoss &)> edit;
        const char * message;
    } rows[] = {
        {"nine digits",
         [](TinyMoss & m) {
             m.extra_keys = [](GgufFixture & f) { f.i32s("stt.moss.digit_tokens", {1, 2, 3, 4, 5, 6, 7, 8, 9}); };
         },
         "stt.moss.digit_tokens must have 10 entries, got 9"},
        {"empty prefix",
         [](TinyMoss & m) { m.extra_keys = [](GgufFixture & f) { f.i32s("stt.moss.prompt_prefix_tokens", {}); }; },
         "KV stt.moss.prompt_prefix_tokens is an empty array"},
        {"gelu decoder",
         [](TinyMoss & m) { m.extra_keys = [](GgufFixture & f) { f.str("stt.moss.decoder.hidden_act", "gelu"); }; },
         "unsupported decoder hidden_act \"gelu\""},
        {"untied head",
         [](TinyMoss & m) {
             m.extra_keys = [](GgufFixture & f) { f.boolean("stt.moss.decoder.tie_word_embeddings", false); };
         },
         "tie_word_embeddings=false"},
        {"merge 0", [](TinyMoss & m) { m.merge = 0; }, "adaptor_input_dim"},
        {"tokens per second", [](TinyMoss & m) { m.tokens_per_second = NAN; }, "audio_tokens_per_second"},
        {"chunk beyond positions", [](TinyMoss & m) { m.chunk_samples = 32000; }, "max_source_positions"},
        {"suffix id", [](TinyMoss & m) {
             // Id 1 is valid, so the check has to look at every entry and name the one that is out
             // of range.
             m.extra_keys = [](GgufFixture & f) { f.i32s("stt.moss.prompt_suffix_tokens", {1, 100000}); };
         },
         "stt.moss.prompt_suffix_tokens holds id 100000 outside the vocabulary"},
        {"mel counts", [](TinyMoss & m) { m.extra_keys = [](GgufFixture & f) { f.u32("stt.frontend.num_mels", 20); }; },
         "num_mels (20) != encoder num_mel_bins (16)"},
        {"embedding of three extents",
         [](TinyMoss & m) {
             // The fixture's own tensor is left out first, so that the name is not written twice.
             // The replacement keeps the right first two extents and adds a third of 2, which a
             // check of width and vocabulary alone would let through.
             m.omit_tensor("dec.token_embd.weight");
             m.extra_keys = [h = m.hidden, v = m.vocab()](GgufFixture & f) {
                 f.tensor("dec.token_embd.weight", GGML_TYPE_F32, {h, v, 2});
             };
         },
         ",2,1], expected [16,"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        // A new model per row keeps one row's edit from leaking into the next.
        TinyMoss m;
        r.edit(m);
        TempDir dir;
        // The capture must exist before Loaded, because the message is logged while the file is
        // being opened.
        LogCapture logs;
        Loaded l(m, dir);
        EXPECT_EQ(l.status, VOCRIT_ERR_GGUF_LOAD);
        EXPECT_TRUE(logs.contains(r.message));
    }
    // Swish is another name for SiLU and is accepted where gelu is not. A missing
    // tie_word_embeddings key counts as tied, since an explicit false is refused.
    TinyMoss swish;
    swish.extra_keys = [](GgufFixture & f) { f.str("stt.moss.decoder.hidden_act", "swish"); };
    swish.omit_key("stt.moss.decoder.tie_word_embeddings");
    TempDir dir;
    EXPECT_EQ(Loaded(swish, dir).status, VOCRIT_OK);
}

// The decoder gives the same piece at every step: an end token makes the answer empty at once,
// while an ordinary piece repeats until something stops the run. script_hi differs in that its
// answer ends after "hi".
TinyMoss scripted(const char * piece) {
    TinyMoss m;
    m.script_piece(piece);
    return m;
}

TEST(MossRun, ScriptedEndGivesOneEmptySegment) {
    TempDir dir;
    Loaded l(scripted("<|endoftext|>"), dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<float> audio = tone(24000);  // two encoder chunks
    LogCapture logs;
    ASSERT_EQ(vocrit::testing::run_clip(l.session, audio), VOCRIT_OK);
    EXPECT_STREQ(vocrit_full_text(l.session), "");
    vocrit_segment seg;
    ASSERT_NO_FATAL_FAILURE(vocrit::testing::only_segment(l.session, seg));
    // An empty answer still has a segment over the whole clip: 24000 samples at 16 per ms are 1500
    // ms.
    EXPECT_EQ(seg.t1_ms, 1500);
    EXPECT_EQ(vocrit_returned_timestamp_kind(l.session), 0);
    // Stopping on the end token is a normal finish, even with no text.
    EXPECT_FALSE(logs.contains("truncated"));
}

TEST(MossRun, ScriptedAnswerWithHotwords) {
    TempDir dir;
    TinyMoss m;
    m.script_hi();
    Loaded l(m, dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<float> audio = tone(20000);
    const char * terms[] = {"A", "B"};
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.vocabulary = terms;
    p.n_vocabulary = 2;
    // The casts give both list elements one type, without which the loop's list type cannot be
    // deduced. The scripted answer does not depend on the prompt, so both passes expect "hi", and
    // the second shows that the longer hotword prompt runs on the same session.
    for (const vocrit_run_params * params : {(const vocrit_run_params *) nullptr, (const vocrit_run_params *) &p}) {
        ASSERT_EQ(vocrit_run(l.session, audio.data(), (int) audio.size(), params), VOCRIT_OK);
        EXPECT_STREQ(vocrit_full_text(l.session), "hi");
    }
}

TEST(MossRun, RepeatedPieceStopsOnTheGuard) {
    TempDir dir;
    Loaded l(scripted("hi"), dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<float> audio = tone(8000);
    const vocrit_status st = vocrit_run(l.session, audio.data(), (int) audio.size(), nullptr);
    // The variable comes from the environment the test is started in. With the guard off, the
    // repeats go on until the output limit. With it on, the status is an error too, but the text
    // stays readable, cut down to one "hi".
    if (std::getenv("VOCRIT_NO_REPETITION_GUARD") != nullptr) {
        EXPECT_EQ(st, VOCRIT_ERR_OUTPUT_TRUNCATED);
    } else {
        EXPECT_EQ(st, VOCRIT_ERR_OUTPUT_REPETITION);
        EXPECT_STREQ(vocrit_full_text(l.session), "hi");
    }
}

// 0.5 s: one chunk of 13 audio tokens (markers at 1 s: none); prompt 3 + 13 + 13 = 29.
TEST(MossRun, ContextLimitIsExact) {
    const std::vector<float> audio = tone(8000);
    // 8000 samples at 640 per token are 12.5, rounded up to 13.
    const int prompt = 3 + 13 + (int) TinyMoss{}.suffix().size();
    for (int extra : {0, -1}) {
        SCOPED_TRACE(extra);
        TempDir dir;
        // The context must hold the prompt and 256 answer tokens: 29 + 256 = 285 is accepted and
        // 284 is refused.
        Loaded l(scripted("<|endoftext|>"), dir, prompt + 256 + extra);
        ASSERT_EQ(l.status, VOCRIT_OK);
        LogCapture logs;
        const vocrit_status st = vocrit_run(l.session, audio.data(), (int) audio.size(), nullptr);
        EXPECT_EQ(st, extra == 0 ? VOCRIT_OK : VOCRIT_ERR_AUDIO_TOO_LONG);
        if (extra != 0) EXPECT_TRUE(logs.contains("exceed the"));
    }
}

using Result = vocrit::testing::RunResult;

// The chunk length is read at every run: the same session prefills in one graph, then in
// chunks of 7 (with the random decoder, any difference in the cache shows in the text).
TEST(MossRun, ChunkedPrefillEqualsSingleShot) {
    TempDir dir;
    Loaded l(TinyMoss{}, dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<float> audio = tone(20000, 610.0f);
    LogCapture logs;
    std::vector<Result> r;
    // 4096 is larger than the prompt and so gives the single-graph reference. 7 leaves a shorter
    // last chunk unless the length divides evenly, and 1 feeds the prompt token by token.
    for (const char * chunk : {"4096", "7", "1"}) {
        setenv("VOCRIT_PREFILL_CHUNK", chunk, 1);
        const vocrit_status st = vocrit_run(l.session, audio.data(), (int) audio.size(), nullptr);
        r.push_back({st, vocrit_full_text(l.session)});
    }
    // The variable belongs to the whole process and would otherwise change the prefill of later
    // tests.
    unsetenv("VOCRIT_PREFILL_CHUNK");
    for (size_t i = 1; i < r.size(); ++i) {
        // The status is compared, not required to be OK: however the random decoder ends its
        // answer, chunking must not alter it.
        EXPECT_EQ(r[i].status, r[0].status) << i;
        EXPECT_EQ(r[i].text, r[0].text) << i;
    }
}

TEST(MossBatch, EqualsSerialForClipsOfDifferentLengths) {
    TempDir dir;
    Loaded l(TinyMoss{}, dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    // The clips last 750, 250 and 1250 ms, so their prompts differ in length and are not sorted,
    // which would expose results mixed up between utterances.
    const std::vector<std::vector<float>> clips = {tone(12000, 300.0f), tone(4000, 900.0f), tone(20000, 520.0f)};
    LogCapture logs;
    vocrit::testing::expect_batch_like_serial(l.session, clips);
}

TEST(MossBatch, UtterancesThatCannotRunKeepTheirStatus) {
    TempDir dir;
    Loaded l(scripted("<|endoftext|>"), dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<float> a = tone(8000);
    // The missing clip sits between two good ones. The call as a whole succeeds, the bad utterance
    // alone gets the error, and the results keep their input index.
    const float * pcm[3] = {a.data(), nullptr, a.data()};
    const int counts[3] = {(int) a.size(), 0, (int) a.size()};
    LogCapture logs;
    ASSERT_EQ(vocrit_run_batch(l.session, pcm, counts, 3, nullptr), VOCRIT_OK);
    ASSERT_EQ(vocrit_batch_n_results(l.session), 3);
    EXPECT_EQ(vocrit_batch_status(l.session, 0), VOCRIT_OK);
    EXPECT_EQ(vocrit_batch_status(l.session, 1), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_batch_status(l.session, 2), VOCRIT_OK);
}

}  // namespace
