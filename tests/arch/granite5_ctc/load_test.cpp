// Loading granite5_ctc files: what a valid file announces, and a rejection table of one
// mutated key or tensor per row with its status and message.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "arch/granite5_ctc/fixture.h"
#include "arch/granite5_ctc/granite5_ctc.h"
#include "support/files.h"
#include "support/loaded_model.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace vocrit::granite5_ctc {
namespace {

using testing::GgufFixture;
using testing::LogCapture;
using testing::TempDir;
using testing::TinyGranite5Ctc;

using Loaded = testing::LoadedModel;

using testing::load_on_cpu;

// The list goes in as {2, 0} and is expected back as {0, 2}, so hparams must hold the subsampling
// layers in ascending order whatever order the file uses. Code that reads hparams.subsample_layers
// may rely on that order.
TEST(Granite5CtcLoad, ValidFileAnnouncesItsCapabilities) {
    TinyGranite5Ctc m;
    m.subsample = {2, 0};
    // Field edits reach the test through refresh_keys, so it has to run after the last field
    // change and before load_on_cpu.
    m.refresh_keys();
    Loaded l;
    load_on_cpu(m, l);
    ASSERT_EQ(l.status, VOCRIT_OK) << l.first_error();
    EXPECT_STREQ(vocrit_model_arch_string(l.model), "granite_speech5_ctc");
    EXPECT_STREQ(vocrit_model_variant_string(l.model), "granite-speech-5.0-470m-turboctc");
    vocrit_capabilities caps;
    vocrit_capabilities_init(&caps);
    ASSERT_EQ(vocrit_model_get_capabilities(l.model, &caps), VOCRIT_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.max_timestamps, 0);
    EXPECT_FALSE(caps.translate);
    EXPECT_TRUE(vocrit_model_supports(l.model, 3));
    const auto * gm = static_cast<const Granite5CtcModel *>(l.model);
    EXPECT_EQ(gm->hparams.subsample_layers, (std::vector<int32_t>{0, 2}));
    EXPECT_FALSE(gm->has_token_ctx);
    // This is an ASSERT because the loop below would pass without checking anything if the block
    // list were empty.
    ASSERT_EQ(gm->weights.blocks.size(), 3u);
    // Blocks 0 and 2 subsample and block 1 does not, yet the batch-norm scale and shift must be
    // present in all three.
    for (const auto & b : gm->weights.blocks) {
        EXPECT_NE(b.bn_scale, nullptr);
        EXPECT_NE(b.bn_shift, nullptr);
    }
    EXPECT_NE(gm->weights.mel_filterbank, nullptr);
    EXPECT_NE(gm->weights.window, nullptr);
}

// These rows sit on the accepting side of limits that the rejection table probes from the other
// side. A self_cond equal to the 3 blocks loads and 4 is refused; a block length of max_pos + 1 =
// 5 loads and 6 is refused.
TEST(Granite5CtcLoad, BoundaryValuesLoad) {
    struct Case {
        const char * name;
        // An edit only sets fixture fields. The loop calls refresh_keys once afterwards, so a row
        // here does not need to.
        std::function<void(TinyGranite5Ctc &)> edit;
    } cases[] = {
        {"no self-conditioning", [](TinyGranite5Ctc & m) { m.self_cond = 0; }},
        {"self-conditioning after the last block", [](TinyGranite5Ctc & m) { m.self_cond = m.layers; }},
        {"no subsampling", [](TinyGranite5Ctc & m) { m.subsample.clear(); }},
        {"deltas off", [](TinyGranite5Ctc & m) { m.deltas = false; }},
        {"block length at max_pos_emb + 1", [](TinyGranite5Ctc & m) { m.S = m.max_pos + 1; }},
        {"duplicate subsample entries", [](TinyGranite5Ctc & m) { m.subsample = {1, 1}; }},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each row keeps one edit from leaking into the next.
        TinyGranite5Ctc m;
        c.edit(m);
        m.refresh_keys();
        Loaded l;
        load_on_cpu(m, l);
        // EXPECT lets the remaining rows run after a failure, and SCOPED_TRACE names the row that
        // failed.
        EXPECT_EQ(l.status, VOCRIT_OK) << l.first_error();
    }
}

// Each row breaks one thing in an otherwise default model, so the expected message also shows
// which check fired. A new row should leave everything else valid, or an earlier check may answer
// first.
TEST(Granite5CtcLoad, RejectsWhatItCannotServe) {
    using Edit = std::function<void(TinyGranite5Ctc &)>;
    // k and v are captured by value because the returned Edit runs long after this call has ended.
    // The key is written directly, leaving the fixture's fields and the other keys as they were.
    auto key_u32 = [](const std::string & k, uint32_t v) -> Edit { return [k, v](TinyGranite5Ctc & m) { m.u32(k, v); }; };
    auto key_str = [](const std::string & k, const std::string & v) -> Edit {
        return [k, v](TinyGranite5Ctc & m) { m.str(k, v); };
    };
    // The rows capture this prefix by copy, so their edits do not depend on the local variable.
    const std::string e = "stt.granite5_ctc.encoder.";
    struct Case {
        const char * what;
        // Unlike the edits in the boundary table, a row that changes a field must call
        // refresh_keys itself. Rows that write, replace or erase a key directly do not call it.
        Edit mutate;
        vocrit_status status;
        // The text may be a fragment of the logged line: the delta window row stops at "(only 3;"
        // and the tensor rows give just the tensor's name.
        std::string message;
    } cases[] = {
        {"missing hidden", [e](TinyGranite5Ctc & m) { m.keys.erase(e + "hidden"); }, VOCRIT_ERR_GGUF_LOAD,
         "granite5_ctc: required KV \"stt.granite5_ctc.encoder.hidden\" missing or wrong type"},
        {"subsample entries not INT32",
         [e](TinyGranite5Ctc & m) {
             // The key stays present and its single entry, 1, lies inside [0, 3), so the unsigned
             // element type is the only thing left to reject.
             m.put(e + "subsample_layers", [e](GgufFixture & f) { f.u32s(e + "subsample_layers", {1}); });
         },
         VOCRIT_ERR_GGUF_LOAD, "granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type"},
        {"subsample entry == n_layers", [](TinyGranite5Ctc & m) { m.subsample = {1, 3}; m.refresh_keys(); }, VOCRIT_ERR_GGUF_LOAD,
         "granite5_ctc: subsample_layers entry 3 out of range [0, 3)"},
        {"negative subsample entry", [](TinyGranite5Ctc & m) { m.subsample = {1, -1}; m.refresh_keys(); }, VOCRIT_ERR_GGUF_LOAD,
         "granite5_ctc: subsample_layers entry -1 out of range [0, 3)"},
        {"normalize", key_str("stt.frontend.normalize", "per_feature"), VOCRIT_ERR_GGUF_LOAD,
         "granite5_ctc: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
        {"window", key_str("stt.frontend.window", "hann_symmetric"), VOCRIT_ERR_GGUF_LOAD,
         "granite5_ctc: unsupported frontend window \"hann_symmetric\" (only \"hann_periodic\")"},
        {"mel_norm", key_str("stt.frontend.mel_norm", "slaney"), VOCRIT_ERR_GGUF_LOAD,
         "granite5_ctc: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
        {"stack factor", key_u32("stt.frontend.stack_factor", 3), VOCRIT_ERR_GGUF_LOAD,
         "granite5_ctc: unsupported frontend stack_factor 3 (only 2)"},
        {"delta window", key_u32("stt.frontend.delta_win_length", 5), VOCRIT_ERR_GGUF_LOAD,
         "granite5_ctc: unsupported frontend delta_win_length 5 (only 3;"},
        {"input width", key_u32(e + "input_dim", 16), VOCRIT_ERR_GGUF_LOAD,
         "granite5_ctc: frontend produces 32 features (8 mel x 2 delta x 2 stack) but encoder.input_dim is 16"},
        {"even kernel", key_u32(e + "conv_kernel_size", 4), VOCRIT_ERR_GGUF_LOAD,
         "granite5_ctc: conv_kernel_size 4 is even; SAME padding requires an odd kernel"},
        {"zero block length", key_u32(e + "context_size", 0), VOCRIT_ERR_GGUF_LOAD,
         "granite5_ctc: context_size must be positive, got 0"},
        {"self-conditioning beyond the blocks", key_u32(e + "self_cond_layer", 4), VOCRIT_ERR_GGUF_LOAD,
         "granite5_ctc: self_cond_layer 4 out of range [0, 3]"},
        {"deltas stored as an integer", key_u32("stt.frontend.deltas", 1), VOCRIT_ERR_GGUF_LOAD,
         "granite5_ctc: optional KV \"stt.frontend.deltas\" has wrong type"},
        {"zero hop", key_u32("stt.frontend.hop_length", 0), VOCRIT_ERR_GGUF_LOAD,
         "granite5_ctc: frontend.hop_length must be positive, got 0"},
        {"zero heads", key_u32(e + "n_heads", 0), VOCRIT_ERR_GGUF_LOAD,
         "granite5_ctc: encoder.n_heads must be positive, got 0"},
        {"negative kernel (u32 above 2^31)", key_u32(e + "conv_kernel_size", 0xFFFFFFFDu), VOCRIT_ERR_GGUF_LOAD,
         "granite5_ctc: encoder.conv_kernel_size must be positive, got -3"},
        {"block length beyond the position table", key_u32(e + "context_size", 6), VOCRIT_ERR_GGUF_LOAD,
         "granite5_ctc: context_size (6) > max_pos_emb + 1 (5)"},
        {"blank outside the CTC width", key_u32("stt.granite5_ctc.blank_id", 264), VOCRIT_ERR_GGUF_LOAD,
         "granite5_ctc: blank_id 264 outside the CTC width [0, 264)"},
        {"no front-end window", [](TinyGranite5Ctc & m) { m.omit_tensor("frontend.window"); }, VOCRIT_ERR_GGUF_LOAD,
         "frontend.window"},
        {"missing block tensor", [](TinyGranite5Ctc & m) { m.omit_tensor("enc.blocks.2.conv.bn.running_var"); },
         VOCRIT_ERR_GGUF_LOAD, "enc.blocks.2.conv.bn.running_var"},
        {"pointwise kernel in the 3-D file shape",
         [](TinyGranite5Ctc & m) {
             // The 256 values fill 1 x 8 x 32 exactly, so the tensor is well formed and it is the
             // extra leading dimension that has to be refused.
             m.set_tensor("enc.blocks.0.conv.pointwise1.weight", GGML_TYPE_F32, {1, 8, 32},
                          std::vector<float>(256, 0.1f));
         },
         VOCRIT_ERR_GGUF_LOAD, "enc.blocks.0.conv.pointwise1.weight"},
        {"depthwise kernel quantised",
         [](TinyGranite5Ctc & m) {
             // The 3 x 1 x 16 shape matches its 48 values; the row is about the BF16 storage type,
             // which the loader must refuse for this kernel.
             m.set_tensor("enc.blocks.1.conv.depthwise.weight", GGML_TYPE_BF16, {3, 1, 16},
                          std::vector<float>(48, 0.1f));
         },
         VOCRIT_ERR_GGUF_LOAD, "enc.blocks.1.conv.depthwise.weight"},
        {"bias not F32",
         [](TinyGranite5Ctc & m) {
             // The length 264 equals the CTC width quoted in the blank_id row, so the shape fits
             // and only the F16 type is at fault.
             m.set_tensor("enc.ctc_proj.bias", GGML_TYPE_F16, {264}, std::vector<float>(264, 0.0f));
         },
         VOCRIT_ERR_GGUF_LOAD, "enc.ctc_proj.bias"},
    };
    // The template argument is the fixture type that each row's mutate function takes.
    testing::expect_rejections<TinyGranite5Ctc>(cases, testing::ErrorLine::any);
}

}  // namespace
}  // namespace vocrit::granite5_ctc
