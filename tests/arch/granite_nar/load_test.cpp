// Loading granite_nar files: what a valid file announces and derives, the keys with
// exceptions, and a rejection table of one mutated key or tensor per row.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "arch/granite_nar/fixture.h"
#include "arch/granite_nar/granite_nar.h"
#include "support/files.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace vocrit::granite_nar {
namespace {

using testing::GgufFixture;
using testing::LogCapture;
using testing::TempDir;
using testing::TinyGraniteNar;

// The cast is unchecked, so m() is meaningful only after a granite_nar file has loaded; the tests
// look at the status first.
struct Loaded : testing::LoadedModel {
    const GraniteNarModel * m() const { return static_cast<const GraniteNarModel *>(model); }
};

using testing::load_on_cpu;

// The expected numbers follow from the fixture's default sizes, so changing a default there means
// working them out again here.
TEST(GraniteNarLoad, ValidFileAnnouncesItsCapabilitiesAndLimits) {
    TinyGraniteNar t;
    Loaded l;
    load_on_cpu(t, l);
    ASSERT_EQ(l.status, VOCRIT_OK) << l.first_error();
    EXPECT_STREQ(vocrit_model_arch_string(l.model), "granite_speech_nar");
    EXPECT_STREQ(vocrit_model_variant_string(l.model), "granite-speech-nar");
    vocrit_capabilities caps;
    vocrit_capabilities_init(&caps);
    ASSERT_EQ(vocrit_model_get_capabilities(l.model, &caps), VOCRIT_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.max_timestamps, 0);
    EXPECT_FALSE(caps.translate);
    EXPECT_TRUE(vocrit_model_supports(l.model, 3));
    // 6 frames x 160 hop x ((512 - 256) / 2 windows) x 2000 / 16000.
    EXPECT_EQ(caps.max_audio_ms, int64_t{6} * 160 * (256 / 2) * 2000 / 16000);
    const GraniteNarModel * m = l.m();
    EXPECT_TRUE(m->has_token_ctx);
    EXPECT_EQ(m->max_ctx, 512);
    EXPECT_EQ(m->prompt_reserve, 0);
    EXPECT_EQ(m->output_reserve, 256);
    // One token covers 6 / 2 = 3 stacked frames, each of two 10 ms hops, which makes 60 ms.
    EXPECT_DOUBLE_EQ(m->ms_per_token, 6.0 / 2 * 2 * 160 * 1000 / 16000);
    // The product is 16: two layers, one key/value head of width 8 / 2 = 4, and both a key and a
    // value.
    EXPECT_EQ(m->kv_elems_per_token, 2 * 1 * 4 * 2);
    // The file's ids give way to the tokenizer's; the default list names the last block.
    EXPECT_EQ(m->hparams.eos_id, TinyGraniteNar::k_eot);
    EXPECT_EQ(m->hparams.bos_id, TinyGraniteNar::k_eot);
    EXPECT_EQ(m->hparams.enc_layer_indices, (std::vector<int32_t>{-1}));
    EXPECT_NE(m->weights.ctc_bpe_w, nullptr);
    ASSERT_EQ(m->weights.enc_blocks.size(), 2u);
    EXPECT_NE(m->weights.enc_blocks[1].bn_scale, nullptr);
}

// Each block writes its own file, so no edit carries over to the next case.
TEST(GraniteNarLoad, KeysWithExceptions) {
    {
        TinyGraniteNar t;
        // The fixture writes 0 for this key anyway, so the value alone would not show that the
        // fallback ran; the logged line does.
        t.keys.erase("stt.granite_nar.encoder.bpe_blank_id");
        Loaded l;
        load_on_cpu(t, l);
        ASSERT_EQ(l.status, VOCRIT_OK);
        EXPECT_EQ(l.m()->hparams.enc_bpe_blank_id, 0);
        EXPECT_TRUE(l.logged("granite_nar: required KV \"stt.granite_nar.encoder.bpe_blank_id\" missing or wrong type"));
    }
    {
        // No BPE head: width 0 and no tensors.
        TinyGraniteNar t;
        t.bpe_dim = 0;
        // Setting the field drops the head's tensors, but the width key still says 121 until this
        // call rewrites it to 0.
        t.refresh_keys();
        Loaded l;
        load_on_cpu(t, l);
        ASSERT_EQ(l.status, VOCRIT_OK) << l.first_error();
        EXPECT_EQ(l.m()->weights.ctc_bpe_w, nullptr);
    }
    {
        TinyGraniteNar t;
        // With two blocks, 1 names the first and -1 the last. Two entries also raise the layer
        // count key to 2 and add a second layer norm, which the size check below confirms.
        t.layer_indices = {1, -1};
        t.refresh_keys();
        Loaded l;
        load_on_cpu(t, l);
        ASSERT_EQ(l.status, VOCRIT_OK) << l.first_error();
        EXPECT_EQ(l.m()->weights.layer_norm_w.size(), 2u);
    }
}

TEST(GraniteNarLoad, MaximumAudio) {
    // Row one: 15 / 5 = 3 queries a window, (4096 - 256) / 3 = 1280 windows, and 15 * 160 * 1280 *
    // 2000 / 16000 = 384000 ms. A block of 4 at rate 5 gives no whole query, a context of 256
    // leaves nothing beyond the output reserve, and a block of 0 has no frames, so these expect 0.
    // A rate of 0 is expected to count as three queries, giving 384000 again.
    struct Case {
        int block, downsample, lt;
        int64_t want;
    } cases[] = {{15, 5, 4096, 384000}, {4, 5, 4096, 0}, {15, 0, 4096, int64_t{15} * 160 * (3840 / 3) * 2000 / 16000},
                 {15, 5, 256, 0},       {0, 5, 4096, 0}};
    for (const Case & c : cases) {
        GraniteNarHParams hp;
        hp.prj_block_size = c.block;
        hp.prj_downsample_rate = c.downsample;
        hp.dec_max_position_embeddings = c.lt;
        hp.hop_length = 160;
        hp.sample_rate = 16000;
        EXPECT_EQ(granite_nar_max_audio_ms(hp), c.want) << c.block << "/" << c.downsample << "/" << c.lt;
    }
    // Positive indices count blocks from one, so 4 is block 3, while 0 also maps to the first
    // block. Negative ones count back from the end: -1 of 16 is 15 and -16 is 0.
    EXPECT_EQ(layer_block(4, 16), 3);
    EXPECT_EQ(layer_block(0, 16), 0);
    EXPECT_EQ(layer_block(-1, 16), 15);
    EXPECT_EQ(layer_block(-16, 16), 0);
}

// Every row starts from a valid fixture and makes one edit, so the expected message points to a
// single check. Most edits touch only a key and leave the tensors at their default shapes. The
// last row depends on this: rate 2 divides the block of 6 and passes the divisibility check, but
// asks for 3 queries where the file stores 2.
TEST(GraniteNarLoad, RejectsWhatItCannotServe) {
    using Edit = std::function<void(TinyGraniteNar &)>;
    // The key and value are captured by copy because the edit runs long after this call's
    // parameters are gone.
    auto key_u32 = [](const std::string & k, uint32_t v) -> Edit { return [k, v](TinyGraniteNar & m) { m.u32(k, v); }; };
    const std::string e = "stt.granite_nar.encoder.", p = "stt.granite_nar.projector.", t = "stt.granite_nar.text.";
    // The numbers in the messages come from the fixture's sizes. For a BPE width of 300 the
    // highest head id is 299; blank 0 takes one slot, so the highest token is 298, beyond the 263
    // pieces.
    struct Case {
        const char * what;
        Edit mutate;
        std::string message;
        // No row overrides this default, so each rejection must report a load error.
        vocrit_status status = VOCRIT_ERR_GGUF_LOAD;
    } cases[] = {
        {"missing text width", [t](TinyGraniteNar & m) { m.keys.erase(t + "hidden"); },
         "granite_nar: required KV \"stt.granite_nar.text.hidden\" missing or wrong type"},
        {"layer list of another type",
         [e](TinyGraniteNar & m) {
             // The content would be a valid index; only the unsigned element type is wrong. This
             // shows that a mistyped list is rejected rather than treated as absent.
             m.put(e + "layer_indices", [e](GgufFixture & f) { f.u32s(e + "layer_indices", {1}); });
         },
         "granite_nar: encoder.layer_indices wrong type"},
        {"character list of another type",
         [](TinyGraniteNar & m) {
             // The fixture does not write this key and still loads, so leaving it out is allowed
             // while a wrong type is not.
             m.put("stt.granite_nar.ctc_chars", [](GgufFixture & f) { f.i32s("stt.granite_nar.ctc_chars", {1}); });
         },
         "granite_nar: ctc_chars wrong type"},
        {"layer count", key_u32(p + "num_encoder_layers", 2),
         "granite_nar: prj_num_encoder_layers (2) != len(enc_layer_indices) (1)"},
        {"projector output width", key_u32(p + "llm_dim", 16), "granite_nar: dec_hidden (8) != prj_llm_dim (16)"},
        {"vocabulary", key_u32(t + "vocab_size", 300), "granite_nar: tokenizer vocab (263) != dec_vocab_size (300)"},
        {"no end-of-text id", [](TinyGraniteNar & m) { m.keys.erase("tokenizer.ggml.eos_token_id"); },
         "granite_nar: tokenizer has no eos_token_id"},
        {"zero downsampling", key_u32(p + "downsample_rate", 0),
         "granite_nar: projector.downsample_rate must be positive, got 0"},
        {"window not a multiple of the downsampling", key_u32(p + "block_size", 7),
         "granite_nar: projector block_size (7) is not a multiple of downsample_rate (3)"},
        {"zero heads", key_u32(e + "n_heads", 0), "granite_nar: encoder.n_heads must be positive, got 0"},
        {"encoder_dim against the encoder width", key_u32(p + "encoder_dim", 16),
         "granite_nar: projector encoder_dim (16) != encoder hidden (8)"},
        {"layer index beyond the blocks",
         [e](TinyGraniteNar & m) {
             // With two blocks the accepted range is [-2, 2], so 3 is the first value past it.
             m.put(e + "layer_indices", [e](GgufFixture & f) { f.i32s(e + "layer_indices", {3}); });
         },
         "granite_nar: encoder.layer_indices entry 3 outside [-2, 2]"},
        {"even kernel", key_u32(e + "conv_kernel_size", 4), "granite_nar: conv_kernel_size (4) must be odd"},
        {"block length beyond the position table", key_u32(e + "context_size", 6),
         "granite_nar: context_size (6) > max_pos_emb + 1 (5)"},
        {"input width", key_u32(e + "input_dim", 12), "granite_nar: encoder input_dim (12) != 2 * num_mels (8)"},
        {"projector heads", key_u32(p + "n_heads", 3), "granite_nar: prj_hidden (8) % n_heads (3) != 0"},
        {"text heads", key_u32(t + "head_dim", 3), "granite_nar: text n_heads * head_dim (2 * 3) != hidden (8)"},
        {"kv heads", key_u32(t + "n_kv_heads", 3), "granite_nar: text n_heads (2) not a multiple of n_kv_heads (3)"},
        {"pool window", key_u32(e + "bpe_pool_window", 0),
         "granite_nar: encoder.bpe_pool_window must be positive with a BPE head, got 0"},
        {"BPE blank outside its head", key_u32(e + "bpe_blank_id", 121),
         "granite_nar: encoder.bpe_blank_id 121 outside the BPE width [0, 121)"},
        {"BPE ids beyond the vocabulary", key_u32(e + "bpe_output_dim", 300),
         "granite_nar: the BPE head can emit id 298, outside the vocabulary (263)"},
        {"BPE head missing", [](TinyGraniteNar & m) { m.omit_tensor("enc.ctc_bpe.weight"); }, "enc.ctc_bpe.weight"},
        {"query table shape", key_u32(p + "downsample_rate", 2), "prj.query"},
    };
    testing::expect_rejections<TinyGraniteNar>(cases, testing::ErrorLine::any);
}

}  // namespace
}  // namespace vocrit::granite_nar
