// Loading medasr files: one mutated key or tensor per row of the rejection table, the folded
// batch normalisation, the transposed filterbank, and loads running at once.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "arch/medasr/fixture.h"
#include "arch/medasr/medasr.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace vocrit::medasr {
namespace {

using testing::GgufFixture;
using testing::LogCapture;
using testing::TempDir;
using testing::TinyMedAsr;

// Only the backend is fixed to the CPU here; the other load parameters keep what
// vocrit_model_load_params_init gave them. On success the caller owns *model and has to pass it to
// vocrit_model_free.
vocrit_status load_file(const std::string & path, vocrit_model ** model) {
    vocrit_model_load_params lp;
    vocrit_model_load_params_init(&lp);
    lp.backend = VOCRIT_BACKEND_CPU;
    return vocrit_model_load_file(path.c_str(), &lp, model);
}

// One load attempt together with its outcome. The log capture is a member, so it is already
// running when the constructor body loads the file and it keeps the messages for the test to
// search. The status starts as an error, so a load that never reported could not pass for
// VOCRIT_OK.
struct Loaded {
    vocrit_status status = VOCRIT_ERR_INVALID_ARG;
    vocrit_model * model = nullptr;
    LogCapture log;

    // The folder belongs to the constructor alone, so tests look at the model after the TempDir
    // has been destroyed. Nothing in them may count on the file still being there.
    explicit Loaded(TinyMedAsr & m) {
        TempDir dir;
        status = load_file(m.write(dir.file("m.gguf")), &model);
    }
    // Runs for rejected files too, where model is still null.
    ~Loaded() { vocrit_model_free(model); }
    // The cast is unchecked and the pointer is null after a failed load, so a test must assert on
    // status before it calls this.
    const MedAsrModel & medasr() const { return *static_cast<const MedAsrModel *>(model); }
};

// Gives a mutation that sets one integer key after the standard ones, which lets it override them.
// It assigns m.keys, so a second mutation would replace the first, and a row that changes two keys
// needs its own lambda. The key is captured as a bare pointer and must outlive the fixture, as a
// string literal does.
std::function<void(TinyMedAsr &)> key_u32(const char * key, uint32_t v) {
    return [=](TinyMedAsr & m) { m.keys = [=](GgufFixture & f) { f.u32(key, v); }; };
}

std::function<void(TinyMedAsr &)> key_f32(const char * key, float v) {
    return [=](TinyMedAsr & m) { m.keys = [=](GgufFixture & f) { f.f32(key, v); }; };
}

// The message is looked up with contains, so a row may give just the telling part of a long log
// line.
struct Rejection {
    const char * what;
    std::function<void(TinyMedAsr &)> mutate;
    vocrit_status status;
    const char * message;
};

// Each row starts from a fresh valid fixture and spoils one thing, so the logged message can be
// tied to that change. A rejected load must give the expected status, leave the model pointer null
// and log the reason.
TEST(MedAsrLoad, RejectionTable) {
    // The numbers follow from the toy sizes. Hidden 16 leaves a remainder of 1 with 3 heads, and
    // 16 heads divide it but leave heads of size 1, which is odd. Ten pieces have ids 0 to 9, so
    // blank 10 is the first one outside. A window of 600 does not fit an FFT of 512, and a lower
    // edge of 8000 Hz lies above the upper edge of 7500 Hz.
    const std::vector<Rejection> rows = {
        {"no heads", key_u32("stt.medasr.encoder.n_heads", 0), VOCRIT_ERR_GGUF_LOAD,
         "medasr: invariant hidden % n_heads != 0 (hidden=16, n_heads=0)"},
        {"heads not dividing", key_u32("stt.medasr.encoder.n_heads", 3), VOCRIT_ERR_GGUF_LOAD,
         "medasr: invariant hidden % n_heads != 0 (hidden=16, n_heads=3)"},
        {"stride 3", key_u32("stt.medasr.encoder.sub_stride", 3), VOCRIT_ERR_GGUF_LOAD,
         "medasr: unsupported subsampling shape (n_layers=2, stride=3) — only 2 stride-2 convs implemented"},
        {"three convolutions", key_u32("stt.medasr.encoder.sub_n_layers", 3), VOCRIT_ERR_GGUF_LOAD,
         "medasr: unsupported subsampling shape (n_layers=3, stride=2)"},
        {"yarn", [](TinyMedAsr & m) { m.keys = [](GgufFixture & f) { f.str("stt.medasr.encoder.rope_type", "yarn"); }; },
         VOCRIT_ERR_GGUF_LOAD, "medasr: unsupported rope_type=yarn (expected default)"},
        {"missing key", [](TinyMedAsr & m) { m.edits.omit_key("stt.frontend.mel_norm"); }, VOCRIT_ERR_GGUF_LOAD,
         "medasr: required KV \"stt.frontend.mel_norm\" missing or wrong type"},
        {"count beyond int32", key_u32("stt.medasr.encoder.intermediate", 0xFFFFFFFFu), VOCRIT_ERR_GGUF_LOAD,
         "medasr: stt.medasr.encoder.intermediate = 4294967295 is out of range"},
        {"Mel bins differ", key_u32("stt.medasr.encoder.num_mel_bins", 12), VOCRIT_ERR_GGUF_LOAD,
         "medasr: encoder.num_mel_bins (12) != frontend.num_mels (16)"},
        {"odd head size", key_u32("stt.medasr.encoder.n_heads", 16), VOCRIT_ERR_GGUF_LOAD,
         "medasr: head size 1 (hidden=16, n_heads=16) must be even for the rotary embedding"},
        {"no depthwise kernel", key_u32("stt.medasr.encoder.conv_kernel", 0), VOCRIT_ERR_GGUF_LOAD,
         "conv_kernel (0) and sub_kernel (3) must be at least 1"},
        {"no subsampling kernel", key_u32("stt.medasr.encoder.sub_kernel", 0), VOCRIT_ERR_GGUF_LOAD,
         "sub_kernel (0) must be at least 1"},
        {"empty vocabulary", key_u32("stt.medasr.ctc.vocab_size", 0), VOCRIT_ERR_GGUF_LOAD,
         "medasr: ctc blank_id 0 outside the vocabulary of 0"},
        {"blank outside the vocabulary", key_u32("stt.medasr.ctc.blank_id", 10), VOCRIT_ERR_GGUF_LOAD,
         "medasr: ctc blank_id 10 outside the vocabulary of 10"},
        {"window longer than the FFT", key_u32("stt.frontend.win_length", 600), VOCRIT_ERR_GGUF_LOAD,
         "medasr: unusable front-end geometry (num_mels=16, n_fft=512, win_length=600, hop_length=160, mel band "
         "125-7500 Hz)"},
        {"no hop", key_u32("stt.frontend.hop_length", 0), VOCRIT_ERR_GGUF_LOAD,
         "medasr: unusable front-end geometry (num_mels=16, n_fft=512, win_length=400, hop_length=0"},
        {"empty band", key_f32("stt.frontend.mel_lower_hz", 8000.0f), VOCRIT_ERR_GGUF_LOAD, "mel band 8000-7500 Hz"},
        {"more Mel bands than the front-end frames", [](TinyMedAsr & m) {
             m.keys = [](GgufFixture & f) {
                 // Both counts are raised together, as otherwise the check that compares them
                 // would reject the file first. The fixture's own num_mels stays at 16, so the
                 // stored filterbank no longer fits the keys.
                 f.u32("stt.frontend.num_mels", 4096);
                 f.u32("stt.medasr.encoder.num_mel_bins", 4096);
             };
         },
         VOCRIT_ERR_GGUF_LOAD, "frontend.mel_filterbank"},
        {"missing tensor", [](TinyMedAsr & m) { m.edits.omit_tensor("enc.blocks.1.conv_bn.running_mean"); },
         VOCRIT_ERR_GGUF_LOAD, "enc.blocks.1.conv_bn.running_mean"},
        {"filterbank in the front-end's layout",
         [](TinyMedAsr & m) { m.edits.set_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {257, 16}, {}); },
         VOCRIT_ERR_GGUF_LOAD, "frontend.mel_filterbank"},
        {"negative variance",
         [](TinyMedAsr & m) {
             // One bad entry among 16 good ones shows that every channel is looked at and that the
             // message gives the right index, 5.
             std::vector<float> var(16, 1.0f);
             var[5] = -0.5f;
             m.edits.set_values("enc.blocks.0.conv_bn.running_var", var);
         },
         VOCRIT_ERR_GGUF_LOAD, "medasr fuse_batch_norm: enc.blocks.0.conv_bn.running_var[5] = -0.500000 is not a variance"},
        {"no layers", [](TinyMedAsr & m) { m.n_layers = 0; }, VOCRIT_ERR_GGUF_LOAD,
         "medasr: stt.medasr.encoder.n_layers (0) and hidden (16) must be at least 1"},
    };
    for (const Rejection & row : rows) {
        SCOPED_TRACE(row.what);
        TinyMedAsr m;
        row.mutate(m);
        Loaded l(m);
        EXPECT_EQ(l.status, row.status);
        EXPECT_EQ(l.model, nullptr);
        // When the text is not found, the first logged error is printed instead; the empty check
        // keeps the index valid if nothing was logged.
        EXPECT_TRUE(l.log.contains(row.message)) << (l.log.errors().empty() ? "" : l.log.errors()[0]);
    }
}

