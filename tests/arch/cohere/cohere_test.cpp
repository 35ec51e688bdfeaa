// cohere_asr: the key rules and the catalogue on tiny files, the load-time Q-bias fusion, the
// fixed prompt, single runs with their stops and batches against one run per utterance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch/canary/fixture.h"
#include "arch/canary/loaded_model.h"
#include "arch/cohere/cohere.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace vocrit::cohere {
namespace {

using testing::GgufFixture;
using testing::LogCapture;
using testing::TempDir;
using testing::TinyEncDec;

// The tests below all start from this model and edit only what they are about, so the cohere flag
// is set in one place.
TinyEncDec tiny() {
    TinyEncDec t;
    t.cohere = true;
    return t;
}

// One sine plus noise at 16 kHz, within ±0.45. The seed picks the noise and, through seed % 5, the
// pitch: the default 3 gives 230 + 210 = 440 Hz, seed 5 gives 230 Hz and seed 6 gives 300 Hz. The
// generator is local, so the same n and seed repeat the same clip.
std::vector<float> audio(size_t n, uint32_t seed = 3) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    const float f = 230.0f + 70.0f * static_cast<float>(seed % 5);
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) {
        s[i] = 0.4f * std::sin(2.0f * 3.14159265f * f * static_cast<float>(i) / 16000.0f) + u(rng);
    }
    return s;
}

using Loaded = testing::LoadedEncDec<CohereModel>;

// The cast is unchecked, so it holds only for a session whose object really is an EncDecSession.
enc_dec::EncDecSession & inner(vocrit_session * s) {
    return *static_cast<enc_dec::EncDecSession *>(s);
}

// One load case on a fresh tiny model. The what field labels failures and also picks out the row
// that needs an extra tensor. The message may be just part of the logged line; an empty one skips
// the log check.
struct Row {
    const char * what;
    std::function<void(TinyEncDec &)> edit;
    vocrit_status status;
    const char * message;
};

// Assigns extra_keys rather than adding to it, so a second call on the same model would drop the
// first function. A row that needs two keys sets both inside one function.
void set_key(TinyEncDec & t, std::function<void(GgufFixture &)> fn) {
    t.extra_keys = std::move(fn);
}

