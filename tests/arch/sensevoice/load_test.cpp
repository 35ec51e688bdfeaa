// Loading sensevoice files: the announced capabilities of a valid file, and a rejection
// table of one mutated key or tensor per row with its status and message.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "arch/sensevoice/fixture.h"
#include "arch/sensevoice/hparams.h"
#include "arch/sensevoice/weights.h"
#include "support/files.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace vocrit::sensevoice {
namespace {

using testing::GgufFixture;
using testing::LogCapture;
using testing::TempDir;
using testing::TinySenseVoice;

using testing::LoadedModel;

using testing::load_on_cpu;

TEST(SenseVoiceLoad, ValidFileAnnouncesTheFamilyCapabilities) {
    TinySenseVoice m;
    // The standard fixture writes no capability keys, so a true translate flag below can only come
    // from this one.
    m.extra_keys = [](GgufFixture & f) { f.boolean("stt.capability.translate", true); };
    LoadedModel l;
    load_on_cpu(m, l);
    // The later checks need a model, so a failed load stops the test here and shows the first
    // logged error.
    ASSERT_EQ(l.status, VOCRIT_OK) << l.first_error();
    EXPECT_STREQ(vocrit_model_arch_string(l.model), "sensevoice");
    // The fixture writes no variant key, so this name is the loader's own choice for the family.
    EXPECT_STREQ(vocrit_model_variant_string(l.model), "sensevoice-small");
    EXPECT_EQ(vocrit_model_roles(l.model), static_cast<uint32_t>(VOCRIT_ROLE_RECOGNITION));
    vocrit_capabilities caps;
    vocrit_capabilities_init(&caps);
    ASSERT_EQ(vocrit_model_get_capabilities(l.model, &caps), VOCRIT_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.max_audio_ms, 30000);
    EXPECT_EQ(caps.max_timestamps, 0);
    EXPECT_TRUE(caps.translate);  // the file's capability keys are read after the invariants
    EXPECT_FALSE(caps.streaming);
    EXPECT_TRUE(vocrit_model_supports(l.model, 3));
    EXPECT_TRUE(vocrit_model_supports(l.model, VOCRIT_FEATURE_ITN));
    EXPECT_FALSE(vocrit_model_supports(l.model, VOCRIT_FEATURE_PNC));
}

// Both kinds of tensor may be F16. The rejection table below has the limits: a CMVN table in F16
// and an FSMN kernel in BF16 are refused.
TEST(SenseVoiceLoad, F16MatricesAndFsmnKernelsLoad) {
    TinySenseVoice m;
    m.matrix_type = GGML_TYPE_F16;
    m.fsmn_type = GGML_TYPE_F16;
    LoadedModel l;
    load_on_cpu(m, l);
    EXPECT_EQ(l.status, VOCRIT_OK) << l.first_error();
}

// One row of the table: mutate edits a model description before it is written, and the load must
// then end with this status and message. The message may be just a part of the line, so rows can
// leave out tails that do not matter.
struct Rejection {
    const char * what;
    std::function<void(TinySenseVoice &)> mutate;
    vocrit_status status;
    const char * message;  // the first error line contains it
};

// Replaces the whole extra_keys function, so a second call on the same model would drop the keys
// of the first. A row that needs several keys has to set them in one lambda.
void keys(TinySenseVoice & m, std::function<void(GgufFixture &)> f) { m.extra_keys = std::move(f); }

// Built once on first use; the reference stays valid for the rest of the program.
const std::vector<Rejection> & rejections() {
    static const std::vector<Rejection> rows = {
        {"missing required key", [](TinySenseVoice & m) { m.omit_key("stt.sensevoice.encoder.n_blocks"); },
         VOCRIT_ERR_GGUF_LOAD, "sensevoice: required KV \"stt.sensevoice.encoder.n_blocks\" missing or wrong type"},
        {"mistyped required key",
         [](TinySenseVoice & m) { keys(m, [](GgufFixture & f) { f.f32("stt.frontend.lfr_m", 3.0f); }); },
         VOCRIT_ERR_GGUF_LOAD, "sensevoice: required KV \"stt.frontend.lfr_m\" missing or wrong type"},
        {"mistyped optional bool",
         [](TinySenseVoice & m) {
             // The fixture has already written this key as a bool, and setting it again as a u32
             // changes its type. An optional key may not be present with another type, even when
             // its value, 1, could be read as true.
             keys(m, [](GgufFixture & f) { f.u32("stt.sensevoice.encoder.normalize_before", 1); });
         },
         VOCRIT_ERR_GGUF_LOAD, "sensevoice: optional KV \"stt.sensevoice.encoder.normalize_before\" has wrong type"},
        {"missing query row", [](TinySenseVoice & m) { m.omit_key("stt.sensevoice.special.woitn"); },
         VOCRIT_ERR_GGUF_LOAD, "sensevoice: required KV \"stt.sensevoice.special.woitn\" missing or wrong type"},
        {"one block only", [](TinySenseVoice & m) { m.n_blocks = 1; }, VOCRIT_ERR_GGUF_LOAD,
         "sensevoice: encoder hparams invalid (n_blocks=1 tp_blocks=2 d_model=16 d_input=24 n_heads=2 d_ff=24 "
         "kernel=3 \xE2\x80\x94 kernel must be positive and odd)"},
        {"even kernel", [](TinySenseVoice & m) { m.kernel_size = 4; }, VOCRIT_ERR_GGUF_LOAD,
         "sensevoice: encoder hparams invalid (n_blocks=3 tp_blocks=2 d_model=16 d_input=24 n_heads=2 d_ff=24 "
         "kernel=4 \xE2\x80\x94 kernel must be positive and odd)"},
        {"block count beyond INT32_MAX",
         [](TinySenseVoice & m) {
             // As a signed 32-bit number 4000000000 becomes 4000000000 - 4294967296 = -294967296.
             // The check for positive counts then refuses it, which is why the message shows a
             // negative number.
             keys(m, [](GgufFixture & f) { f.u32("stt.sensevoice.encoder.tp_blocks", 4000000000u); });
         },
         VOCRIT_ERR_GGUF_LOAD, "sensevoice: encoder hparams invalid (n_blocks=3 tp_blocks=-294967296"},
        {"heads do not divide the width", [](TinySenseVoice & m) { m.n_heads = 3; }, VOCRIT_ERR_GGUF_LOAD,
         "sensevoice: encoder d_model (16) not divisible by n_heads (3)"},
        {"zero hop", [](TinySenseVoice & m) { m.hop_length = 0; }, VOCRIT_ERR_GGUF_LOAD,
         "sensevoice: frontend dimensions must be positive"},
        {"zero LFR stride", [](TinySenseVoice & m) { m.lfr_n = 0; }, VOCRIT_ERR_GGUF_LOAD,
         "sensevoice: frontend dimensions must be positive"},
        {"input width other than the stacked filters",
         [](TinySenseVoice & m) { keys(m, [](GgufFixture & f) { f.u32("stt.sensevoice.encoder.d_input", 25); }); },
         VOCRIT_ERR_GGUF_LOAD, "sensevoice: encoder d_input (25) must equal num_mels (8) \xC3\x97 lfr_m (3) = 24"},
        {"attention type",
         [](TinySenseVoice & m) {
             // The key keeps its type and gets another well-formed string, so it is the value that
             // is refused. The rows for front-end type, window, normalisation and filterbank style
             // work the same way.
             keys(m, [](GgufFixture & f) { f.str("stt.sensevoice.encoder.attention_type", "rel_pos"); });
         },
         VOCRIT_ERR_GGUF_LOAD, "sensevoice: unsupported attention type \"rel_pos\" (only \"sanm\" is implemented)"},
        {"front-end type", [](TinySenseVoice & m) { keys(m, [](GgufFixture & f) { f.str("stt.frontend.type", "mel"); }); },
         VOCRIT_ERR_GGUF_LOAD,
         "sensevoice: unsupported frontend type \"mel\" (only \"kaldi_fbank_lfr\" is implemented)"},
        {"window", [](TinySenseVoice & m) { keys(m, [](GgufFixture & f) { f.str("stt.frontend.window", "hann"); }); },
         VOCRIT_ERR_GGUF_LOAD, "sensevoice: unsupported frontend window \"hann\" (only \"hamming\" is implemented)"},
        {"normalisation",
         [](TinySenseVoice & m) { keys(m, [](GgufFixture & f) { f.str("stt.frontend.normalize", "none"); }); },
         VOCRIT_ERR_GGUF_LOAD,
         "sensevoice: unsupported frontend normalize \"none\" (only \"per_feature\" is implemented)"},
        {"filterbank style",
         [](TinySenseVoice & m) { keys(m, [](GgufFixture & f) { f.str("stt.frontend.fbank_style", "slaney"); }); },
         VOCRIT_ERR_GGUF_LOAD, "sensevoice: unsupported fbank_style \"slaney\" (only \"kaldi_htk\" is implemented)"},
        {"query row past the table", [](TinySenseVoice & m) { m.woitn = 16; }, VOCRIT_ERR_GGUF_LOAD,
         "sensevoice: stt.sensevoice.special.woitn = 16 is not a row of enc.embed.weight (0 to 15)"},
        {"negative query row",
         [](TinySenseVoice & m) {
             // 0xFFFFFFFF reads as -1 in a signed 32-bit field, so the row check needs a lower
             // bound as well as the upper one tested above.
             keys(m, [](GgufFixture & f) { f.u32("stt.sensevoice.special.lang_en", 0xFFFFFFFFu); });
         },
         VOCRIT_ERR_GGUF_LOAD, "sensevoice: stt.sensevoice.special.lang_en = -1 is not a row of enc.embed.weight"},
        {"more filters than the filterbank frames",
         [](TinySenseVoice & m) {
             // The load must get past the width check to reach the filterbank: with lfr_m = 1,
             // d_input is 4096 * 1 and still equals the stacked filters. A 512-point FFT has just
             // 257 bins for 4096 filters. The small d_ff merely keeps the feed-forward matrices
             // small.
             m.num_mels = 4096;
             m.lfr_m = 1;
             m.d_ff = 4;
         },
         VOCRIT_ERR_GGUF_LOAD, "sensevoice: unusable filterbank front-end"},
        {"no vocabulary", [](TinySenseVoice & m) { m.omit_key("tokenizer.ggml.tokens"); }, VOCRIT_ERR_GGUF_LOAD,
         "tokenizer"},
        {"missing tensor", [](TinySenseVoice & m) { m.omit_tensor("enc.tp_encoders.1.ffn.fc2.bias"); },
         VOCRIT_ERR_GGUF_LOAD, "sensevoice: missing tensor \"enc.tp_encoders.1.ffn.fc2.bias\""},
        {"main block missing for the block count", [](TinySenseVoice & m) { m.omit_tensor("enc.encoders.1.attn.qkv.weight"); },
         VOCRIT_ERR_GGUF_LOAD, "sensevoice: missing tensor \"enc.encoders.1.attn.qkv.weight\""},
        {"query table of 15 rows",
         [](TinySenseVoice & m) {
             // One row short of the 16 the model needs, with the right width of 8 * 3 = 24. The
             // row check on the hyperparameters still passes, so the refusal comes from the
             // tensor's shape.
             m.set_tensor("enc.embed.weight", GGML_TYPE_F32, {24, 15}, std::vector<float>(24 * 15, 0.5f));
         },
         VOCRIT_ERR_GGUF_LOAD, "\"enc.embed.weight\""},
        {"CMVN table in F16",
         [](TinySenseVoice & m) {
             // The shape is the expected one, so the type alone causes the refusal.
             m.set_tensor("frontend.cmvn.scale", GGML_TYPE_F16, {24}, std::vector<float>(24, 0.5f));
         },
         VOCRIT_ERR_GGUF_LOAD, "sensevoice: tensor \"frontend.cmvn.scale\" type mismatch"},
        {"FSMN kernel in BF16",
         [](TinySenseVoice & m) {
             // Kernel size 3, one input channel and d_model 16 make 48 values. The shape is right,
             // and F16 would load here.
             m.set_tensor("enc.encoders0.0.attn.fsmn.weight", GGML_TYPE_BF16, {3, 1, 16}, std::vector<float>(48, 0.5f));
         },
         VOCRIT_ERR_GGUF_LOAD, "sensevoice: tensor \"enc.encoders0.0.attn.fsmn.weight\" type mismatch"},
        {"CTC head narrower than the vocabulary",
         [](TinySenseVoice & m) {
             // Fourteen entries against a vocabulary of fifteen pieces. The expected width comes
             // from the token list, so the tokenizer has to be loaded before the tensors are
             // checked.
             m.set_tensor("ctc.head.bias", GGML_TYPE_F32, {14}, std::vector<float>(14, 0.0f));
         },
         VOCRIT_ERR_GGUF_LOAD, "\"ctc.head.bias\""},
    };
    return rows;
}

TEST(SenseVoiceLoad, RejectionTable) {
    testing::expect_rejections<TinySenseVoice>(rejections());
}

TEST(SenseVoiceHParams, NullContextAndWeightsBeforeTheVocabulary) {
    SenseVoiceHParams hp;
    EXPECT_EQ(read_sensevoice_hparams(nullptr, hp), VOCRIT_ERR_INVALID_ARG);

    ggml_init_params ip = {};
    // Room for 16 tensor headers and no data. No tensor is ever created in it; the context just
    // has to be non-null.
    ip.mem_size = 16 * ggml_tensor_overhead();
    ip.no_alloc = true;
    ggml_context * ctx = ggml_init(ip);
    SenseVoiceWeights w;
    LogCapture log;
    // The vocabulary size is still unset here too, so the status shows that the null context is
    // reported first.
    EXPECT_EQ(build_sensevoice_weights(nullptr, hp, w), VOCRIT_ERR_INVALID_ARG);
    // The context is empty, yet the error names the vocabulary and not a missing tensor: the size
    // is checked before any tensor is looked up.
    EXPECT_EQ(build_sensevoice_weights(ctx, hp, w), VOCRIT_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=0)"));
    ggml_free(ctx);
}

TEST(SenseVoiceHParams, QueryRowsForLanguagesAndNormalisation) {
    SenseVoiceHParams hp;
    // Apart from lang_auto, the rows are distinct and nonzero, so a mix-up or a fallback to the
    // automatic row shows in the result.
    hp.lang_auto = 0;
    hp.lang_zh = 3;
    hp.lang_en = 4;
    hp.lang_yue = 7;
    hp.lang_ja = 11;
    hp.lang_ko = 12;
    hp.lang_nospeech = 13;
    hp.withitn = 14;
    hp.woitn = 15;
    // The match is exact and case-sensitive: "EN", "en-US" and the unsupported "fr" fall back to
    // the automatic row without an error, just as null and the empty string do. "nospeech" is
    // accepted like a language.
    const struct {
        const char * language;
        int32_t row;
    } languages[] = {{nullptr, 0}, {"", 0},   {"auto", 0}, {"fr", 0},        {"zh", 3},  {"en", 4},
                     {"yue", 7},   {"ja", 11}, {"ko", 12}, {"nospeech", 13}, {"EN", 0}, {"en-US", 0}};
    for (const auto & c : languages) {
        EXPECT_EQ(resolve_lid_idx(hp, c.language), c.row) << (c.language != nullptr ? c.language : "(null)");
    }
    // Null parameters behave like the default switch and give the withitn row.
    EXPECT_EQ(resolve_textnorm_idx(hp, nullptr), 14);
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    // Only an explicit OFF picks the woitn row, 15; the default counts as on.
    const struct {
        int32_t itn;
        int32_t row;
    } itn[] = {{VOCRIT_SWITCH_DEFAULT, 14}, {VOCRIT_SWITCH_OFF, 15}, {VOCRIT_SWITCH_ON, 14}};
    for (const auto & c : itn) {
        p.itn = c.itn;
        EXPECT_EQ(resolve_textnorm_idx(hp, &p), c.row) << "itn " << c.itn;
    }
}

}  // namespace
}  // namespace vocrit::sensevoice