// One encoder frame lasts 40 ms: a hop of 160 samples at 16 kHz is 10 ms, and two stride-2
// convolutions multiply that by 4. The audio limit is this length times max_pos_emb.
TEST(MedAsrLoad, ValidFileAnnouncesItsLimits) {
    TinyMedAsr m;
    Loaded l(m);
    ASSERT_EQ(l.status, VOCRIT_OK);
    EXPECT_STREQ(vocrit_model_variant_string(l.model), "medasr");
    vocrit_capabilities caps;
    vocrit_capabilities_init(&caps);
    ASSERT_EQ(vocrit_model_get_capabilities(l.model, &caps), VOCRIT_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.max_audio_ms, 60000);  // 40 ms per frame, 1500 positions
    EXPECT_EQ(caps.max_timestamps, 4);
    EXPECT_FALSE(caps.lang_detect);
    EXPECT_FALSE(caps.streaming);
    EXPECT_TRUE(vocrit_model_roles(l.model) & VOCRIT_ROLE_RECOGNITION);
    // This is a copy, so the edits below change the formula's input and not the loaded model. 1000
    // positions of 40 ms give 40000 ms, and a hop of 0 gives a limit of 0.
    MedAsrHParams hp = l.medasr().hparams;
    EXPECT_EQ(medasr_ms_per_encoder_frame(hp), 40);
    hp.max_pos_emb = 1000;
    EXPECT_EQ(medasr_max_audio_ms(hp), 40000);
    hp.hop_length = 0;
    EXPECT_EQ(medasr_max_audio_ms(hp), 0);
}

