// Loading gigaam files: one mutated key or tensor per row of the rejection table, and the
// accepted files whose defaults and warnings matter.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "arch/gigaam/fixture.h"
#include "arch/gigaam/gigaam.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace vocrit::gigaam {
namespace {

using testing::GgufFixture;
using testing::LogCapture;
using testing::TempDir;
using testing::TinyGigaam;

// Writes the toy model, loads it and keeps the outcome. `log` is a member, so it is capturing
// before the constructor body starts and still is while the destructor frees the model; messages
// of the load itself are therefore found.
struct Loaded {
    vocrit_status status = VOCRIT_ERR_INVALID_ARG;
    vocrit_model * model = nullptr;
    LogCapture log;

    explicit Loaded(TinyGigaam m) {
        // The folder lives only as long as the constructor, so the tests use the model after its
        // file's directory has gone.
        TempDir dir;
        const std::string path = m.write(dir.file("m.gguf"));
        vocrit_model_load_params lp;
        vocrit_model_load_params_init(&lp);
        // Pinned to the CPU so that the result does not depend on the devices of the machine.
        lp.backend = VOCRIT_BACKEND_CPU;
        status = vocrit_model_load_file(path.c_str(), &lp, &model);
    }
    ~Loaded() { vocrit_model_free(model); }
    // The cast is unchecked and `model` is null after a failed load, so a test must first assert
    // that `status` is VOCRIT_OK.
    const GigaamModel & gigaam() const { return *static_cast<const GigaamModel *>(model); }
};

TinyGigaam ctc() {
    TinyGigaam m;
    m.head = "ctc";
    return m;
}

// The returned function replaces `m.keys` as a whole, so it can override one key only; rows that
// need two set `m.keys` themselves. The lambdas copy the pointer `key`, not its text, so it must
// be a string literal or live as long.
std::function<void(TinyGigaam &)> key_u32(const char * key, uint32_t v) {
    return [=](TinyGigaam & m) { m.keys = [=](GgufFixture & f) { f.u32(key, v); }; };
}

// As `key_u32`, for string values; here `v` is a bare pointer too and must outlive the fixture's
// writing.
std::function<void(TinyGigaam &)> key_str(const char * key, const char * v) {
    return [=](TinyGigaam & m) { m.keys = [=](GgufFixture & f) { f.str(key, v); }; };
}

// `base` is a factory, so each row mutates a fresh model. `message` is searched for as a
// substring, which lets a row give just the part that matters, such as a tensor name.
struct Rejection {
    const char * what;
    std::function<TinyGigaam()> base;
    std::function<void(TinyGigaam &)> mutate;
    const char * message;
};

// Rows break one rule while satisfying those checked before it, since the first failure decides
// the message. Sixteen heads divide a width of 16 but leave an odd head size of 1. Ten million
// predictor layers stay under the limit of 16777216, so the load fails at the first absent tensor,
// that of layer 1. The filterbank row has 160 bins where 320 / 2 + 1 = 161 are needed.
TEST(GigaamLoad, RejectionTable) {
    auto rnnt = [] { return TinyGigaam(); };
    const std::vector<Rejection> rows = {
        {"head kind in capitals", rnnt, key_str("stt.gigaam.head_kind", "RNNT"),
         "gigaam: unsupported stt.gigaam.head_kind=RNNT"},
        {"no heads", rnnt, key_u32("stt.gigaam.encoder.n_heads", 0),
         "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=0)"},
        {"heads not dividing", rnnt, key_u32("stt.gigaam.encoder.n_heads", 7),
         "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=7)"},
        {"relative attention", rnnt, key_str("stt.gigaam.encoder.self_attention_model", "rel_pos"),
         "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
        {"batch norm", rnnt, key_str("stt.gigaam.encoder.conv_norm_type", "batch_norm"),
         "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)"},
        {"ctc head width", ctc, key_u32("stt.gigaam.head.feat_in", 8),
         "gigaam: ctc head.feat_in (8) != encoder.d_model (16)"},
        {"predictor vocabulary", rnnt, key_u32("stt.gigaam.predictor.vocab", 12),
         "gigaam: pred_vocab (12) != joint_n_classes (11)"},
        {"missing clamp", rnnt, [](TinyGigaam & m) { m.edits.omit_key("stt.frontend.log_clamp_max"); },
         "gigaam: required KV \"stt.frontend.log_clamp_max\" missing or wrong type"},
        {"mistyped count", rnnt,
         [](TinyGigaam & m) { m.keys = [](GgufFixture & f) { f.i32("stt.gigaam.encoder.d_ff", 32); }; },
         "gigaam: required KV \"stt.gigaam.encoder.d_ff\" missing or wrong type"},
        {"count beyond int32", rnnt, key_u32("stt.gigaam.encoder.n_layers", 0x80000000u),
         "gigaam: stt.gigaam.encoder.n_layers = 2147483648 is out of range (at most 16777216)"},
        {"no width", rnnt,
         [](TinyGigaam & m) {
             // Both keys are set: 0 % 1 is 0, so the divisibility rule holds and the rule on the
             // width is the one that reports.
             m.keys = [](GgufFixture & f) {
                 f.u32("stt.gigaam.encoder.d_model", 0);
                 f.u32("stt.gigaam.encoder.n_heads", 1);
             };
         },
         "gigaam: d_model (0) and conv_kernel (3) must be at least 1"},
        {"no depthwise kernel", rnnt, key_u32("stt.gigaam.encoder.conv_kernel", 0),
         "gigaam: d_model (16) and conv_kernel (0) must be at least 1"},
        {"features and Mel bands differ", rnnt, key_u32("stt.gigaam.encoder.feat_in", 12),
         "gigaam: encoder.feat_in (12) != frontend.num_mels (16)"},
        {"odd head size", rnnt, key_u32("stt.gigaam.encoder.n_heads", 16),
         "gigaam: head size 1 (d_model=16, n_heads=16) must be even for the rotary embedding"},
        {"even subsampling kernel", rnnt, key_u32("stt.gigaam.encoder.subs_kernel_size", 4),
         "gigaam: subs_kernel_size (4) must be odd"},
        {"zero subsampling kernel", rnnt, key_u32("stt.gigaam.encoder.subs_kernel_size", 0),
         "gigaam: subs_kernel_size (0) must be odd"},
        {"ctc without classes", ctc,
         [](TinyGigaam & m) {
             // The toy file normally has 11 classes, ten pieces and the blank.
             m.keys = [](GgufFixture & f) { f.u32("stt.gigaam.head.num_classes", 0); };
         },
         "gigaam: ctc head.num_classes must be at least 1"},
        {"predictor without layers", rnnt, key_u32("stt.gigaam.predictor.n_layers", 0),
         "gigaam: rnnt predictor.hidden (8), predictor.n_layers (0), joint.hidden (8) and predictor.vocab (11) must "
         "be at least 1"},
        {"predictor without width", rnnt, key_u32("stt.gigaam.predictor.hidden", 0), "predictor.hidden (0)"},
        {"joint without width", rnnt, key_u32("stt.gigaam.joint.hidden", 0), "joint.hidden (0)"},
        {"empty vocabulary", rnnt,
         [](TinyGigaam & m) {
             // The two counts must agree, or the load would stop at the mismatch that the
             // "predictor vocabulary" row tests and never reach the check for zero.
             m.keys = [](GgufFixture & f) {
                 f.u32("stt.gigaam.predictor.vocab", 0);
                 f.u32("stt.gigaam.joint.num_classes", 0);
             };
         },
         "predictor.vocab (0)"},
        {"no hop", rnnt, key_u32("stt.frontend.hop_length", 0),
         "gigaam: unusable front-end geometry (num_mels=16, n_fft=320, win_length=320, hop_length=0)"},
        {"window longer than the FFT", rnnt, key_u32("stt.frontend.win_length", 400),
         "gigaam: unusable front-end geometry (num_mels=16, n_fft=320, win_length=400, hop_length=160)"},
        {"missing block tensor", rnnt, [](TinyGigaam & m) { m.edits.omit_tensor("enc.blocks.1.conv.ln.bias"); },
         "enc.blocks.1.conv.ln.bias"},
        {"quantized ctc kernel", ctc,
         [](TinyGigaam & m) { m.edits.set_tensor("head.ctc.weight", GGML_TYPE_Q8_0, {32, 16, 11}, {}); },
         "head.ctc.weight"},
        {"filterbank of another size", rnnt,
         [](TinyGigaam & m) { m.edits.set_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {160, 16}, {}); },
         "frontend.mel_filterbank"},
        {"more predictor layers than the file holds", rnnt, key_u32("stt.gigaam.predictor.n_layers", 10000000),
         "pred.lstm.1.Wx"},
    };
    // Each row gets its own `Loaded` and so its own log, which keeps one row's error from
    // satisfying the next. On a mismatch the first logged error is printed.
    for (const Rejection & row : rows) {
        SCOPED_TRACE(row.what);
        TinyGigaam m = row.base();
        row.mutate(m);
        Loaded l(m);
        EXPECT_EQ(l.status, VOCRIT_ERR_GGUF_LOAD);
        EXPECT_EQ(l.model, nullptr);
        EXPECT_TRUE(l.log.contains(row.message, VOCRIT_LOG_ERROR)) << (l.log.errors().empty() ? "" : l.log.errors()[0]);
    }
}

// The unmodified fixture is the baseline for the other tests: it must load without a single
// warning, so that a warning seen elsewhere stems from that test's change.
TEST(GigaamLoad, ValidFilesAndTheirDefaults) {
    Loaded l{TinyGigaam()};
    ASSERT_EQ(l.status, VOCRIT_OK);
    EXPECT_STREQ(vocrit_model_variant_string(l.model), "gigaam-v3-e2e-rnnt");
    vocrit_capabilities caps;
    vocrit_capabilities_init(&caps);
    ASSERT_EQ(vocrit_model_get_capabilities(l.model, &caps), VOCRIT_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.max_audio_ms, 25000);
    EXPECT_EQ(caps.max_timestamps, 4);
    EXPECT_FALSE(caps.translate);
    EXPECT_TRUE(vocrit_model_roles(l.model) & VOCRIT_ROLE_RECOGNITION);
    const GigaamModel & m = l.gigaam();
    EXPECT_FALSE(m.hparams.center);
    EXPECT_EQ(m.weights.blocks.size(), 2u);
    // Sizes count floats: 11 classes (ten pieces and the blank) by a predictor width of 8. The
    // filterbank below has 16 bands by 161 bins.
    EXPECT_EQ(m.host_decoder.embed.size(), 11u * 8u);
    EXPECT_EQ(m.frontend.window.size(), 320u);
    EXPECT_EQ(m.frontend.filterbank.size(), 16u * 161u);
    EXPECT_EQ(l.log.count(VOCRIT_LOG_WARN), 0u);

    // init_context refuses a model of another architecture.
    vocrit_session_params sp;
    vocrit_session_params_init(&sp);
    vocrit_session * s = nullptr;
    const Arch * saved = m.arch;
    // Clearing the pointer imitates a foreign model. It is put back before `Loaded` frees the
    // model, and the check in between is an EXPECT, which does not return, so the restoring line
    // is always reached.
    const_cast<GigaamModel &>(m).arch = nullptr;
    EXPECT_EQ(init_context(l.model, &sp, &s), VOCRIT_ERR_INVALID_ARG);
    const_cast<GigaamModel &>(m).arch = saved;
    EXPECT_EQ(s, nullptr);
}

TEST(GigaamLoad, AcceptedVariations) {
    {
        // The keys of the other head are not read; the variant comes from the file.
        TinyGigaam m = ctc();
        m.keys = [](GgufFixture & f) { f.str("stt.variant", "gigaam-v3-ctc"); };
        // The file still loads without this key, so it is optional, unlike the clamp bound in the
        // rejection table.
        m.edits.omit_key("stt.frontend.center");
        Loaded l(m);
        ASSERT_EQ(l.status, VOCRIT_OK);
        EXPECT_STREQ(vocrit_model_variant_string(l.model), "gigaam-v3-ctc");
        EXPECT_TRUE(l.gigaam().hparams.is_ctc);
        // One weight for each pair of 16 encoder channels and 11 classes.
        EXPECT_EQ(l.gigaam().host_decoder.ctc_w.size(), 16u * 11u);
    }
    {
        TinyGigaam m;
        // Zero blocks pass the loader; it is running such a model that fails, as the end-to-end
        // tests show.
        m.n_layers = 0;
        Loaded l(m);
        ASSERT_EQ(l.status, VOCRIT_OK);
        EXPECT_TRUE(l.gigaam().weights.blocks.empty());
    }
    {
        // Only predictor layer 0 and ReLU are evaluated: a file asking otherwise loads with a
        // warning for each.
        TinyGigaam m;
        m.pred_layers = 2;
        m.keys = [](GgufFixture & f) { f.str("stt.gigaam.joint.activation", "tanh"); };
        m.matrix_type = GGML_TYPE_F16;
        Loaded l(m);
        ASSERT_EQ(l.status, VOCRIT_OK);
        EXPECT_TRUE(l.log.contains("only layer 0 is evaluated", VOCRIT_LOG_WARN));
        EXPECT_TRUE(l.log.contains("joint.activation=tanh", VOCRIT_LOG_WARN));
        // Both layers are read into the host decoder even though the warning says that one is
        // evaluated.
        EXPECT_EQ(l.gigaam().host_decoder.lstm_wx.size(), 2u);
        // An LSTM input matrix covers four gates at once: 4 * 8 = 32 rows for a hidden width of 8,
        // times 8 inputs. The count is the same for F16 matrices because it is in elements, not
        // bytes.
        EXPECT_EQ(l.gigaam().host_decoder.lstm_wx[0].size(), 32u * 8u);
    }
}

}  // namespace
}  // namespace vocrit::gigaam
