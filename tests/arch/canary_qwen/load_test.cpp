// Loading canary_qwen files: the announced capabilities and limits of a valid file, the weight
// preparation (folded batch norms, F32 copies, packing), and a rejection table of one mutated
// key or tensor per row.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen.h"
#include "arch/canary_qwen/fixture.h"
#include "arch/canary_qwen/hparams.h"
#include "support/files.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace vocrit::canary_qwen {
namespace {

using testing::GgufFixture;
using testing::LogCapture;
using testing::TempDir;
using testing::TinyCanaryQwen;

// Adds typed access to what the shared loader leaves behind. The cast is unchecked and the pointer
// is dereferenced directly, so m() may be called after a successful load has been asserted and not
// before.
struct Loaded : testing::LoadedModel {
    const CanaryQwenModel & m() const { return *static_cast<const CanaryQwenModel *>(model); }
};

using testing::load_on_cpu;

TEST(CanaryQwenLoad, ValidFileAnnouncesTheFamilyCapabilitiesAndLimits) {
    TinyCanaryQwen m;
    m.omit_key("stt.canary_qwen.perception.output_dim");  // absent: the decoder width
    Loaded l;
    load_on_cpu(m, l);
    ASSERT_EQ(l.status, VOCRIT_OK) << l.first_error();
    EXPECT_STREQ(vocrit_model_arch_string(l.model), "canary_qwen");
    EXPECT_STREQ(vocrit_model_variant_string(l.model), "canary-qwen-2.5b");
    vocrit_capabilities caps;
    vocrit_capabilities_init(&caps);
    ASSERT_EQ(vocrit_model_get_capabilities(l.model, &caps), VOCRIT_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.max_timestamps, 0);
    EXPECT_FALSE(caps.translate);
    // 288 of the 4096 positions are held back, the 32 of prompt_reserve plus the 256 of
    // output_reserve checked below. Each of the other 3808 positions covers 8 mel frames of 10 ms,
    // which gives 304640 ms. The cast makes the product 64-bit.
    EXPECT_EQ(caps.max_audio_ms, (int64_t) 8 * (4096 - 288) * 10);
    EXPECT_TRUE(vocrit_model_supports(l.model, 3));
    const CanaryQwenModel & cm = l.m();
    EXPECT_EQ(cm.hparams.proj_output_dim, 16);
    EXPECT_TRUE(cm.has_token_ctx);
    EXPECT_EQ(cm.max_ctx, 4096);
    EXPECT_EQ(cm.prompt_reserve, 32);
    EXPECT_EQ(cm.output_reserve, 256);
    // One audio token spans 8 mel frames of 10 ms each.
    EXPECT_DOUBLE_EQ(cm.ms_per_token, 80.0);
    // Keys and values (2), one key/value head of width 8, two decoder layers: 32 cached elements
    // for each token.
    EXPECT_EQ(cm.kv_elems_per_token, 2 * 1 * 8 * 2);
    // The chat prompt: "<|im_start|>" + "user\nTranscribe the following: " and
    // "<|im_end|>" "\n" "<|im_start|>" "assistant\n", byte by byte.
    ASSERT_EQ(cm.prefix_ids.size(), 1u + 31u);
    // The ASSERT on the size comes first because indexing a shorter vector would be undefined. The
    // 31 that follow the marker are the characters of the user text, one token each.
    EXPECT_EQ(cm.prefix_ids[0], m.id_of("<|im_start|>"));
    EXPECT_EQ(cm.prefix_ids[1], m.id_of("u"));
    ASSERT_EQ(cm.suffix_ids.size(), 1u + 1u + 1u + 10u);
    EXPECT_EQ(cm.suffix_ids[0], m.id_of("<|im_end|>"));
    // A byte-level vocabulary spells the newline byte 0x0A as the character U+010A, whose UTF-8
    // form is C4 8A. The same piece therefore stands after the end marker and, as the last id,
    // after "assistant".
    EXPECT_EQ(cm.suffix_ids[1], m.id_of("\xC4\x8A"));
    EXPECT_EQ(cm.suffix_ids[2], m.id_of("<|im_start|>"));
    EXPECT_EQ(cm.suffix_ids.back(), m.id_of("\xC4\x8A"));
    // The whole-word pieces have ids of their own, looked up apart from the prompt: there "user"
    // is spelled byte by byte, which is why prefix_ids[1] is "u" and not this id.
    EXPECT_EQ(cm.chat.user, m.id_of("user"));
    EXPECT_EQ(cm.chat.assistant, m.id_of("assistant"));
    // Folded batch norms: scale = w / sqrt(var + 1e-5), shift = b - mean * scale.
    const GgufFixture f = m.fixture();
    const auto & w = f.values("enc.blocks.1.conv.bn.weight");
    const auto & b = f.values("enc.blocks.1.conv.bn.bias");
    const auto & mean = f.values("enc.blocks.1.conv.bn.running_mean");
    const auto & var = f.values("enc.blocks.1.conv.bn.running_var");
    std::vector<float> scale(8), shift(8);
    // The folded values live in a backend buffer, so they are copied out before comparing. There
    // is one scale and one shift per channel, and the encoder of this fixture is 8 wide.
    ggml_backend_tensor_get(cm.weights.enc_blocks[1].bn_scale, scale.data(), 0, 8 * sizeof(float));
    ggml_backend_tensor_get(cm.weights.enc_blocks[1].bn_shift, shift.data(), 0, 8 * sizeof(float));
    for (int i = 0; i < 8; ++i) {
        // Batch norm at inference computes (x - mean) / sqrt(var + eps) * w + b. Collecting the
        // factors of x gives x * scale + shift, so the graph can do with one multiplication and
        // one addition. The epsilon belongs inside the root; moving it would shift the results for
        // small variances.
        const float s = w[i] / std::sqrt(var[i] + 1e-5f);
        EXPECT_NEAR(scale[i], s, 1e-6f);
        EXPECT_NEAR(shift[i], b[i] - mean[i] * s, 1e-6f);
    }
    // All convolution weights are F32: nothing to promote.
    EXPECT_EQ(cm.conv_promo_buffer, nullptr);
    // The promotion message must be absent as well, not merely report a count of zero.
    EXPECT_FALSE(l.logged("F16 conv weights", VOCRIT_LOG_INFO));
}

// Covers both sides of the weight preparation: half-precision weights are widened to F32 on the
// CPU and counted in the log, while block-quantized linear weights keep their type. The expected
// counts depend on the fixture's two encoder and two decoder blocks, so changing the default layer
// numbers changes both messages.
TEST(CanaryQwenLoad, PromotionsAndPackingTypes) {
    {
        TinyCanaryQwen m;  // F16 convolution weights, BF16 linear weights, on the CPU
        m.kernel_type = GGML_TYPE_F16;
        m.matrix_type = GGML_TYPE_BF16;
        Loaded l;
        load_on_cpu(m, l);
        ASSERT_EQ(l.status, VOCRIT_OK) << l.first_error();
        const CanaryQwenWeights & w = l.m().weights;
        // attn_pos_w is a linear weight and starts as BF16, unlike the three convolution weights
        // above it, which start as F16. All four must end as F32, but they are counted in
        // different log lines.
        for (const EncBlockSlots & b : w.enc_blocks) {
            EXPECT_EQ(b.conv_pw1_w->type, GGML_TYPE_F32);
            EXPECT_EQ(b.conv_dw_w->type, GGML_TYPE_F32);
            EXPECT_EQ(b.conv_pw2_w->type, GGML_TYPE_F32);
            EXPECT_EQ(b.attn_pos_w->type, GGML_TYPE_F32);
        }
        EXPECT_EQ(w.token_embd->type, GGML_TYPE_F32);
        EXPECT_EQ(w.pre_out_w->type, GGML_TYPE_F32);
        for (const DecBlockSlots & b : w.dec_blocks) EXPECT_EQ(b.ffn_gate_up->type, GGML_TYPE_F32);
        // Three convolution weights in each of two encoder blocks make 6. The linear count below
        // adds up as 1 + 18 + 1 + 1 + 14 = 35.
        EXPECT_TRUE(l.logged("canary_qwen: promoted 6 F16 conv weights to F32", VOCRIT_LOG_INFO));
        // pre-encode out, 2 x 9 per encoder block, projector, embedding, 2 x 7 per decoder block
        EXPECT_TRUE(l.logged("canary_qwen: promoted 35 BF16 linear weights to F32 for CPU backend", VOCRIT_LOG_INFO));
    }
    {
        TinyCanaryQwen m;  // quantized linear weights bind and stay quantized
        // Q8_0 stores rows in blocks of 32 elements, so the row length of a quantized matrix must
        // be a multiple of 32. The fixture's usual widths of 8 and 16 cannot hold it, hence the
        // larger sizes below. head_dim goes up with hidden to keep 2 heads x 16 = 32, which the
        // loader checks.
        m.matrix_type = GGML_TYPE_Q8_0;
        m.d_model = 32;
        m.d_ff = 32;
        m.hidden = 32;
        m.head_dim = 16;
        m.intermediate = 32;
        m.sub_channels = 2;  // 2 x 16 = 32 input features
        Loaded l;
        load_on_cpu(m, l);
        ASSERT_EQ(l.status, VOCRIT_OK) << l.first_error();
        EXPECT_EQ(l.m().weights.enc_blocks[0].attn_q_w->type, GGML_TYPE_Q8_0);
    }
}

// A file that declares untied embeddings still loads. The flag is kept in the hparams and a
// warning is logged, but the decoder goes on using the embedding tensor itself, as the pointer
// comparison at the end shows.
TEST(CanaryQwenLoad, UntiedEmbeddingsStillServeAsTheHead) {
    TinyCanaryQwen m;
    m.extra_keys = [](GgufFixture & f) { f.boolean("stt.canary_qwen.decoder.tie_word_embeddings", false); };
    Loaded l;
    load_on_cpu(m, l);
    ASSERT_EQ(l.status, VOCRIT_OK);
    EXPECT_TRUE(l.logged("tie_word_embeddings=false", VOCRIT_LOG_WARN));
    EXPECT_FALSE(l.m().hparams.dec_tie_word_embeddings);
    EXPECT_EQ(l.m().decoder.token_embd, l.m().weights.token_embd);
}

// The limit is (positions - 288) tokens of 8 x 160 / 16000 s = 80 ms each. For 40960 positions
// that is 40672 x 80 = 3253760 ms.
TEST(CanaryQwenLoad, MaximumAudio) {
    CanaryQwenHParams hp;
    hp.enc_subsampling_factor = 8;
    hp.fe_hop_length = 160;
    hp.fe_sample_rate = 16000;
    hp.dec_max_position_embeddings = 40960;
    EXPECT_EQ(canary_qwen_max_audio_ms(hp), 3253760u);
    // The edge of the reserve: with exactly 288 positions nothing is left for audio, and one more
    // position buys one token of 80 ms.
    hp.dec_max_position_embeddings = 288;
    EXPECT_EQ(canary_qwen_max_audio_ms(hp), 0u);
    hp.dec_max_position_embeddings = 289;
    EXPECT_EQ(canary_qwen_max_audio_ms(hp), 80u);
    // The sample rate is a divisor in the formula, so zero has to give a limit of 0 instead of a
    // division.
    hp.fe_sample_rate = 0;
    EXPECT_EQ(canary_qwen_max_audio_ms(hp), 0u);
    EXPECT_EQ(read_canary_qwen_hparams(nullptr, hp), VOCRIT_ERR_INVALID_ARG);
}

// One row of the table: a label, a change to an otherwise valid fixture, and the error it must
// cause. A mutation should break a single rule, because the message is matched against the first
// error line and an earlier check would otherwise answer in its place.
struct Rejection {
    const char * what;
    std::function<void(TinyCanaryQwen &)> mutate;
    const char * message;  // the first error line contains it
    // No row below overrides this default: each of them expects the load error.
    vocrit_status status = VOCRIT_ERR_GGUF_LOAD;
};

// The fixture has a single extra_keys slot, so a second call replaces the first. A row that needs
// several changed keys has to set them inside one callback.
void keys(TinyCanaryQwen & m, std::function<void(GgufFixture &)> f) { m.extra_keys = std::move(f); }

// Both lambdas capture the key as a bare pointer, not as a copy of its text. The string must
// outlive the table, which holds for the literals passed here.
std::function<void(TinyCanaryQwen &)> key_u32(const char * key, uint32_t v) {
    return [key, v](TinyCanaryQwen & m) { keys(m, [key, v](GgufFixture & f) { f.u32(key, v); }); };
}
// The signed twin of key_u32, needed to write a negative value such as the locator -2.
std::function<void(TinyCanaryQwen &)> key_i32(const char * key, int32_t v) {
    return [key, v](TinyCanaryQwen & m) { keys(m, [key, v](GgufFixture & f) { f.i32(key, v); }); };
}

// The rows are built on the first call and live until the program ends, so the returned reference
// stays valid. Many values sit right on an edge: 0 key/value heads must be caught before the
// remainder is taken, and end token 264 is the first id past a vocabulary of 264 pieces, whose ids
// run from 0 to 263.
const std::vector<Rejection> & rejections() {
    static const std::vector<Rejection> rows = {
        {"missing required key", [](TinyCanaryQwen & m) { m.omit_key("stt.canary_qwen.encoder.d_ff"); },
         "\"stt.canary_qwen.encoder.d_ff\""},
        {"missing locator", [](TinyCanaryQwen & m) { m.omit_key("stt.canary_qwen.perception.audio_locator_id"); },
         "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
        {"mistyped tie flag", key_u32("stt.canary_qwen.decoder.tie_word_embeddings", 1),
         "\"stt.canary_qwen.decoder.tie_word_embeddings\""},
        // the five checks, in order
        {"kv heads do not divide heads", key_u32("stt.canary_qwen.decoder.n_kv_heads", 3),
         "canary_qwen: dec.n_heads (2) must be divisible by dec.n_kv_heads (3)"},
        {"no kv heads", key_u32("stt.canary_qwen.decoder.n_kv_heads", 0),
         "canary_qwen: dec.n_heads (2) must be divisible by dec.n_kv_heads (0)"},
        {"heads x head_dim", key_u32("stt.canary_qwen.decoder.head_dim", 4),
         "canary_qwen: dec.n_heads(2) * dec.head_dim(4) != dec.hidden(16)"},
        {"projector width", key_u32("stt.canary_qwen.perception.output_dim", 8),
         "canary_qwen: perception.output_dim(8) must equal dec.hidden(16) for direct concat into LM embedding "
         "stream"},
        {"negative locator", key_i32("stt.canary_qwen.perception.audio_locator_id", -2),
         "canary_qwen: audio_locator_id must be >= 0"},
        {"subsampling factor", [](TinyCanaryQwen & m) { m.factor = 4; },
         "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 4, 128)"},
        {"mel count", [](TinyCanaryQwen & m) { m.mels = 80; },
         "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 8, 80)"},
        // sizes the graphs and the decoding rely on
        {"even depthwise kernel", [](TinyCanaryQwen & m) { m.kernel = 4; }, "the kernel must be positive and odd"},
        {"encoder heads do not divide the width", [](TinyCanaryQwen & m) { m.enc_heads = 3; },
         "canary_qwen: encoder d_model (8) not divisible by n_heads (3)"},
        {"zero encoder heads", key_u32("stt.canary_qwen.encoder.n_heads", 0), "encoder hparams invalid"},
        {"encoder width beyond INT32_MAX", key_u32("stt.canary_qwen.encoder.d_model", 0xFFFFFFFFu),
         "encoder hparams invalid"},
        {"zero intermediate size", key_u32("stt.canary_qwen.decoder.intermediate_size", 0),
         "decoder hparams must be positive"},
        {"no decoder layers", key_u32("stt.canary_qwen.decoder.n_layers", 0), "decoder hparams must be positive"},
        {"locator outside the vocabulary", key_u32("stt.canary_qwen.perception.audio_locator_id", 5000),
         "canary_qwen: audio_locator_id (5000) outside the decoder vocabulary"},
        {"other sample rate", key_u32("stt.frontend.sample_rate", 8000), "sample_rate 8000 is not the announced 16000"},
        {"zero hop", key_u32("stt.frontend.hop_length", 0), "frontend sizes invalid"},
        {"more encoder blocks than the graph holds", key_u32("stt.canary_qwen.encoder.n_layers", 200),
         "too many layers"},
        {"more decoder layers than the graph holds", key_u32("stt.canary_qwen.decoder.n_layers", 200),
         "too many layers"},
        // the tokenizer
        {"vocabulary size", key_u32("stt.canary_qwen.decoder.vocab_size", 300),
         "canary_qwen: tokenizer vocab (264) != decoder vocab_size (300)"},
        {"no end token", [](TinyCanaryQwen & m) { m.omit_key("tokenizer.ggml.eos_token_id"); },
         "canary_qwen: GGUF tokenizer has no eos_token_id"},
        {"end token outside the vocabulary", key_u32("tokenizer.ggml.eos_token_id", 264),
         "canary_qwen: eos_token_id 264 outside the decoder vocabulary"},
        {"chat piece missing", [](TinyCanaryQwen & m) { m.omit_piece("assistant"); },
         "canary_qwen: chat-template piece \"assistant\" not in tokenizer"},
        // front-end tables and tensors
        {"filterbank one element short",
         [](TinyCanaryQwen & m) {
             keys(m, [](GgufFixture & f) {
                 // A full table has 128 x 257 = 32896 elements; this one has 32895. The callback
                 // receives the whole fixture, so it can write tensors as well as keys.
                 f.tensor("frontend.mel_filterbank", GGML_TYPE_F32, {128 * 257 - 1}, 3u);
             });
         },
         "frontend.mel_filterbank"},
        {"missing block tensor", [](TinyCanaryQwen & m) { m.omit_tensor("enc.blocks.1.attn.linear_v.bias"); },
         "\"enc.blocks.1.attn.linear_v.bias\""},
        {"missing decoder tensor", [](TinyCanaryQwen & m) { m.omit_tensor("dec.blocks.1.attn.k_norm.weight"); },
         "\"dec.blocks.1.attn.k_norm.weight\""},
        {"pre-encode output of 2048 features for 4096",
         [](TinyCanaryQwen & m) {
             // 256 channels x 128 / 8 mel rows make 4096 input features, while the reshaped tensor
             // has rows of 2048. PreEncodeOutputOf4096FeaturesBinds below uses the same channel
             // count with the matching tensor and loads.
             m.sub_channels = 256;
             m.reshape("enc.pre_encode.out.weight", GGML_TYPE_F32, {2048, 8});
         },
         "enc.pre_encode.out.weight"},
        {"quantized convolution weight",
         [](TinyCanaryQwen & m) {
             // Widened to 32 so that a Q8_0 row of 32 elements can exist at all. The shape then
             // agrees with d_model, which leaves the type as the reason for the rejection.
             m.d_model = 32;
             m.reshape("enc.blocks.0.conv.pointwise2.weight", GGML_TYPE_Q8_0, {32, 32, 1});
         },
         "enc.blocks.0.conv.pointwise2.weight"},
        {"negative running variance",
         [](TinyCanaryQwen & m) {
             std::vector<float> v(8, 1.0f);
             // With a variance of -0.5 the root of var + 1e-5 would be NaN, and folding would
             // spread it into scale and shift. The expected message names the tensor, the index
             // and the value.
             v[5] = -0.5f;
             m.set_values("enc.blocks.0.conv.bn.running_var", v);
         },
         "canary_qwen: enc.blocks.0.conv.bn.running_var[5] = -0.500000 is not a variance"},
    };
    return rows;
}

TEST(CanaryQwenLoad, RejectionTable) {
    testing::expect_rejections<TinyCanaryQwen>(rejections());
}

TEST(CanaryQwenLoad, PreEncodeOutputOf4096FeaturesBinds) {
    TinyCanaryQwen m;
    m.sub_channels = 256;  // 256 x 128 / 8 = 4096
    Loaded l;
    load_on_cpu(m, l);
    ASSERT_EQ(l.status, VOCRIT_OK) << l.first_error();
    // In ggml ne[0] is the row length, here the number of input features.
    EXPECT_EQ(l.m().weights.pre_out_w->ne[0], 4096);
}

// The model is loaded once and sessions are opened on it repeatedly, which shows that cache
// precision, context size and flash switches are settled per session and not at load time.
TEST(CanaryQwenSessionInit, CachePrecisionContextSizeAndFlashSwitches) {
    TinyCanaryQwen m;
    Loaded l;
    load_on_cpu(m, l);
    ASSERT_EQ(l.status, VOCRIT_OK);
    vocrit_session_params sp;
    vocrit_session_params_init(&sp);
    sp.n_ctx = 1500;
    sp.kv_precision = 1;
    vocrit_session * s = nullptr;
    ASSERT_EQ(init_context(l.model, &sp, &s), VOCRIT_OK);
    auto * cs = static_cast<CanaryQwenSession *>(s);
    // The session keeps the requested limit of 1500 as it is, while its cache is allocated with
    // 2048 rows. Code that needs the limit must read n_ctx of the session, not that of the cache.
    EXPECT_EQ(s->n_ctx, 1500);
    EXPECT_EQ(cs->kv.n_ctx, 2048);
    EXPECT_EQ(cs->kv.k->type, GGML_TYPE_F32);
    vocrit_session_free(s);
    // The flash switches: encoder off and decoder on, then the environment's overrides.
    struct Row {
        const char * no_flash;
        const char * force_flash;
        bool encoder, decoder;
    };
    // The last row fixes the precedence: when both variables are set, VOCRIT_FORCE_FLASH wins.
    const Row rows[] = {
        {nullptr, nullptr, false, true}, {"1", nullptr, false, false}, {nullptr, "1", true, true}, {"1", "1", true, true}};
    for (const Row & r : rows) {
        r.no_flash != nullptr ? ::setenv("VOCRIT_NO_FLASH", r.no_flash, 1) : ::unsetenv("VOCRIT_NO_FLASH");
        r.force_flash != nullptr ? ::setenv("VOCRIT_FORCE_FLASH", r.force_flash, 1) : ::unsetenv("VOCRIT_FORCE_FLASH");
        // The status is stored and checked after both variables are unset. An ASSERT returns from
        // the test at once, and placed earlier it would leave the variables set for the tests that
        // follow.
        const vocrit_status st = init_context(l.model, &sp, &s);
        ::unsetenv("VOCRIT_NO_FLASH");
        ::unsetenv("VOCRIT_FORCE_FLASH");
        ASSERT_EQ(st, VOCRIT_OK);
        EXPECT_EQ(static_cast<CanaryQwenSession *>(s)->flash_encoder, r.encoder);
        EXPECT_EQ(static_cast<CanaryQwenSession *>(s)->flash_decoder, r.decoder);
        vocrit_session_free(s);
    }
    // Declares a shorter, older-style parameter struct. n_ctx still holds 1500, yet the session
    // ends up with 0, so a field beyond the declared size is not taken over.
    sp.struct_size = 16;
    sp.kv_precision = 0;
    ASSERT_EQ(init_context(l.model, &sp, &s), VOCRIT_OK);
    EXPECT_EQ(s->n_ctx, 0);
    EXPECT_EQ(static_cast<CanaryQwenSession *>(s)->kv.k->type, GGML_TYPE_F16);
    vocrit_session_free(s);
    // A model of another architecture is refused.
    vocrit_model other;
    EXPECT_EQ(init_context(&other, &sp, &s), VOCRIT_ERR_INVALID_ARG);
}

}  // namespace
}  // namespace vocrit::canary_qwen