TEST(CohereLoad, RejectsOneBrokenKeyOrTensorPerRow) {
    const std::vector<Row> rows = {
        {"encoder layers", [](TinyEncDec & t) { t.enc_layers = 0; }, VOCRIT_ERR_GGUF_LOAD,
         "cohere: encoder hparams must be positive"},
        {"encoder heads", [](TinyEncDec & t) { t.enc_heads = 3; }, VOCRIT_ERR_GGUF_LOAD,
         "cohere: encoder d_model (16) not divisible by n_heads (3)"},
        {"decoder context",
         [](TinyEncDec & t) { set_key(t, [](GgufFixture & f) { f.u32("stt.cohere.decoder.max_seq_len", 0); }); },
         VOCRIT_ERR_GGUF_LOAD, "cohere: decoder hparams must be positive"},
        {"decoder heads", [](TinyEncDec & t) { t.dec_heads = 3; }, VOCRIT_ERR_GGUF_LOAD,
         "cohere: decoder hidden (16) not divisible by n_heads (3)"},
        {"activation", [](TinyEncDec & t) { t.activation = "gelu"; }, VOCRIT_ERR_GGUF_LOAD,
         "cohere: unsupported decoder activation \"gelu\""},
        {"zero hop", [](TinyEncDec & t) { set_key(t, [](GgufFixture & f) { f.u32("stt.frontend.hop_length", 0); }); },
         VOCRIT_ERR_GGUF_LOAD, "cohere: frontend dimensions must be positive"},
        {"window wider than the FFT",
         [](TinyEncDec & t) {
             // An n_fft of 400 also breaks the power-of-2 rule of a later row; here the window
             // rule has to report, since 512 > 400.
             set_key(t, [](GgufFixture & f) {
                 f.u32("stt.frontend.n_fft", 400);
                 f.u32("stt.frontend.win_length", 512);
             });
         },
         VOCRIT_ERR_GGUF_LOAD, "cohere: frontend win_length (512) > n_fft (400)"},
        {"band", [](TinyEncDec & t) { set_key(t, [](GgufFixture & f) { f.f32("stt.frontend.f_min", -1.0f); }); },
         VOCRIT_ERR_GGUF_LOAD, "cohere: frontend mel band invalid"},
        {"type", [](TinyEncDec & t) { set_key(t, [](GgufFixture & f) { f.str("stt.frontend.type", "fbank"); }); },
         VOCRIT_ERR_GGUF_LOAD, "cohere: unsupported frontend type \"fbank\""},
        {"window", [](TinyEncDec & t) { set_key(t, [](GgufFixture & f) { f.str("stt.frontend.window", "hamming"); }); },
         VOCRIT_ERR_GGUF_LOAD, "(only \"hann\" is implemented)"},
        {"normalize",
         [](TinyEncDec & t) { set_key(t, [](GgufFixture & f) { f.str("stt.frontend.normalize", "global"); }); },
         VOCRIT_ERR_GGUF_LOAD, "(only \"per_feature\" is implemented)"},
        {"n_fft",
         [](TinyEncDec & t) {
             // The window is lowered along with n_fft: 400 > 400 is false, so the window rule
             // passes and the power-of-2 rule is left to refuse 400.
             set_key(t, [](GgufFixture & f) {
                 f.u32("stt.frontend.n_fft", 400);
                 f.u32("stt.frontend.win_length", 400);
             });
         },
         VOCRIT_ERR_GGUF_LOAD, "cohere: frontend n_fft (400) must be a power of 2"},
        {"pad mode",
         [](TinyEncDec & t) { set_key(t, [](GgufFixture & f) { f.str("stt.frontend.pad_mode", "edge"); }); },
         VOCRIT_ERR_GGUF_LOAD, "(only \"reflect\" and \"constant\" are implemented)"},
        {"no eos", [](TinyEncDec & t) { t.omitted_keys.insert("tokenizer.ggml.eos_token_id"); }, VOCRIT_ERR_GGUF_LOAD,
         "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter"},
        {"eos beyond the embedding",
         [](TinyEncDec & t) { set_key(t, [](GgufFixture & f) { f.u32("tokenizer.ggml.eos_token_id", 25); }); },
         VOCRIT_ERR_GGUF_LOAD, "lies outside the vocabulary"},
        {"no projection", [](TinyEncDec & t) { t.omitted_tensors.insert("enc_dec_proj.weight"); }, VOCRIT_ERR_GGUF_LOAD,
         "enc_dec_proj.weight"},
        {"head bias length", [](TinyEncDec & t) { t.omitted_tensors.insert("head.bias"); }, VOCRIT_ERR_GGUF_LOAD,
         "head.bias"},
        {"missing embedding", [](TinyEncDec & t) { t.omitted_tensors.insert("dec.embed.token.weight"); },
         VOCRIT_ERR_GGUF_LOAD, "cohere: missing tensor \"dec.embed.token.weight\""},
        {"swish and no position limit",
         [](TinyEncDec & t) {
             // Both edits have to be accepted: "swish" where "gelu" is refused, and a pos_max of 0
             // although a decoder max_seq_len of 0 is refused.
             t.activation = "swish";
             t.pos_max = 0;
         },
         VOCRIT_OK, ""},
    };
    for (const Row & r : rows) {
        TinyEncDec t = tiny();
        r.edit(t);
        // Made anew before each load, so a message from an earlier row cannot satisfy this row's
        // check.
        LogCapture log;
        GgufFixture f = t.fixture();
        // The edit left head.bias out of the builder; a wrongly sized one goes in here, once the
        // fixture is built. The embedding has 21 rows, so the load has to refuse 20 values and
        // name the tensor.
        if (std::string(r.what) == "head bias length") {
            f.tensor("head.bias", GGML_TYPE_F32, {20});  // one short of the embedding's rows
        }
        Loaded l(f);
        EXPECT_EQ(l.status, r.status) << r.what;
        if (r.message[0] != '\0') EXPECT_TRUE(log.contains(r.message, VOCRIT_LOG_ERROR)) << r.what;
    }
}

