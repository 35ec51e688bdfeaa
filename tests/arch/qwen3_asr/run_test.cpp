// Qwen3-ASR end to end through the public interface: tiny models written at test time, loaded
// with vocrit_open, run offline and in batches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "arch/qwen3_asr/fixture.h"
#include "support/batch_runs.h"
#include "support/files.h"
#include "support/tiny_session.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace {

using vocrit::testing::batched;
using vocrit::testing::LogCapture;
using vocrit::testing::TempDir;
using vocrit::testing::tone;
using vocrit::testing::TinyQwen3;

// Writes the model into dir and opens a session on it through the base class. Declare the TempDir
// before this object, so that the session is destroyed first and the directory after it. Tests
// check status before using the session.
struct Loaded : vocrit::testing::TinySession {
    Loaded(const TinyQwen3 & m, const TempDir & dir, int n_ctx = 0, int kv_precision = 1) : TinySession(m.write(dir.file("q.gguf")), n_ctx, kv_precision) {}
};

// For tests that need only the outcome of opening: the session and its directory are gone when
// this returns.
vocrit_status open_status(const TinyQwen3 & m) {
    TempDir dir;
    Loaded l(m, dir);
    return l.status;
}

TEST(Qwen3Load, TinyModelLoadsWithItsCapabilities) {
    TempDir dir;
    TinyQwen3 m;
    Loaded l(m, dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const vocrit_model * model = vocrit_get_model(l.session);
    EXPECT_TRUE(vocrit_model_supports(model, VOCRIT_FEATURE_VOCABULARY));
    EXPECT_TRUE(vocrit_model_supports(model, VOCRIT_FEATURE_CONTEXT_PROMPT));
    vocrit_capabilities caps;
    vocrit_capabilities_init(&caps);
    ASSERT_EQ(vocrit_model_get_capabilities(model, &caps), VOCRIT_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    // hop 160 x (4096 - 304) x 8000 / 16000
    EXPECT_EQ(caps.max_audio_ms, 303360);
}

TEST(Qwen3Load, RejectedFiles) {
    // Each row spoils one thing in an otherwise valid model. All of them end in the same status,
    // so the logged message is what proves that the intended check refused the file.
    const struct {
        const char * name;
        std::function<void(TinyQwen3 &)> edit;
        const char * message;
    } rows[] = {
        {"mrope not interleaved",
         [](TinyQwen3 & m) {
             m.extra_keys = [](vocrit::testing::GgufFixture & f) {
                 f.boolean("stt.qwen3_asr.decoder.rope_mrope_interleaved", false);
             };
         },
         "interleaved MRoPE layout"},
        {"untied head",
         [](TinyQwen3 & m) {
             m.extra_keys = [](vocrit::testing::GgufFixture & f) {
                 f.boolean("stt.qwen3_asr.decoder.tie_word_embeddings", false);
             };
         },
         "tie_word_embeddings=false"},
        {"mel counts differ",
         [](TinyQwen3 & m) {
             // Changes the front end's count alone. The encoder key and the tensors stay at 16,
             // which leaves the two counts in conflict.
             m.extra_keys = [](vocrit::testing::GgufFixture & f) { f.u32("stt.frontend.num_mels", 20); };
         },
         "num_mels (20) != encoder num_mel_bins (16)"},
        {"audio id outside the vocabulary",
         [](TinyQwen3 & m) {
             m.extra_keys = [](vocrit::testing::GgufFixture & f) { f.u32("stt.qwen3_asr.audio_token_id", 100000); };
         },
         "audio_token_id (100000) outside the vocabulary"},
        {"window too large",
         [](TinyQwen3 & m) {
             m.extra_keys = [](vocrit::testing::GgufFixture & f) {
                 // Fits the unsigned 32-bit key but not a signed 32-bit int.
                 f.u32("stt.qwen3_asr.encoder.n_window", 3000000000u);
             };
         },
         "n_window"},
        {"missing required key", [](TinyQwen3 & m) { m.omit_key("stt.qwen3_asr.encoder.conv_chunksize"); },
         "required KV \"stt.qwen3_asr.encoder.conv_chunksize\" missing or wrong type"},
        {"missing tensor", [](TinyQwen3 & m) { m.omit_tensor("dec.blocks.1.ffn.up.weight"); },
         "missing tensor \"dec.blocks.1.ffn.up.weight\""},
        {"embedding of three extents",
         [](TinyQwen3 & m) {
             // The regular embedding has to be left out first, because the edit adds a tensor of
             // the same name with a third extent. The sizes are captured by value since the
             // function runs later, when the fixture is built.
             m.omit_tensor("dec.token_embd.weight");
             m.extra_keys = [h = m.hidden, v = m.vocab()](vocrit::testing::GgufFixture & f) {
                 f.tensor("dec.token_embd.weight", GGML_TYPE_F32, {h, v, 2});
             };
         },
         "dec.token_embd.weight ne[2]=2, expected 1"},
        {"mrope sections", [](TinyQwen3 & m) {
             // The sections must add up to 4, half of head_dim 8. With 9 in place of 2 they add up
             // to 11.
             m.extra_keys = [](vocrit::testing::GgufFixture & f) { f.u32("stt.qwen3_asr.decoder.rope_mrope_section_t", 9); };
         },
         "mrope_section t+h+w"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh model for each row keeps the edits from piling up.
        TinyQwen3 m;
        r.edit(m);
        // Must exist before the model is opened, as the messages appear during loading.
        LogCapture logs;
        EXPECT_EQ(open_status(m), VOCRIT_ERR_GGUF_LOAD);
        EXPECT_TRUE(logs.contains(r.message));
    }
}

// A decoder that always chooses the end token (empty text) or the text piece "hi".
TinyQwen3 scripted(bool eos) {
    TinyQwen3 m;
    m.script_piece(eos ? "<|endoftext|>" : "hi");
    return m;
}

TEST(Qwen3Run, EndTokenFirstGivesEmptyText) {
    TempDir dir;
    Loaded l(scripted(true), dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<float> audio = tone(8000);
    LogCapture logs;
    ASSERT_EQ(vocrit_run(l.session, audio.data(), (int) audio.size(), nullptr), VOCRIT_OK);
    EXPECT_STREQ(vocrit_full_text(l.session), "");
    // Stopping on the end token is a normal finish, even with no text, and must not be logged as
    // truncation.
    EXPECT_FALSE(logs.contains("truncated"));
}

TEST(Qwen3Run, RepeatedPieceStopsOnTheGuard) {
    TempDir dir;
    Loaded l(scripted(false), dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<float> audio = tone(8000);
    const vocrit_status st = vocrit_run(l.session, audio.data(), (int) audio.size(), nullptr);
    // The environment variable switches the guard off, so the expected outcome depends on how the
    // tests are started. With the guard on, the run ends with its own status and the repeated text
    // is cut back to a single "hi".
    if (std::getenv("VOCRIT_NO_REPETITION_GUARD") != nullptr) {
        EXPECT_EQ(st, VOCRIT_ERR_OUTPUT_TRUNCATED);
        // The budget (256) stops it; the repeating tail is then cut.
        EXPECT_GT(std::string(vocrit_full_text(l.session)).size(), 0u);
    } else {
        EXPECT_EQ(st, VOCRIT_ERR_OUTPUT_REPETITION);
        EXPECT_STREQ(vocrit_full_text(l.session), "hi");
    }
}

TEST(Qwen3Run, LanguageHintFailures) {
    {
        TempDir dir;
        Loaded l(scripted(true), dir);
        ASSERT_EQ(l.status, VOCRIT_OK);
        const std::vector<float> audio = tone(4000);
        vocrit_run_params p;
        vocrit_run_params_init(&p);
        // A language code that the model does not know; the run must fail although the audio
        // itself is fine.
        p.language = "xx";
        LogCapture logs;
        EXPECT_EQ(vocrit_run(l.session, audio.data(), (int) audio.size(), &p), VOCRIT_ERR_UNSUPPORTED_LANGUAGE);
    }
    {
        TempDir dir;
        TinyQwen3 m = scripted(true);
        // Without the merge rule the tokenizer cannot encode the language prefix, so even the
        // known code "de" fails.
        m.merges = false;
        Loaded l(m, dir);
        ASSERT_EQ(l.status, VOCRIT_OK);
        const std::vector<float> audio = tone(4000);
        vocrit_run_params p;
        vocrit_run_params_init(&p);
        p.language = "de";
        LogCapture logs;
        EXPECT_EQ(vocrit_run(l.session, audio.data(), (int) audio.size(), &p), VOCRIT_ERR_GGUF_LOAD);
        const float * pcm[2] = {audio.data(), audio.data()};
        const int counts[2] = {(int) audio.size(), (int) audio.size()};
        // The same model and hint give a different status here: a single run reports a load error,
        // whereas the batch call reports the language as unsupported.
        EXPECT_EQ(vocrit_run_batch(l.session, pcm, counts, 2, &p), VOCRIT_ERR_UNSUPPORTED_LANGUAGE);
    }
}

// 1 s of audio: 101 Mel frames, 7 chunks of 16, the last of 5 frames: 6 x 2 + 1 = 13 audio
// tokens; without system context or hint the prompt is 15 + 13 = 28 tokens.
TEST(Qwen3Run, ContextLimitIsExact) {
    const std::vector<float> audio = tone(16000);
    // The 28 prompt tokens plus the 256 reserved for output need exactly 284 positions. The first
    // round offers just that, and the second, with one fewer, must be refused.
    for (int extra : {0, -1}) {
        SCOPED_TRACE(extra);
        TempDir dir;
        Loaded l(scripted(true), dir, 28 + 256 + extra);
        ASSERT_EQ(l.status, VOCRIT_OK);
        LogCapture logs;
        const vocrit_status st = vocrit_run(l.session, audio.data(), (int) audio.size(), nullptr);
        if (extra == 0) {
            EXPECT_EQ(st, VOCRIT_OK);
        } else {
            EXPECT_EQ(st, VOCRIT_ERR_AUDIO_TOO_LONG);
            // The message splits the prompt of 28 into its audio and text parts and names both the
            // context offered, 283, and the one needed.
            EXPECT_TRUE(logs.contains("13 audio + 15 prompt tokens leave no room for output within the 283-token "
                                      "context (need 284)"));
        }
    }
}

using Result = vocrit::testing::RunResult;

using vocrit::testing::serial;

TEST(Qwen3Batch, EqualsSerialForClipsOfDifferentLengths) {
    TempDir dir;
    TinyQwen3 m;
    Loaded l(m, dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    // Neither sorted by length nor equal, so the batch has to pad the shorter clips and still
    // return each result at the place of its input.
    const std::vector<std::vector<float>> clips = {tone(12000, 300.0f), tone(4000, 900.0f), tone(20000, 520.0f)};
    LogCapture logs;
    // The model is not scripted here: its output comes from the seeded weights, which makes this a
    // stronger comparison than a fixed answer would be.
    const std::vector<Result> one_by_one = vocrit::testing::expect_batch_like_serial(l.session, clips);
    // Once more with the cache reused.
    vocrit::testing::expect_same(batched(l.session, clips, nullptr), one_by_one);
}

// One model, two sessions running at once on two threads: each computes on its own backend
// instance and cache, so every result equals the serial one.
TEST(Qwen3Sessions, RunAtOnceLikeOneByOne) {
    TempDir dir;
    TinyQwen3 fx;
    // Clips of different length and pitch, so results from different clips are less likely to
    // agree by chance.
    const std::vector<std::vector<float>> clips = {tone(9000, 300.0f), tone(15000, 700.0f)};
    vocrit::testing::expect_two_sessions_like_serial(fx.write(dir.file("q.gguf")), clips, 3);
}

TEST(Qwen3Batch, ClipsThatCannotRunKeepTheirOwnStatus) {
    TempDir dir;
    // 1 s clips fit 284 positions; the 2 s clip (26 audio tokens) does not.
    Loaded l(scripted(true), dir, 284);
    ASSERT_EQ(l.status, VOCRIT_OK);
    // The 2 s clip needs 15 + 26 + 256 = 297 positions, more than the 284 available. The empty
    // clip has nothing to run. Both stand between or before clips that do fit, so a failure that
    // stopped the batch or shifted the results would show.
    const std::vector<std::vector<float>> clips = {tone(16000), tone(32000), {}, tone(8000)};
    LogCapture logs;
    // Starts as an error, so the check for VOCRIT_OK passes only if batched() really stores the
    // status of the call.
    vocrit_status call = VOCRIT_ERR_INVALID_ARG;
    const std::vector<Result> r = batched(l.session, clips, nullptr, &call);
    // The call as a whole succeeds; failures of single clips are reported in their own results
    // only.
    EXPECT_EQ(call, VOCRIT_OK);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].status, VOCRIT_OK);
    EXPECT_EQ(r[1].status, VOCRIT_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(r[2].status, VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(r[3].status, VOCRIT_OK);
    EXPECT_TRUE(logs.contains("input too long"));
}

TEST(Qwen3Batch, AbortStopsTheBatch) {
    TempDir dir;
    // This decoder keeps choosing "hi", so there is still work to interrupt. One that chose the
    // end token would finish at its first step.
    Loaded l(scripted(false), dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    EXPECT_GT(vocrit::testing::expect_abort_stops_batch_and_run(l.session, {tone(8000), tone(6000)}, tone(8000)), 3);
}

}  // namespace
