// Loading funasr_nano files: the announced capabilities and limits of a valid file, and a
// rejection table of one mutated key or tensor per row (the format's rules in order, then the
// checks that keep bad sizes away from the graphs).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "arch/funasr_nano/fixture.h"
#include "arch/funasr_nano/funasr_nano.h"
#include "arch/funasr_nano/hparams.h"
#include "support/files.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace vocrit::funasr_nano {
namespace {

using testing::GgufFixture;
using testing::LogCapture;
using testing::TempDir;
using testing::TinyFunAsrNano;

using testing::LoadedModel;

using testing::load_on_cpu;

TEST(FunAsrNanoLoad, ValidFileAnnouncesTheFamilyCapabilitiesAndLimits) {
    TinyFunAsrNano m;
    // One position more than the 304 the model holds back, which leaves room for exactly one audio
    // token.
    m.max_positions = 305;
    LoadedModel l;
    load_on_cpu(m, l);
    ASSERT_EQ(l.status, VOCRIT_OK) << l.first_error();
    EXPECT_STREQ(vocrit_model_arch_string(l.model), "funasr_nano");
    // The fixture writes no stt.variant key, so this is the name given by default.
    EXPECT_STREQ(vocrit_model_variant_string(l.model), "fun-asr-nano-2512");
    EXPECT_EQ(vocrit_model_roles(l.model), static_cast<uint32_t>(VOCRIT_ROLE_RECOGNITION));
    vocrit_capabilities caps;
    vocrit_capabilities_init(&caps);
    ASSERT_EQ(vocrit_model_get_capabilities(l.model, &caps), VOCRIT_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.max_audio_ms, 480);  // one token of 8 × 6 × 10 ms
    EXPECT_FALSE(caps.translate);
    EXPECT_TRUE(vocrit_model_supports(l.model, 3));
    EXPECT_TRUE(vocrit_model_supports(l.model, VOCRIT_FEATURE_ITN));
    EXPECT_TRUE(vocrit_model_supports(l.model, VOCRIT_FEATURE_VOCABULARY));
    EXPECT_FALSE(vocrit_model_supports(l.model, VOCRIT_FEATURE_CONTEXT_PROMPT));
    // The downcast is valid because the load succeeded and the architecture string was checked
    // above.
    const auto * fm = static_cast<const FunAsrNanoModel *>(l.model);
    EXPECT_TRUE(fm->has_token_ctx);
    EXPECT_EQ(fm->max_ctx, 305);
    EXPECT_DOUBLE_EQ(fm->ms_per_token, 480.0);
    // Cache values per position: 1 key/value head × 8 per head × 2 layers × 2 for key and value =
    // 32.
    EXPECT_EQ(fm->kv_elems_per_token, 1 * 8 * 2 * 2);
    EXPECT_GE(fm->chat.im_start, 0);
    // A byte-level vocabulary spells the newline byte as a visible character, U+010A, whose UTF-8
    // form is these two bytes.
    EXPECT_EQ(fm->chat.newline, m.id_of("\xC4\x8A"));
}

// Calls the limit function on bare hyperparameters, without a file, to pin the arithmetic around
// the reserve.
TEST(FunAsrNanoLoad, MaximumAudioAtTheReserveAndWithoutLowFrameRate) {
    FunAsrNanoHParams hp;
    hp.dec_max_position_embeddings = 304;
    hp.fe_hop_length = 160;
    hp.fe_lfr_n = 6;
    hp.fe_sample_rate = 16000;
    // All 304 positions are reserved, so no audio fits and the result is 0, not a wrapped unsigned
    // value.
    EXPECT_EQ(funasr_nano_max_audio_ms(hp), 0u);
    hp.dec_max_position_embeddings = 305;
    // One free token covers 8 stacked frames × stride 6 × 160 samples = 7680 samples, 480 ms at 16
    // kHz.
    EXPECT_EQ(funasr_nano_max_audio_ms(hp), 480u);
    hp.ad_use_low_frame_rate = false;
    // Each stacked frame is now a token of its own: 6 × 160 = 960 samples, 60 ms.
    EXPECT_EQ(funasr_nano_max_audio_ms(hp), 60u);
    hp.fe_lfr_n = 0;
    // A zero stride gives a token no duration, and the limit falls back to 0.
    EXPECT_EQ(funasr_nano_max_audio_ms(hp), 0u);
}

TEST(FunAsrNanoLoad, StructuralVariants) {
    {
        TinyFunAsrNano m;  // no tp blocks, no adaptor blocks, F16 matrices
        // Zero counts change the keys and also make the fixture's loops write no such tensors, so
        // the file stays consistent and must load.
        m.tp_blocks = 0;
        m.ad_blocks = 0;
        m.matrix_type = GGML_TYPE_F16;
        // The name in the file replaces the default variant name and is reported unchanged.
        m.extra_keys = [](GgufFixture & f) { f.str("stt.variant", "fun-asr-mlt-nano-2512"); };
        LoadedModel l;
        load_on_cpu(m, l);
        ASSERT_EQ(l.status, VOCRIT_OK) << l.first_error();
        EXPECT_STREQ(vocrit_model_variant_string(l.model), "fun-asr-mlt-nano-2512");
    }
    {
        TinyFunAsrNano m;
        m.omit_key("stt.frontend.apply_cmvn");  // absent: off
        LoadedModel l;
        load_on_cpu(m, l);
        EXPECT_EQ(l.status, VOCRIT_OK);
    }
}

// One row of the rejection table: mutate edits a valid fixture before it is written, and message
// is a substring to find, so rows can quote just the telling part. Rows that leave out status
// expect VOCRIT_ERR_GGUF_LOAD.
struct Rejection {
    const char * what;
    std::function<void(TinyFunAsrNano &)> mutate;
    const char * message;  // the first error line contains it
    vocrit_status status = VOCRIT_ERR_GGUF_LOAD;
};

// Replaces the fixture's extra_keys hook rather than adding to it, so of two calls the last one
// counts. A row that needs two keys has to set both inside one function.
void keys(TinyFunAsrNano & m, std::function<void(GgufFixture &)> f) { m.extra_keys = std::move(f); }

// Two stages: the outer lambda runs on the fixture, the inner one when the file's keys are
// written. Just the metadata changes, while the tensors keep their sizes. The key is captured as a
// pointer, so it must outlive the row; string literals do.
std::function<void(TinyFunAsrNano &)> key_u32(const char * key, uint32_t v) {
    return [key, v](TinyFunAsrNano & m) { keys(m, [key, v](GgufFixture & f) { f.u32(key, v); }); };
}
// Captures the value as a pointer as well, so it needs the same lifetime as the key.
std::function<void(TinyFunAsrNano &)> key_str(const char * key, const char * v) {
    return [key, v](TinyFunAsrNano & m) { keys(m, [key, v](GgufFixture & f) { f.str(key, v); }); };
}
std::function<void(TinyFunAsrNano &)> key_bool(const char * key, bool v) {
    return [key, v](TinyFunAsrNano & m) { keys(m, [key, v](GgufFixture & f) { f.boolean(key, v); }); };
}

const std::vector<Rejection> & rejections() {
    // Because the first error line is what must match, a row also pins the order of checks: its
    // file has to pass every earlier one. Rows that edit a member keep keys and tensors in step;
    // key_* rows make them disagree. The 500 tp blocks and 200 layers have no tensors behind them,
    // yet the expected message is about the count, so that check comes before the tensor lookup.
    // The block count 0xFFFFFFFF shows as -1 once held in a signed 32-bit integer.
    static const std::vector<Rejection> rows = {
        {"missing required key", [](TinyFunAsrNano & m) { m.omit_key("stt.funasr_nano.encoder.d_ff"); },
         "\"stt.funasr_nano.encoder.d_ff\""},
        {"mistyped optional bool", key_u32("stt.funasr_nano.adaptor.use_low_frame_rate", 1),
         "\"stt.funasr_nano.adaptor.use_low_frame_rate\""},
        // the format's twelve rules
        {"one block only", [](TinyFunAsrNano & m) { m.n_blocks = 1; },
         "funasr_nano: encoder hparams invalid (n_blocks=1 tp_blocks=1 d_model=8 d_input=24 n_heads=2 d_ff=16 "
         "kernel=3 \xE2\x80\x94 kernel must be positive and odd)"},
        {"even kernel", [](TinyFunAsrNano & m) { m.kernel = 4; }, "kernel=4 \xE2\x80\x94 kernel must be positive"},
        {"heads do not divide the width", [](TinyFunAsrNano & m) { m.enc_heads = 3; },
         "funasr_nano: encoder d_model (8) not divisible by n_heads (3)"},
        {"input width", key_u32("stt.funasr_nano.encoder.d_input", 25),
         "funasr_nano: encoder d_input (25) must equal num_mels (8) \xC3\x97 lfr_m (3) = 24"},
        {"attention type", key_str("stt.funasr_nano.encoder.attention_type", "rel_pos"),
         "funasr_nano: unsupported encoder attention type \"rel_pos\""},
        {"adaptor heads", key_u32("stt.funasr_nano.adaptor.d_head", 4),
         "funasr_nano: adaptor llm_dim (16) != n_heads (2) * d_head (4)"},
        {"adaptor activation", key_str("stt.funasr_nano.adaptor.activation", "gelu"),
         "funasr_nano: unsupported adaptor activation \"gelu\" (only \"relu\" is implemented)"},
        {"no decoder layers", key_u32("stt.funasr_nano.decoder.n_layers", 0),
         "funasr_nano: decoder hparams must be positive"},
        {"kv heads", key_u32("stt.funasr_nano.decoder.n_kv_heads", 2),
         "funasr_nano: dec n_heads (3) not divisible by n_kv_heads (2)"},
        {"decoder activation", key_str("stt.funasr_nano.decoder.activation", "gelu"),
         "funasr_nano: unsupported decoder activation \"gelu\""},
        {"untied head", key_bool("stt.funasr_nano.decoder.tie_word_embeddings", false),
         "funasr_nano: decoder.tie_word_embeddings=false is not supported"},
        {"adaptor width other than the decoder's",
         [](TinyFunAsrNano & m) {
             // Both keys change together so that 2 heads × 4 = 8 still satisfies the adaptor's
             // head rule and the mismatch with the decoder's 16 is what remains. With llm_dim
             // alone, 8 against 2 × 8 would trip the head rule first.
             keys(m, [](GgufFixture & f) {
                 f.u32("stt.funasr_nano.adaptor.llm_dim", 8);
                 f.u32("stt.funasr_nano.adaptor.d_head", 4);
             });
         },
         "funasr_nano: adaptor.llm_dim (8) != decoder.hidden_size (16)"},
        {"front-end type", key_str("stt.frontend.type", "mel"), "funasr_nano: unsupported frontend type \"mel\""},
        {"window", key_str("stt.frontend.window", "hann"), "funasr_nano: unsupported frontend window \"hann\""},
        {"normalisation", key_str("stt.frontend.normalize", "per_feature"),
         "funasr_nano: unsupported frontend normalize \"per_feature\" (only \"none\" is implemented"},
        {"filterbank style", key_str("stt.frontend.fbank_style", "slaney"),
         "funasr_nano: unsupported fbank_style \"slaney\""},
        // sizes the graphs, the front-end and the decoding rely on
        {"adaptor input other than the encoder width", key_u32("stt.funasr_nano.adaptor.encoder_dim", 12),
         "funasr_nano: adaptor.encoder_dim (12) != encoder d_model (8)"},
        {"CMVN without tables", key_bool("stt.frontend.apply_cmvn", true), "apply_cmvn=true is not supported"},
        {"adaptor block count beyond INT32_MAX", key_u32("stt.funasr_nano.adaptor.n_blocks", 0xFFFFFFFFu),
         "funasr_nano: adaptor sizes invalid (n_blocks=-1"},
        {"zero adaptor width", key_u32("stt.funasr_nano.adaptor.pre_ffn_dim", 0), "adaptor sizes invalid"},
        {"zero vocabulary", key_u32("stt.funasr_nano.decoder.vocab_size", 0), "vocab_size (0)"},
        {"zero positions", key_u32("stt.funasr_nano.decoder.max_position_embeddings", 0), "max_position_embeddings"},
        {"zero hop", key_u32("stt.frontend.hop_length", 0), "frontend sizes invalid"},
        {"zero LFR stride", key_u32("stt.frontend.lfr_n", 0), "frontend sizes invalid"},
        {"other sample rate", key_u32("stt.frontend.sample_rate", 8000), "sample_rate 8000"},
        {"more blocks than the encoder graph holds", key_u32("stt.funasr_nano.encoder.tp_blocks", 500),
         "too many blocks"},
        {"more layers than the step graph holds", key_u32("stt.funasr_nano.decoder.n_layers", 200),
         "too many blocks"},
        // the vocabulary and the tensors
        {"vocabulary size", key_u32("stt.funasr_nano.decoder.vocab_size", 300),
         "funasr_nano: tokenizer vocab (264) != decoder vocab_size (300)"},
        {"missing tensor", [](TinyFunAsrNano & m) { m.omit_tensor("adaptor.blocks.0.attn.k.bias"); },
         "\"adaptor.blocks.0.attn.k.bias\""},
        {"missing decoder layer tensor", [](TinyFunAsrNano & m) { m.omit_tensor("dec.layers.1.attn.q_norm.weight"); },
         "\"dec.layers.1.attn.q_norm.weight\""},
        {"missing embedding", [](TinyFunAsrNano & m) { m.omit_tensor("dec.token_embd.weight"); },
         "funasr_nano: missing tensor \"dec.token_embd.weight\""},
        {"embedding of an integer type", [](TinyFunAsrNano & m) { m.embd_type = GGML_TYPE_I32; },
         "dec.token_embd.weight has unsupported type"},
    };
    return rows;
}

// Rows added to the table are picked up here without a test of their own.
TEST(FunAsrNanoLoad, RejectionTable) {
    testing::expect_rejections<TinyFunAsrNano>(rejections());
}

TEST(FunAsrNanoLoad, NullContext) {
    FunAsrNanoHParams hp;
    // A null context is a caller's mistake, so the status differs from the one malformed files
    // give.
    EXPECT_EQ(read_funasr_nano_hparams(nullptr, hp), VOCRIT_ERR_INVALID_ARG);
}

TEST(FunAsrNanoSessionInit, ContextSizeNeedsTheFullStruct) {
    TinyFunAsrNano m;
    LoadedModel l;
    load_on_cpu(m, l);
    ASSERT_EQ(l.status, VOCRIT_OK);
    vocrit_session_params sp;
    vocrit_session_params_init(&sp);
    // Below the fixture's 4096 positions, so the request can be met as it stands.
    sp.n_ctx = 1500;
    vocrit_session * s = nullptr;
    ASSERT_EQ(init_context(l.model, &sp, &s), VOCRIT_OK);
    EXPECT_EQ(s->n_ctx, 1500);
    // The session reports the size asked for, while the cache behind it is larger: 1500 becomes
    // 2048. Code that sizes prompts must not take one for the other.
    EXPECT_EQ(static_cast<FunAsrNanoSession *>(s)->kv.n_ctx, 2048);
    // Freed before the next init_context overwrites s, which would otherwise lose the first
    // session.
    vocrit_session_free(s);
    // Plays a caller built against a shorter struct. The 1500 is still in memory, but it lies
    // outside the declared 16 bytes, so it must be ignored and n_ctx stays 0.
    sp.struct_size = 16;
    ASSERT_EQ(init_context(l.model, &sp, &s), VOCRIT_OK);
    EXPECT_EQ(s->n_ctx, 0);
    vocrit_session_free(s);
}

}  // namespace
}  // namespace vocrit::funasr_nano
