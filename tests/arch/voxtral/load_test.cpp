// Voxtral model loading: the hyper-parameter rules, the tensor catalogue, the prompt's special
// tokens, the published limits and the session's initial cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "arch/voxtral/fixture.h"
#include "arch/voxtral/voxtral.h"
#include "support/files.h"
#include "support/tiny_session.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace {

using vocrit::testing::GgufFixture;
using vocrit::testing::LogCapture;
using vocrit::testing::TempDir;
using vocrit::testing::TinyVoxtral;

// Writes the model and opens it with a session in one step; status tells whether that worked. The
// destructor body closes the session before the members are destroyed, so the temporary folder
// outlives the model loaded from it.
struct Opened : vocrit::testing::TinySession {
    Opened(const TinyVoxtral & m, int kv_precision = 1) { open(m.write(dir.file("v.gguf")), 0, kv_precision); }
    ~Opened() { close(); }
    TempDir dir;
};

// Returns an edit that overrides one key. It assigns extra_keys, so a second such edit on the same
// model would replace the first. Key and value are captured by copy because the hook runs later,
// when the file is written and the arguments are gone.
std::function<void(TinyVoxtral &)> key_u32(const std::string & key, uint32_t v) {
    return [key, v](TinyVoxtral & m) { m.extra_keys = [key, v](GgufFixture & f) { f.u32(key, v); }; };
}
// The string form also serves to give a numeric key the wrong type, as with chunk_length below.
std::function<void(TinyVoxtral &)> key_str(const std::string & key, const std::string & v) {
    return [key, v](TinyVoxtral & m) { m.extra_keys = [key, v](GgufFixture & f) { f.str(key, v); }; };
}