TEST(CohereLoad, DefaultsCapabilitiesAndQBiasFusion) {
    TinyEncDec t = tiny();
    // Two layers, so the fusion has more than one block to treat and the logged count is 2.
    t.enc_layers = 2;
    LogCapture log;
    Loaded l(t);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const CohereModel & m = l.m();
    EXPECT_TRUE(m.hparams.use_bias);
    EXPECT_TRUE(m.hparams.log_softmax);
    EXPECT_TRUE(m.hparams.tied_weights);
    EXPECT_EQ(m.hparams.fe_pad_mode, "reflect");
    EXPECT_EQ(m.variant, "cohere-asr");
    EXPECT_FALSE(m.caps.translate);
    EXPECT_EQ(m.caps.max_timestamps, 0);
    // Bit 3 has to be set, which leaves 1 << 3 = 8 under the mask; bit 4 has to be clear, which
    // leaves 0.
    EXPECT_EQ(m.features & (uint64_t{1} << 3), 8u);
    EXPECT_EQ(m.features & (uint64_t{1} << 4), 0u);
    EXPECT_EQ(m.caps.max_audio_ms, 400000);
    // Equals the length of the ten-token prompt checked in the next test; the context sizes 12 and
    // 9 further down are chosen around it.
    EXPECT_EQ(m.prompt_reserve, 10);
    EXPECT_EQ(m.output_reserve, 2);
    EXPECT_TRUE(log.contains("cohere: fused Q bias into pos_u/pos_v for 2 encoder blocks"));
    // pos_bias_u/v hold the file's values plus the Q bias; no block keeps a Q bias.
    const GgufFixture f = t.fixture();
    // The fixture f comes from the same t as the loaded file, so it still has the Q bias and the
    // unfused pos_bias values to compare with.
    for (int i = 0; i < 2; ++i) {
        const conformer::FastBlockSlots & b = m.weights.blocks[static_cast<size_t>(i)];
        EXPECT_EQ(b.attn_q_b, nullptr);
        const std::string p = "enc.blocks." + std::to_string(i) + ".attn.";
        const auto & q = f.values(p + "linear_q.bias");
        const auto & u = f.values(p + "pos_bias_u");
        const auto & v = f.values(p + "pos_bias_v");
        std::vector<float> gu(u.size()), gv(v.size());
        ggml_backend_tensor_get(b.pos_bias_u, gu.data(), 0, gu.size() * sizeof(float));
        ggml_backend_tensor_get(b.pos_bias_v, gv.data(), 0, gv.size() * sizeof(float));
        for (size_t c = 0; c < u.size(); ++c) {
            // One flat index walks all the vectors: entry c of the Q bias belongs to entry c of
            // pos_bias_u and of pos_bias_v, with no reordering by head.
            EXPECT_FLOAT_EQ(gu[c], u[c] + q[c]);
            EXPECT_FLOAT_EQ(gv[c], v[c] + q[c]);
        }
    }
}

TEST(CohereRun, PromptPiecesAndLanguage) {
    TinyEncDec t = tiny();
    t.force_token(TinyEncDec::k_eos);
    Loaded l(t);
    ASSERT_EQ(l.status, VOCRIT_OK);
    std::vector<int> prompt;
    ASSERT_EQ(build_prompt(l.m(), nullptr, prompt, true), VOCRIT_OK);
    EXPECT_EQ(prompt, (std::vector<int>{14, 3, 2, 11, 12, 12, 6, 8, 9, 10}));
    ASSERT_EQ(build_prompt(l.m(), "de", prompt, true), VOCRIT_OK);
    // Index 4 follows the language: 12 when none is given, 13 for "de".
    EXPECT_EQ(prompt[4], 13);
    vocrit_session * s = l.session();
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.language = "fr";
    LogCapture log;
    const auto pcm = audio(8000);
    // Calls the architecture's run directly, so nothing that vocrit_run does beforehand takes part
    // in the refusal.
    EXPECT_EQ(inner(s).model->arch->run(s, pcm.data(), 8000, &p), VOCRIT_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains("cohere run: unknown prompt token '<|fr|>'"));
    // The first token is the end token: no result.
    EXPECT_EQ(vocrit_run(s, pcm.data(), 8000, nullptr), VOCRIT_OK);
    // An end token in first place counts as success with empty output: the status is OK and there
    // are no segments.
    EXPECT_EQ(vocrit_n_segments(s), 0);
}