TEST(MedAsrLoad, BatchNormIsFoldedAtLoad) {
    TinyMedAsr m;
    m.edits.set_values("enc.blocks.1.conv_bn.weight", std::vector<float>(16, 2.0f));
    m.edits.set_values("enc.blocks.1.conv_bn.bias", std::vector<float>(16, 1.0f));
    m.edits.set_values("enc.blocks.1.conv_bn.running_mean", std::vector<float>(16, 0.5f));
    // The epsilon of 1e-5 is taken off beforehand, so the sum under the root comes to 3.
    m.edits.set_values("enc.blocks.1.conv_bn.running_var", std::vector<float>(16, 3.0f - 1e-5f));
    Loaded l(m);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const MedAsrWeights & w = l.medasr().weights;
    ASSERT_EQ(w.bn_scale.size(), 2u);
    for (int c = 0; c < 16; ++c) {
        EXPECT_NEAR(w.bn_scale[1][static_cast<size_t>(c)], 1.1547005f, 1e-5f);
        EXPECT_NEAR(w.bn_shift[1][static_cast<size_t>(c)], 0.4226497f, 1e-5f);
    }
}

// The file keeps 16 Mel values for each of the 257 bins (512 / 2 + 1), while the front end keeps
// 257 bins for each Mel band. For band 2 and bin 3 the value moves from index 3 * 16 + 2 = 50 to 2
// * 257 + 3 = 517. It is only moved, so the comparison is exact.
TEST(MedAsrLoad, FilterbankIsTransposedIntoTheFrontEnd) {
    TinyMedAsr m;
    const std::vector<float> fb = m.values("frontend.mel_filterbank");  // 257 rows of 16
    Loaded l(m);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const MelFrontend & fe = *l.medasr().frontend;
    ASSERT_EQ(fe.filterbank.size(), fb.size());
    for (size_t mel = 0; mel < 16; ++mel)
        for (size_t k = 0; k < 257; ++k) ASSERT_EQ(fe.filterbank[mel * 257 + k], fb[k * 16 + mel]) << mel << " " << k;
    EXPECT_EQ(fe.config.pad_mode, "none");
    EXPECT_EQ(fe.config.window_values, m.values("frontend.window"));
}

TEST(MedAsrLoad, LoadsRunAtOnce) {
    TempDir dir;
    std::vector<std::string> paths;
    for (int k = 0; k < 4; ++k) {
        TinyMedAsr m;
        m.n_layers = 1 + k;  // different block counts: a shared batch-norm list would mix them up
        m.seed = static_cast<uint32_t>(k + 1);
        paths.push_back(m.write(dir.file("m" + std::to_string(k) + ".gguf")));
    }
    // Both lists get their full size before a thread starts and are not resized later, so each
    // thread writes its own element without a lock.
    std::vector<vocrit_status> status(paths.size(), VOCRIT_ERR_INVALID_ARG);
    std::vector<vocrit_model *> models(paths.size(), nullptr);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        for (size_t k = 0; k < paths.size(); ++k) {
            // The index is captured by value because the loop goes on changing k while the thread
            // runs.
            threads.emplace_back([&, k] { status[k] = load_file(paths[k], &models[k]); });
        }
        // All threads must have finished before their results are read or the vectors they refer
        // to go away.
        for (auto & t : threads) t.join();
        for (size_t k = 0; k < paths.size(); ++k) {
            EXPECT_EQ(status[k], VOCRIT_OK);
            ASSERT_NE(models[k], nullptr);
            EXPECT_EQ(static_cast<MedAsrModel *>(models[k])->weights.bn_scale.size(), k + 1);
            vocrit_model_free(models[k]);
            // Without the reset, a load that failed in the next round would leave a freed pointer
            // that passes the null check.
            models[k] = nullptr;
        }
    }
}

}  // namespace
}  // namespace vocrit::medasr
