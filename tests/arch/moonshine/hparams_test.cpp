// The moonshine hyper-parameters and catalogue: length rules, derived widths, and the files
// the loader refuses with their messages.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "arch/moonshine/fixture.h"
#include "arch/moonshine/hparams.h"
#include "arch/moonshine/moonshine.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace vocrit::moonshine {
namespace {

using testing::GgufFixture;
using testing::LogCapture;
using testing::TempDir;
using testing::TinyMoonshine;

// Sets only the kernel sizes and strides and leaves every other field at its default. Both vectors
// arrive by value, so the const case table keeps its own copies.
MoonshineHParams stem(std::vector<int> k, std::vector<int> s) {
    MoonshineHParams hp;
    hp.conv_kernel_sizes = std::move(k);
    hp.conv_strides = std::move(s);
    return hp;
}

// Every convolution runs without padding: n values become (n - kernel) / stride + 1, rounded down,
// or none when n is below the kernel. For 16000 samples that is 15873 / 64 + 1 = 249, then 242 / 3
// + 1 = 81, then 78 / 2 + 1 = 40. A negative count, a short list or a zero stride must give length
// 0, not a crash.
TEST(MoonshineHParams, EncoderLengthFollowsTheThreeConvolutions) {
    const struct {
        std::vector<int> k, s;
        int n;
        int t_enc;
    } cases[] = {
        {{127, 7, 3}, {64, 3, 2}, 16000, 40},  // 249 → 81 → 40
        {{8, 3, 3}, {4, 2, 2}, 64, 3},         // 15 → 7 → 3
        {{8, 3, 3}, {4, 2, 2}, 36, 1},         // 8 → 3 → 1
        {{8, 3, 3}, {4, 2, 2}, 7, 0},          // shorter than the first kernel
        {{8, 3, 3}, {4, 2, 2}, 8, 0},          // 1 frame: shorter than the second kernel
        {{8, 3, 3}, {4, 2, 2}, 28, 0},         // 6 → 2: shorter than the third kernel
        {{8, 3, 3}, {4, 2, 2}, 0, 0},
        {{8, 3, 3}, {4, 2, 2}, -5, 0},
        {{8, 3}, {4, 2}, 1000, 0},             // fewer than three entries
        {{8, 3, 3}, {4, 0, 2}, 1000, 0},       // a stride of 0 never divides
    };
    for (const auto & c : cases) {
        EXPECT_EQ(encoder_t_enc(stem(c.k, c.s), c.n), c.t_enc) << "n=" << c.n;
    }
}

// The rotated width is the head width times the factor, cut to a whole number and then down to an
// even one, since rotary embedding turns values in pairs. The checks share one hp, so each
// assignment stays in force for the lines below it.
TEST(MoonshineHParams, DerivedWidthsAndAudioLimit) {
    MoonshineHParams hp;
    hp.partial_rotary_factor = 0.9f;
    EXPECT_EQ(hp.n_rot(36), 32);  // 32.4 truncated
    EXPECT_EQ(hp.n_rot(8), 6);    // 7.2 → 7 → 6
    hp.partial_rotary_factor = 1.0f;
    EXPECT_EQ(hp.n_rot(8), 8);
    // The multiple still has its default here, which leaves the head width unpadded.
    EXPECT_EQ(hp.padded_head_dim(36), 36);
    hp.pad_head_dim_to_multiple_of = 8;
    // 36 rounds up to the next multiple of 8, while 40 is one already and must not grow to 48.
    EXPECT_EQ(hp.padded_head_dim(36), 40);
    EXPECT_EQ(hp.padded_head_dim(40), 40);
    hp.max_position_embeddings = 194;
    // Each position stands for 250 ms of audio: 194 * 250 = 48500.
    EXPECT_EQ(moonshine_max_audio_ms(hp), 48500);
    hp.max_position_embeddings = 0;
    EXPECT_EQ(moonshine_max_audio_ms(hp), 0);
}

// Writes the model and loads it back on the CPU. A caller that passes out takes over the model and
// must free it; without out it is released here and only the status remains. The status is
// returned unasserted, so the helper serves both files that must load and files that must be
// refused.
vocrit_status load(const TinyMoonshine & m, const std::string & path, vocrit_model ** out = nullptr) {
    m.write(path);
    vocrit_model_load_params lp;
    vocrit_model_load_params_init(&lp);
    lp.backend = VOCRIT_BACKEND_CPU;
    vocrit_model * model = nullptr;
    const vocrit_status st = vocrit_model_load_file(path.c_str(), &lp, &model);
    if (out != nullptr) {
        *out = model;
    } else {
        vocrit_model_free(model);
    }
    return st;
}

TEST(MoonshineLoad, TinyModelLoadsWithTheFamilyCapabilities) {
    TempDir dir;
    TinyMoonshine m;
    // With 250 ms per position, this makes the expected audio limit below 48500 ms.
    m.max_pos = 194;
    vocrit_model * model = nullptr;
    ASSERT_EQ(load(m, dir.file("m.gguf"), &model), VOCRIT_OK);
    vocrit_capabilities caps;
    caps.struct_size = sizeof(caps);
    ASSERT_EQ(vocrit_model_get_capabilities(model, &caps), VOCRIT_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.max_audio_ms, 48500);
    EXPECT_FALSE(caps.translate);
    EXPECT_FALSE(caps.streaming);
    // The cast is unchecked: it holds only because the file just loaded is a moonshine one.
    const auto * mm = static_cast<const MoonshineModel *>(model);
    EXPECT_EQ(mm->variant, "moonshine");
    EXPECT_NE(mm->features & 8u, 0u);
    EXPECT_EQ(mm->hparams.enc_n_kv_heads, m.n_heads);  // absent key → head count
    vocrit_model_free(model);
}

// Each case makes one edit to a model that otherwise loads, so the refusal can be pinned on that
// edit. Some sit just past a limit: eight pieces give ids 0 to 7, so eos 8 is the first bad id,
// and padding 257 is one above 256. A message may be just a part of the logged line.
TEST(MoonshineLoad, RefusedFilesGiveStatusFourWithTheirMessage) {
    const struct {
        const char * name;
        std::function<void(TinyMoonshine &)> edit;
        const char * message;
    } cases[] = {
        {"kv heads as i32",
         [](TinyMoonshine & m) {
             // 2 is also the tiny model's head count, so only the signed type can cause the
             // refusal.
             m.extra_keys = [](GgufFixture & f) { f.i32("stt.moonshine.encoder.n_kv_heads", 2); };
         },
         "moonshine: KV stt.moonshine.encoder.n_kv_heads has wrong type"},
        {"stem channels", [](TinyMoonshine & m) { m.channels = {16, 32, 32}; },
         "moonshine: conv stem channels [16, 32, 32] disagree with enc_d_model=16"},
        {"stride 0", [](TinyMoonshine & m) { m.strides = {4, 0, 2}; }, "needs channels, kernel size and stride"},
        {"kernel 0", [](TinyMoonshine & m) { m.kernels = {0, 3, 3}; }, "needs channels, kernel size and stride"},
        {"two stem entries", [](TinyMoonshine & m) { m.strides = {4, 2}; },
         "moonshine: conv stem expected 3 entries each (channels=3, kernel_sizes=3, strides=2)"},
        {"eos past vocabulary", [](TinyMoonshine & m) { m.eos = 8; }, "must be below vocab_size (8)"},
        {"start past vocabulary", [](TinyMoonshine & m) { m.start = 9; }, "must be below vocab_size (8)"},
        {"untied head",
         [](TinyMoonshine & m) {
             m.extra_keys = [](GgufFixture & f) { f.boolean("stt.moonshine.decoder.tie_word_embeddings", false); };
         },
         "tie_word_embeddings=false is not supported"},
        {"rotary factor 0", [](TinyMoonshine & m) { m.partial_rotary = 0.0f; }, "invalid partial_rotary_factor=0"},
        {"head padding multiple too wide", [](TinyMoonshine & m) { m.pad_head_multiple = 257; },
         "moonshine: stt.moonshine.pad_head_dim_to_multiple_of (257) is above 256"},
        {"mel front-end",
         [](TinyMoonshine & m) { m.extra_keys = [](GgufFixture & f) { f.str("stt.frontend.type", "mel"); }; },
         "unsupported frontend type \"mel\""},
        {"channels as f32 array",
         [](TinyMoonshine & m) {
             // These numbers equal the default channels, which leaves the element type as the only
             // difference.
             m.extra_keys = [](GgufFixture & f) { f.f32s("stt.moonshine.conv_stem.channels", {16, 24, 16}); };
         },
         "KV stt.moonshine.conv_stem.channels array element type is not u32/i32"},
        {"missing tensor", [](TinyMoonshine & m) { m.omitted_tensors = {"dec.blocks.0.cross_attn.v.weight"}; },
         "dec.blocks.0.cross_attn.v.weight"},
        {"too many layers", [](TinyMoonshine & m) { m.dec_layers = 65; }, "exceed the graphs' room"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // A fresh model per case keeps one edit from reaching the next.
        TinyMoonshine m;
        c.edit(m);
        LogCapture log;
        EXPECT_EQ(load(m, dir.file("m.gguf")), VOCRIT_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.contains(c.message, VOCRIT_LOG_ERROR)) << (log.errors().empty() ? "" : log.errors()[0]);
    }
}

// The refused {16, 32, 32} differs from these channels only in its last width, which has to agree
// with the encoder width of 16; the middle one may be wider.
TEST(MoonshineLoad, StemWithWiderMiddleAndI32ArraysLoads) {
    TempDir dir;
    TinyMoonshine m;
    m.channels = {16, 32, 16};
    // Same strides as the default, stored signed: arrays may be u32 or i32, unlike the scalar head
    // count, which is refused as i32.
    m.extra_keys = [](GgufFixture & f) { f.i32s("stt.moonshine.conv_stem.strides", {4, 2, 2}); };
    EXPECT_EQ(load(m, dir.file("m.gguf")), VOCRIT_OK);
}

}  // namespace
}  // namespace vocrit::moonshine