// ctest runs this once with the repetition guard and once without it.
TEST(CohereRun, BudgetOrRepetitionStopsAndKeepsTheText) {
    const bool guard = std::getenv("VOCRIT_NO_REPETITION_GUARD") == nullptr;
    TinyEncDec t = tiny();
    t.max_pos = 256;  // room for the guard to see the loop before the budget ends it
    // The same token is forced at each step and the end token does not come, so the guard or the
    // budget has to end the run.
    t.force_token(TinyEncDec::k_a);
    Loaded l(t);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const auto pcm = audio(8000);
    for (bool fixed : {false, true}) {
        vocrit_session * s = l.session();
        inner(s).force_device_paths = fixed;
        LogCapture log;
        const vocrit_status st = vocrit_run(s, pcm.data(), 8000, nullptr);
        EXPECT_EQ(st, guard ? VOCRIT_ERR_OUTPUT_REPETITION : VOCRIT_ERR_OUTPUT_TRUNCATED) << fixed;
        // The guard keeps one copy of the repeated block; without it the whole budget stays. The
        // raw text keeps the leading space that the full text drops.
        EXPECT_EQ(std::string(vocrit_full_text(s)).rfind(guard ? "a" : "a a a", 0), 0u);
        // With position 0, rfind can match only at index 0, which makes it a test for a prefix.
        EXPECT_EQ(std::string(vocrit_raw_text(s)).rfind(" a", 0), 0u);

        // n_ctx 12 leaves two positions after the prompt: two tokens, then the budget stops.
        vocrit_session * small = l.session(12);
        inner(small).force_device_paths = fixed;
        // Holds with and without the guard: 12 − 10 = 2 tokens are too few for it to report a
        // loop.
        EXPECT_EQ(vocrit_run(small, pcm.data(), 8000, nullptr), VOCRIT_ERR_OUTPUT_TRUNCATED) << fixed;
        EXPECT_EQ(std::string(vocrit_full_text(small)).rfind("a", 0), 0u);
        EXPECT_TRUE(log.contains("cohere run: output truncated at 2 tokens", VOCRIT_LOG_WARN));
        // Below the prompt's ten positions the run is refused.
        vocrit_session * tiny_ctx = l.session(9);
        EXPECT_EQ(vocrit_run(tiny_ctx, pcm.data(), 8000, nullptr), VOCRIT_ERR_INVALID_ARG);
    }
}

TEST(CohereRun, BatchEqualsSerial) {
    if (std::getenv("VOCRIT_NO_FLASH") != nullptr) GTEST_SKIP() << "the lock-step batch needs flash attention";
    TinyEncDec t = tiny();
    Loaded l(t);
    ASSERT_EQ(l.status, VOCRIT_OK);
    // Clips of 128000 and 384000 samples at 230 and 300 Hz: the unequal lengths make the batch
    // handle rows of different size.
    const auto a = audio(16000 * 8, 5), b = audio(16000 * 24, 6);
    vocrit_session * serial = l.session(0, 1);
    std::vector<std::string> want;
    std::vector<vocrit_status> st;
    // The status is recorded rather than required to be OK, because no token is forced and a run
    // may end by a stop rule; the batch has to give the same one.
    for (const auto * x : {&a, &b}) {
        st.push_back(vocrit_run(serial, x->data(), static_cast<int>(x->size()), nullptr));
        want.push_back(vocrit_full_text(serial));
    }
    vocrit_session * batch = l.session(0, 1);
    // Set only on the batch session, so the comparison also spans the two settings.
    inner(batch).force_device_paths = true;
    const float * p[] = {a.data(), b.data(), nullptr};
    const int n[] = {static_cast<int>(a.size()), static_cast<int>(b.size()), 0};
    // The null third clip must not fail the call: its error shows in its own status, while the
    // other two keep their results.
    ASSERT_EQ(vocrit_run_batch(batch, p, n, 3, nullptr), VOCRIT_OK);
    ASSERT_EQ(vocrit_batch_n_results(batch), 3);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(vocrit_batch_status(batch, i), st[static_cast<size_t>(i)]) << i;
        EXPECT_EQ(vocrit_batch_full_text(batch, i), want[static_cast<size_t>(i)]) << i;
    }
    EXPECT_EQ(vocrit_batch_status(batch, 2), VOCRIT_ERR_INVALID_ARG);
}

}  // namespace
}  // namespace vocrit::cohere
