// voxtral_realtime model loading: capabilities, the hyper-parameter rules, the tokenizer
// checks and the weight catalogue, on tiny files written at test time.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "arch/voxtral_realtime/common.h"
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "support/log_capture.h"

namespace {

using vocrit::testing::GgufFixture;
using vocrit::testing::LogCapture;
using namespace vxrt_test;

// Key prefix of the model's own hyper-parameters. Front-end and tokenizer keys, such as
// stt.frontend.type, lie outside it, so the rows below spell those out in full.
const std::string P = "stt.voxtral_realtime.";

TEST(VxrtLoad, TinyModelLoadsWithItsCapabilities) {
    TempDir dir;
    TinyVoxtralRealtime m;
    Loaded l(m, dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const vocrit_model * model = vocrit_get_model(l.session);
    vocrit_capabilities caps;
    vocrit_capabilities_init(&caps);
    ASSERT_EQ(vocrit_model_get_capabilities(model, &caps), VOCRIT_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_TRUE(caps.streaming);
    EXPECT_TRUE(caps.realtime_streaming);
    EXPECT_FALSE(caps.translate);
    EXPECT_EQ(caps.max_audio_ms, 0);
    EXPECT_STREQ(vocrit_model_variant_string(model), "voxtral-mini-4b-realtime-2602");
    EXPECT_STREQ(vocrit_model_arch_string(model), "voxtral_realtime");
    const uint32_t vrst = VOCRIT_EXT_KIND('V', 'R', 'S', 'T');
    // Acceptance depends on the pair of slot and kind. The same VRST kind is taken in the stream
    // slot and refused in the run slot, and another kind is refused in the stream slot, so a check
    // that looked at only one of the two would fail here.
    EXPECT_TRUE(vocrit_model_accepts_ext_kind(model, VOCRIT_EXT_SLOT_STREAM, vrst));
    EXPECT_FALSE(vocrit_model_accepts_ext_kind(model, VOCRIT_EXT_SLOT_RUN, vrst));
    EXPECT_FALSE(vocrit_model_accepts_ext_kind(model, VOCRIT_EXT_SLOT_STREAM, VOCRIT_EXT_KIND('P', 'K', 'S', 'T')));
    // The public handle is viewed as this family's own type to read ids that have no public getter
    // in this test. The cast holds only because the fixture is a voxtral_realtime model.
    const auto * vm = static_cast<const vocrit::voxtral_realtime::Model *>(model);
    EXPECT_EQ(vm->pad_id, 32);  // the key is absent: the default
    EXPECT_EQ(vm->bos_id, 1);
    EXPECT_EQ(vm->eos_id, 2);
}

// Each precision gets its own session, because the cache type is read from a freshly opened one.
// Precision 1 gives an F32 cache, while 0 and 2 both give F16. The starting size is 2048 rows
// whatever the type, which is the figure the long-clip run test has to exceed to make the cache
// grow.
TEST(VxrtLoad, SessionPrecisionChoosesTheCacheType) {
    TempDir dir;
    TinyVoxtralRealtime m;
    for (int precision : {0, 1, 2}) {
        Loaded l(m, dir, precision);
        ASSERT_EQ(l.status, VOCRIT_OK);
        const auto * s = static_cast<const vocrit::voxtral_realtime::Session *>(l.session);
        EXPECT_EQ(s->kv.k->type, precision == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16) << precision;
        EXPECT_EQ(s->kv.n_ctx, 2048);
    }
}

TEST(VxrtLoad, AcceptedVariations) {
    // Each row edits a default fixture in one respect and must still load. These are the
    // counterparts of the rejected rows further down, so a rule made stricter shows up here and
    // one made looser shows up there.
    const struct {
        const char * name;
        std::function<void(TinyVoxtralRealtime &)> edit;
    } rows[] = {
        {"swish activations", [](TinyVoxtralRealtime & m) {
             // extra_keys is assigned, not appended to, so a second assignment would replace the
             // first. Both strings are therefore written by chained calls inside a single
             // callback.
             m.extra_keys = [](GgufFixture & f) {
                 f.str(P + "encoder.hidden_act", "swish").str(P + "decoder.hidden_act", "swish");
             };
         }},
        {"tied head stated", [](TinyVoxtralRealtime & m) {
             m.extra_keys = [](GgufFixture & f) { f.boolean(P + "decoder.tie_word_embeddings", true); };
         }},
        {"F16 convolutions and BF16 matrices", [](TinyVoxtralRealtime & m) {
             // Types are chosen tensor by tensor. F16 is fine for a convolution and BF16 for an
             // attention matrix, but BF16 on a convolution is among the rejected files.
             m.tensor_type("enc.conv.0.weight", GGML_TYPE_F16).tensor_type("dec.blocks.1.attn.q.weight", GGML_TYPE_BF16);
         }},
        {"explicit front-end tables", [](TinyVoxtralRealtime & m) {
             m.extra_keys = [](GgufFixture & f) {
                 f.tensor("frontend.window", GGML_TYPE_F32, {64}, std::vector<float>(64, 1.0f));
             };
         }},
    };
    for (const auto & r : rows) {
        TempDir dir;
        // A new fixture for each row keeps the edits from adding up, so a failure belongs to the
        // named row alone.
        TinyVoxtralRealtime m;
        r.edit(m);
        Loaded l(m, dir);
        EXPECT_EQ(l.status, VOCRIT_OK) << r.name;
    }
}

TEST(VxrtLoad, RejectedFiles) {
    // Builds an edit that writes one integer key. Both lambdas capture k and v by value because
    // they run later, in the loop over the rows, when the arguments of this call are gone;
    // references would dangle.
    auto key = [](const std::string & k, uint32_t v) {
        return [k, v](TinyVoxtralRealtime & m) { m.extra_keys = [k, v](GgufFixture & f) { f.u32(k, v); }; };
    };
    // The string form of the same helper. It also serves to give a key the wrong type: the pad id
    // row writes the text "32" where an integer is expected.
    auto skey = [](const std::string & k, const std::string & v) {
        return [k, v](TinyVoxtralRealtime & m) { m.extra_keys = [k, v](GgufFixture & f) { f.str(k, v); }; };
    };
    const struct {
        const char * name;
        std::function<void(TinyVoxtralRealtime &)> edit;
        // Fragment of the error the load must log. The numbers tie a row to the tiny model's
        // shape: projector width 30 is set against 32, 4 decoder heads do not divide by 3, and pad
        // id 40 is the first one outside a vocabulary of 40, whose ids run from 0 to 39. The pad
        // id 3000000000 fits a uint32 but exceeds the int32 maximum of 2147483647.
        const char * message;
    } rows[] = {
        {"no encoder layers", key(P + "encoder.n_layers", 0), "encoder hparams must be positive"},
        {"zero encoder window", key(P + "encoder.sliding_window", 0), "encoder hparams must be positive"},
        {"both encoder head counts zero",
         [](TinyVoxtralRealtime & m) {
             // Both counts are zeroed together because two equal zeros would satisfy a rule that
             // only compares them. The positivity check has to catch this case before the full-MHA
             // check can let it through.
             m.extra_keys = [](GgufFixture & f) { f.u32(P + "encoder.n_heads", 0).u32(P + "encoder.n_kv_heads", 0); };
         },
         "encoder hparams must be positive"},
        {"grouped encoder heads", key(P + "encoder.n_kv_heads", 1), "encoder expects full MHA"},
        {"odd encoder head size", key(P + "encoder.head_dim", 7),
         "encoder head_dim (7) must be even for the rotary embedding"},
        {"zero downsample", key(P + "projector.downsample_factor", 0), "downsample_factor and audio_length_per_tok"},
        {"zero mel hops per token", key(P + "projector.audio_length_per_tok", 0),
         "downsample_factor and audio_length_per_tok"},
        {"projector width", key(P + "projector.input_dim", 30), "projector input_dim (30) != enc_d_model*downsample (32)"},
        {"no decoder layers", key(P + "decoder.n_layers", 0), "decoder hparams must be positive"},
        {"zero decoder window", key(P + "decoder.sliding_window", 0), "decoder hparams must be positive"},
        {"heads not grouped evenly", key(P + "decoder.n_kv_heads", 3), "n_heads (4) not divisible by n_kv_heads (3)"},
        {"untied head",
         [](TinyVoxtralRealtime & m) {
             // Only a stated false is refused. The accepted rows show that true loads, and the
             // default fixture loads as well.
             m.extra_keys = [](GgufFixture & f) { f.boolean(P + "decoder.tie_word_embeddings", false); };
         },
         "decoder expects tied lm_head"},
        {"decoder activation", skey(P + "decoder.hidden_act", "gelu"), "unsupported decoder hidden_act \"gelu\""},
        {"encoder activation", skey(P + "encoder.hidden_act", "relu"), "unsupported encoder hidden_act \"relu\""},
        {"projector activation", skey(P + "projector.hidden_act", "silu"), "unsupported projector hidden_act \"silu\""},
        {"delay embedding width", key(P + "time.embed_dim", 32), "time_embed_dim (32) != dec_hidden (48)"},
        {"front-end type", skey("stt.frontend.type", "fbank"), "unsupported frontend type \"fbank\""},
        {"zero ada width", key(P + "time.ada_hidden", 0), "time ada_hidden must be positive"},
        {"default delay beyond the cache", key(P + "time.default_num_delay_tokens", 4000), "does not fit the decoder cache"},
        {"layers beyond the graph budget", key(P + "decoder.n_layers", 500), "exceed the graph budget"},
        {"pad id of another type", skey(P + "streaming_pad_token_id", "32"), "streaming_pad_token_id wrong type"},
        {"pad id beyond int32", key(P + "streaming_pad_token_id", 3000000000u), "invalid streaming_pad token id"},
        {"pad id beyond the vocabulary", key(P + "streaming_pad_token_id", 40), "outside the vocabulary"},
        {"vocabulary size", key(P + "decoder.vocab_size", 41), "tokenizer vocab (40) != decoder vocab_size (41)"},
        {"no begin-of-sequence id", [](TinyVoxtralRealtime & m) { m.omit_key("tokenizer.ggml.bos_token_id"); },
         "tokenizer missing bos/eos id"},
        {"required key missing", [](TinyVoxtralRealtime & m) { m.omit_key(P + "decoder.rope_theta"); },
         "required KV \"stt.voxtral_realtime.decoder.rope_theta\" missing or wrong type"},
        {"unusable front-end", key("stt.frontend.win_length", 128), "voxtral_realtime"},
        {"filterbank of the wrong size",
         [](TinyVoxtralRealtime & m) {
             m.extra_keys = [](GgufFixture & f) {
                 f.tensor("frontend.mel_filterbank", GGML_TYPE_F32, {10}, std::vector<float>(10, 0.1f));
             };
         },
         ""},
        {"missing tensor", [](TinyVoxtralRealtime & m) { m.omit_tensor("dec.blocks.1.ada.linear_2.weight"); },
         "dec.blocks.1.ada.linear_2.weight"},
        {"decoder gate and up of two types",
         [](TinyVoxtralRealtime & m) { m.tensor_type("dec.blocks.0.ffn.gate.weight", GGML_TYPE_F16); },
         "dec ffn gate/up dtype mismatch at layer 0"},
        {"encoder gate and up of two types",
         [](TinyVoxtralRealtime & m) { m.tensor_type("enc.blocks.1.ffn.up.weight", GGML_TYPE_F16); },
         "enc ffn gate/up dtype mismatch at layer 1"},
        {"BF16 convolution", [](TinyVoxtralRealtime & m) { m.tensor_type("enc.conv.1.weight", GGML_TYPE_BF16); },
         "enc.conv.1.weight"},
        {"half-precision norm", [](TinyVoxtralRealtime & m) { m.tensor_type("dec.output_norm.weight", GGML_TYPE_F16); },
         "dec.output_norm.weight"},
    };
    for (const auto & r : rows) {
        TempDir dir;
        TinyVoxtralRealtime m;
        // The edit must come before Loaded, which takes the fixture in its constructor.
        r.edit(m);
        // The capture starts before the load so that it sees the messages logged while the file is
        // being read.
        LogCapture logs;
        Loaded l(m, dir);
        // Each row ends in the same status, so the status alone can't tell which rule fired. The
        // message check below does that, and it also requires error level.
        EXPECT_EQ(l.status, VOCRIT_ERR_GGUF_LOAD) << r.name;
        EXPECT_TRUE(logs.contains(r.message, VOCRIT_LOG_ERROR)) << r.name;
    }
}

}  // namespace