TEST(VoxtralLoad, TinyModelPublishesItsDescriptors) {
    TinyVoxtral m;  // decoder head size 8 with width 16 and 4 heads: independent of width / heads
    Opened o(m);
    ASSERT_EQ(o.status, VOCRIT_OK);
    const vocrit_model * model = vocrit_get_model(o.session);
    EXPECT_TRUE(vocrit_model_supports(model, VOCRIT_FEATURE_INSTRUCT));
    EXPECT_FALSE(vocrit_model_supports(model, VOCRIT_FEATURE_VOCABULARY));
    EXPECT_STREQ(vocrit_model_variant_string(model), "voxtral-mini-3b-2507");
    vocrit_capabilities caps;
    vocrit_capabilities_init(&caps);
    ASSERT_EQ(vocrit_model_get_capabilities(model, &caps), VOCRIT_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_TRUE(caps.translate);
    EXPECT_FALSE(caps.streaming);
    EXPECT_EQ(caps.max_timestamps, 0);
    // Chunks of 16 frames x 160 hop = 160 ms give 2 tokens: 160 x (4096 - 464) / 2.
    EXPECT_EQ(caps.max_audio_ms, 290560);
    // The caller states the size of the struct it passes in; it must be set before the call.
    vocrit_session_limits lim;
    lim.struct_size = sizeof lim;
    ASSERT_EQ(vocrit_session_get_limits(o.session, &lim), VOCRIT_OK);
    EXPECT_EQ(lim.n_ctx, 4096);
    EXPECT_EQ(lim.max_audio_ms, 290560);  // (4096 - 16 - 448) x 80 ms
    // 4096 positions x 64 values x 4 bytes = 1 MiB. The 64 are 2 key/value heads x head size 8 x 2
    // layers x 2 for keys plus values, and 4 bytes is F32, the precision Opened asks for by
    // default.
    EXPECT_EQ(lim.kv_bytes, 4096LL * (2 * 8 * 2 * 2) * 4);
}

// 16 + 448 = 464 positions are set aside for prompt and output. A context of 464 leaves no room
// for audio, and 465 leaves one token, 80 ms. Without the chunk frames key the length of a token
// cannot be derived, so both published values are 0 although the model still loads.
TEST(VoxtralLoad, MaxAudioAndLimitsFollowTheKeys) {
    const struct {
        const char * name;
        std::function<void(TinyVoxtral &)> edit;
        int64_t max_audio_ms;
        int32_t limit_ctx;  // 0: no context-limit record
    } rows[] = {
        {"context 464", [](TinyVoxtral & m) { m.max_positions = 464; }, 0, 464},
        {"context 465", [](TinyVoxtral & m) { m.max_positions = 465; }, 80, 465},
        {"no chunk frames key", [](TinyVoxtral & m) { m.omit_key("stt.frontend.nb_max_frames"); }, 0, 0},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        TinyVoxtral m;
        r.edit(m);
        Opened o(m);
        ASSERT_EQ(o.status, VOCRIT_OK);
        vocrit_capabilities caps;
        vocrit_capabilities_init(&caps);
        ASSERT_EQ(vocrit_model_get_capabilities(vocrit_get_model(o.session), &caps), VOCRIT_OK);
        EXPECT_EQ(caps.max_audio_ms, r.max_audio_ms);
        vocrit_session_limits lim;
        lim.struct_size = sizeof lim;
        ASSERT_EQ(vocrit_session_get_limits(o.session, &lim), VOCRIT_OK);
        EXPECT_EQ(lim.n_ctx, r.limit_ctx);
    }
}

// Each row breaks one rule of a valid file. All of them end in the same status, so the message is
// what proves that the intended check fired. Edits must therefore pass the earlier checks: 4
// positions still divide by the downsampling of 4, so that row gets as far as the position table,
// which keeps its 8 rows because the override changes the key and not the tensor.
TEST(VoxtralLoad, RejectedFiles) {
    const struct {
        const char * name;
        std::function<void(TinyVoxtral &)> edit;
        const char * message;
    } rows[] = {
        {"missing required key", [](TinyVoxtral & m) { m.omit_key("stt.voxtral.decoder.rope_theta"); },
         "required KV \"stt.voxtral.decoder.rope_theta\" missing or wrong type"},
        {"zero encoder layers", key_u32("stt.voxtral.encoder.n_layers", 0), "voxtral: encoder hparams must be positive"},
        {"width not divisible", key_u32("stt.voxtral.encoder.n_heads", 3),
         "voxtral: encoder d_model (16) not divisible by n_heads (3)"},
        {"encoder head size", key_u32("stt.voxtral.encoder.head_dim", 4),
         "voxtral: encoder head_dim (4) != d_model/n_heads (8)"},
        {"projector width", key_u32("stt.voxtral.projector.input_dim", 32),
         "voxtral: projector input_dim (32) != enc_d_model*downsample (64)"},
        {"projector width", key_u32("stt.voxtral.projector.downsample_factor", 3),
         "voxtral: projector input_dim (64) != enc_d_model*downsample (48)"},
        {"positions not divisible",
         [](TinyVoxtral & m) {
             // Two keys change together, in one hook because extra_keys holds a single function.
             // The projector width 48 = 16 x 3 satisfies the width rule, so loading reaches the
             // test of 8 positions against a factor of 3.
             m.extra_keys = [](GgufFixture & f) {
                 f.u32("stt.voxtral.projector.downsample_factor", 3);
                 f.u32("stt.voxtral.projector.input_dim", 48);
             };
         },
         "voxtral: max_source_positions (8) not divisible by downsample (3)"},
        {"kv heads", key_u32("stt.voxtral.decoder.n_kv_heads", 3), "voxtral: n_heads (4) not divisible by n_kv_heads (3)"},
        {"decoder activation", key_str("stt.voxtral.decoder.hidden_act", "gelu"),
         "voxtral: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        {"encoder activation", key_str("stt.voxtral.encoder.activation", "relu"),
         "voxtral: unsupported encoder activation \"relu\" (only gelu)"},
        {"projector activation", key_str("stt.voxtral.projector.hidden_act", "silu"),
         "voxtral: unsupported projector hidden_act \"silu\" (only gelu)"},
        {"front-end type", key_str("stt.frontend.type", "fbank"), "voxtral: unsupported frontend type \"fbank\""},
        {"chunk key as a string", key_str("stt.frontend.chunk_length", "30"),
         "voxtral: \"stt.frontend.chunk_length\" has wrong type"},
        {"pad mode as a number", key_u32("stt.frontend.pad_mode", 1),
         "voxtral: optional KV \"stt.frontend.pad_mode\" has wrong type"},
        {"vocabulary size", key_u32("stt.voxtral.decoder.vocab_size", 1000),
         "voxtral: tokenizer vocab (265) != decoder vocab_size (1000)"},
        {"audio placeholder outside the vocabulary", key_u32("stt.voxtral.audio_token_id", 265),
         "voxtral: audio_token_id (265) outside the vocabulary [0, 265)"},
        {"end id outside the vocabulary", key_u32("tokenizer.ggml.eos_token_id", 5000),
         "voxtral: eos id (5000) outside the vocabulary [0, 265)"},
        {"no begin id", [](TinyVoxtral & m) { m.omit_key("tokenizer.ggml.bos_token_id"); },
         "voxtral: tokenizer missing bos/eos id"},
        {"no end id", [](TinyVoxtral & m) { m.omit_key("tokenizer.ggml.eos_token_id"); },
         "voxtral: GGUF tokenizer has no eos_token_id"},
        {"no [TRANSCRIBE]", [](TinyVoxtral & m) { m.omit_piece("[TRANSCRIBE]"); },
         "voxtral: control token \"[TRANSCRIBE]\" not in tokenizer"},
        {"missing tensor", [](TinyVoxtral & m) { m.omit_tensor("dec.output.weight"); },
         "missing tensor \"dec.output.weight\""},
        {"misshapen position table", key_u32("stt.voxtral.encoder.max_source_positions", 4),
         "voxtral: tensor \"enc.pos_emb.weight\" shape mismatch: expected ne[1]=4, got 8"},
        {"position table not F32", [](TinyVoxtral & m) { m.set_type("enc.pos_emb.weight", GGML_TYPE_F16); },
         "enc.pos_emb.weight"},
        {"gate and up types differ", [](TinyVoxtral & m) { m.set_type("dec.blocks.1.ffn.up.weight", GGML_TYPE_F16); },
         "voxtral: ffn gate/up dtype mismatch at layer 1 (0 vs 1)"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        TinyVoxtral m;
        r.edit(m);
        // The capture must exist before Opened, whose constructor does the loading and logs the
        // message.
        LogCapture logs;
        Opened o(m);
        EXPECT_EQ(o.status, VOCRIT_ERR_GGUF_LOAD);
        EXPECT_TRUE(logs.contains(r.message));
    }
}

// These keys have no effect on the computation, so a wrong type is tolerated, unlike pad_mode
// above, which is refused. The third key is checked just for not stopping the load.
TEST(VoxtralLoad, InertKeysOfAnotherTypeOnlyWarn) {
    TinyVoxtral m;
    m.extra_keys = [](GgufFixture & f) {
        f.u32("stt.frontend.mel_norm", 1);
        f.u32("stt.frontend.center", 1);
        f.str("stt.voxtral.decoder.tie_word_embeddings", "yes");
    };
    LogCapture logs;
    Opened o(m);
    EXPECT_EQ(o.status, VOCRIT_OK);
    // The level is part of the check: the message has to arrive as a warning.
    EXPECT_TRUE(logs.contains("voxtral: optional KV \"stt.frontend.mel_norm\" has wrong type", VOCRIT_LOG_WARN));
    EXPECT_TRUE(logs.contains("voxtral: optional KV \"stt.frontend.center\" has wrong type", VOCRIT_LOG_WARN));
}

// The cache is allocated when the session is created, at the model's full 4096 positions, before
// any run. Precision 1 selects F32 and 0 selects F16, which halves its size.
TEST(VoxtralSession, InitialCacheFollowsThePrecision) {
    for (int precision : {1, 0}) {
        SCOPED_TRACE(precision);
        TinyVoxtral m;
        Opened o(m, precision);
        ASSERT_EQ(o.status, VOCRIT_OK);
        const auto * s = static_cast<const vocrit::voxtral::VoxtralSession *>(o.session);
        // A fatal check, because the type is read through this pointer below.
        ASSERT_NE(s->kv.k, nullptr);
        EXPECT_EQ(s->kv.n_ctx, 4096);
        EXPECT_EQ(s->kv.k->type, precision == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16);
    }
}

// The test passes in either environment, as it derives the expected value from the same variable.
// Its presence alone counts: a value of "0" also turns flash attention off, in the encoder and the
// decoder together.
TEST(VoxtralSession, FlashSwitchesFollowTheEnvironment) {
    TinyVoxtral m;
    Opened o(m);
    ASSERT_EQ(o.status, VOCRIT_OK);
    const auto * s = static_cast<const vocrit::voxtral::VoxtralSession *>(o.session);
    const bool off = std::getenv("VOCRIT_NO_FLASH") != nullptr;
    EXPECT_EQ(s->enc_flash, !off);
    EXPECT_EQ(s->dec_flash, !off);
}

}  // namespace
