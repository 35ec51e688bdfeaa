// The parakeet tensor catalogue and its load-time derivations, on tiny files.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "arch/parakeet/fixture.h"
#include "support/log_capture.h"
#include "nn/fastconformer/weights.h"
#include "core/backend/backend.h"
#include "core/model/weights.h"
#include "gguf.h"
#include "support/files.h"

namespace vocrit::parakeet {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::TinyParakeet;

// One opened fixture: its keys read, its tensor descriptions in a ggml context.
struct Opened {
    // Writes the model to a temporary file and opens it at once, so the mutations a test wants
    // must be made on the fixture first. The key-reading status is stored, not checked here, which
    // lets a test assert it before it calls build().
    explicit Opened(const TinyParakeet & m) {
        path = m.write(dir.file("m.gguf"));
        gguf_init_params gp = {};
        // With no_alloc the context receives tensor shapes and types but no data. That is enough
        // for build(); tests that need values call load_on_cpu() afterwards.
        gp.no_alloc = true;
        gp.ctx = &ctx;
        gguf = gguf_init_from_file(path.c_str(), gp);
        EXPECT_NE(gguf, nullptr);
        hp_status = read_parakeet_hparams(gguf, hp);
    }
    // Buffers go before the contexts whose tensors were placed in them. The derived pair is set
    // only by tests that run a fusion or promotion step, so its context may still be null here.
    ~Opened() {
        safe_buffer_free(buf);
        safe_buffer_free(derived_buf);
        if (derived_ctx != nullptr) ggml_free(derived_ctx);
        if (ctx != nullptr) ggml_free(ctx);
        if (gguf != nullptr) gguf_free(gguf);
    }
    // Fills w with pointers to tensors that ctx owns, so w is usable only as long as this object
    // lives.
    vocrit_status build() { return build_parakeet_weights(ctx, hp, w); }
    // Weights in a CPU buffer with the file's data.
    void load_on_cpu() {
        ASSERT_EQ(load_common::init_backends(VOCRIT_BACKEND_CPU, nullptr, "parakeet", plan), VOCRIT_OK);
        // Gives the tensors of ctx their memory on the primary backend. It has to precede the
        // streaming step, which needs somewhere to put the file's data.
        buf = ggml_backend_alloc_ctx_tensors(ctx, plan.primary);
        ASSERT_NE(buf, nullptr);
        ASSERT_EQ(load_common::stream_tensor_data(path, gguf, ctx, "parakeet"), VOCRIT_OK);
    }
    // The vector is sized by element count but filled by byte count, and the two agree only for
    // F32. A tensor of another type fails the expectation.
    std::vector<float> read(const ggml_tensor * t) const {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        EXPECT_EQ(t->type, GGML_TYPE_F32);
        ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
        return v;
    }

    // Must last as long as the object: load_on_cpu() goes back to the file by its path after the
    // constructor has finished.
    TempDir dir;
    std::string path;
    gguf_context * gguf = nullptr;
    ggml_context * ctx = nullptr;
    ParakeetHParams hp;
    vocrit_status hp_status = VOCRIT_OK;
    ParakeetWeights w;
    BackendPlan plan;
    ggml_backend_buffer_t buf = nullptr;
    // Output slots for fuse_batch_norm and promote_conv_pw_to_f32_on_cpu, whose new tensors live
    // apart from those of the file. The destructor frees what they leave here.
    ggml_context * derived_ctx = nullptr;
    ggml_backend_buffer_t derived_buf = nullptr;
};

// One way to spoil an otherwise valid model, with the complete error text the builder must log for
// it.
struct CatalogRejection {
    const char * what;
    std::function<void(TinyParakeet &)> mutate;
    const char * message;
};

TEST(ParakeetWeights, RejectionTable) {
    const std::vector<CatalogRejection> rows = {
        {"missing block tensor", [](TinyParakeet & m) { m.omit_tensor("enc.blocks.1.attn.linear_v.weight"); },
         "parakeet: missing tensor \"enc.blocks.1.attn.linear_v.weight\""},
        {"vector stored in 16 bits",
         [](TinyParakeet & m) {
             m.set_tensor("enc.blocks.0.norm_ff1.weight", GGML_TYPE_F16, {16}, std::vector<float>(16, 1.0f));
         },
         "parakeet: tensor \"enc.blocks.0.norm_ff1.weight\" type mismatch: expected one of {f32}, got f16"},
        {"quantised convolution kernel",
         [](TinyParakeet & m) {
             // Q8_0 packs 32 values to a block, so the first dimension has to be a multiple of 32
             // for the tensor to be written at all.
             m.set_tensor("enc.blocks.0.conv.depthwise.weight", GGML_TYPE_Q8_0, {32, 1, 16},
                          std::vector<float>(32 * 16, 0.5f));
         },
         "parakeet: tensor \"enc.blocks.0.conv.depthwise.weight\" type mismatch: expected one of {f32,f16}, got q8_0"},
        {"pre-encoder output not S x M3 wide",
         [](TinyParakeet & m) {
             // 12 is 4 channels x 3 bands, the width the chunked style takes. The default style
             // leaves 2 bands, hence the expected 4 x 2 = 8.
             m.set_tensor("enc.pre_encode.out.weight", GGML_TYPE_F32, {4 * 3, 16}, std::vector<float>(12 * 16, 0.1f));
         },
         "parakeet: tensor \"enc.pre_encode.out.weight\" shape mismatch: expected ne[0]=8, got 12"},
        {"block weight of too high a rank",
         [](TinyParakeet & m) {
             m.set_tensor("enc.blocks.0.ff1.linear1.weight", GGML_TYPE_F32, {16, 32, 2},
                          std::vector<float>(16 * 32 * 2, 0.1f));
         },
         "parakeet: tensor \"enc.blocks.0.ff1.linear1.weight\" has unexpected non-1 ne[2]=2 (rank too high)"},
        {"biases promised but absent",
         [](TinyParakeet & m) {
             // Sets the key alone and adds no bias tensors, so the lookup fails at the first bias
             // of block 0.
             m.extra_keys = [](testing::GgufFixture & f) { f.boolean("stt.parakeet.encoder.use_bias", true); };
         },
         "parakeet: missing tensor \"enc.blocks.0.ff1.linear1.bias\""},
        {"batch norm without running statistics",
         [](TinyParakeet & m) { m.omit_tensor("enc.blocks.0.conv.bn.running_var"); },
         "parakeet: missing tensor \"enc.blocks.0.conv.bn.running_var\""},
        {"second predictor layer missing",
         [](TinyParakeet & m) {
             // The tiny model holds one predictor layer. Layers count from 0, so asking for two
             // makes index 1 the missing one.
             m.extra_keys = [](testing::GgufFixture & f) { f.u32("stt.parakeet.predictor.n_layers", 2); };
         },
         "parakeet: missing tensor \"pred.lstm.1.Wx\""},
        {"joint output without duration logits",
         [](TinyParakeet & m) { m.set_tensor("joint.out.weight", GGML_TYPE_F32, {8, 11}, std::vector<float>(88, 0.f)); },
         "parakeet: tensor \"joint.out.weight\" shape mismatch: expected ne[1]=16, got 11"},
        {"CTC weight missing",
         [](TinyParakeet & m) {
             m.head = "ctc";
             m.omit_tensor("head.ctc.weight");
         },
         "parakeet: missing tensor \"head.ctc.weight\""},
        {"CTC with a single class",
         [](TinyParakeet & m) {
             m.head = "ctc";
             // The class count is taken from ne[2] of this weight. A count of 1 leaves room for
             // the blank and no vocabulary, so it is refused.
             m.set_tensor("head.ctc.weight", GGML_TYPE_F32, {1, 16, 1}, std::vector<float>(16, 0.f));
         },
         "parakeet: head.ctc.weight vocab+1 (=1) must be > 1"},
        {"CTC bias of another class count",
         [](TinyParakeet & m) {
             m.head = "ctc";
             // The weight keeps its 11 classes, and the bias is measured against that count.
             m.set_tensor("head.ctc.bias", GGML_TYPE_F32, {10}, std::vector<float>(10, 0.f));
         },
         "parakeet: tensor \"head.ctc.bias\" shape mismatch: expected ne[0]=11, got 10"},
        {"prompt MLP input not D + N wide",
         [](TinyParakeet & m) {
             m.prompt = true;
             // The expected 19 is the model width of 16 plus 3 prompt entries; a weight of width
             // 16 leaves no room for the prompt.
             m.set_tensor("prompt.mlp.0.weight", GGML_TYPE_F32, {16, 8}, std::vector<float>(128, 0.f));
         },
         "parakeet: tensor \"prompt.mlp.0.weight\" shape mismatch: expected ne[0]=19, got 16"},
        {"background speaker kernel missing",
         [](TinyParakeet & m) {
             m.spk_kernel = true;
             m.bg_spk_kernel = true;
             m.omit_tensor("enc.bg_spk_kernel.0.3.bias");
         },
         "parakeet: missing tensor \"enc.bg_spk_kernel.0.3.bias\""},
        {"voice-activity output of two channels",
         [](TinyParakeet & m) {
             m.vad = true;
             m.set_tensor("vad.out.weight", GGML_TYPE_F32, {1, 8, 2}, std::vector<float>(16, 0.f));
         },
         "parakeet: tensor \"vad.out.weight\" shape mismatch: expected ne[2]=1, got 2"},
    };
    for (const CatalogRejection & row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh model per row keeps one row's damage out of the next.
        TinyParakeet m;
        row.mutate(m);
        Opened o(m);
        // The keys must still read well, so that the refusal comes from the tensor catalogue and
        // not from an earlier stage.
        ASSERT_EQ(o.hp_status, VOCRIT_OK);
        LogCapture log;
        EXPECT_EQ(o.build(), VOCRIT_ERR_GGUF_LOAD);
        const auto errors = log.errors();
        // The builder reports one error per refusal, not a list. The fatal check also guards the
        // index below.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], row.message);
    }
}

TEST(ParakeetWeights, NullContext) {
    // A null context is reported as an invalid argument, a different status from the load error
    // that a bad file gives.
    ParakeetHParams hp;
    ParakeetWeights w;
    EXPECT_EQ(build_parakeet_weights(nullptr, hp, w), VOCRIT_ERR_INVALID_ARG);
}

TEST(ParakeetWeights, CatalogueOfEachHead) {
    for (const char * head : {"tdt", "rnnt", "ctc"}) {
        SCOPED_TRACE(head);
        TinyParakeet m;
        m.head = head;
        // Bias tensors are present here, so the checks on the last block and the joint output can
        // cover bias pointers too.
        m.use_bias = true;
        Opened o(m);
        ASSERT_EQ(o.hp_status, VOCRIT_OK);
        ASSERT_EQ(o.build(), VOCRIT_OK);
        ASSERT_EQ(o.w.blocks.size(), 2u);
        EXPECT_NE(o.w.pre_out_w, nullptr);
        EXPECT_NE(o.w.blocks[1].ff2_linear2_b, nullptr);
        EXPECT_NE(o.w.blocks[1].bn_var, nullptr);
        EXPECT_EQ(o.w.blocks[1].bn_scale, nullptr);  // filled by the fusion step
        if (std::string(head) == "ctc") {
            EXPECT_EQ(o.hp.ctc_classes, 11);
            EXPECT_NE(o.w.ctc_w, nullptr);
            EXPECT_EQ(o.w.predictor.embedding, nullptr);
        } else {
            // Both transducer heads take this branch: no CTC classes, a one-layer predictor and a
            // joint output, with the CTC weight left null.
            EXPECT_EQ(o.hp.ctc_classes, 0);
            EXPECT_EQ(o.w.predictor.layers.size(), 1u);
            EXPECT_NE(o.w.joint_out_b, nullptr);
            EXPECT_EQ(o.w.ctc_w, nullptr);
        }
        // Parts the model does not switch on stay null without failing the build.
        EXPECT_EQ(o.w.prompt_w0, nullptr);
        EXPECT_EQ(o.w.vad_proj_w, nullptr);
    }
}

TEST(ParakeetWeights, LayerNormModelsHaveNoRunningStatistics) {
    TinyParakeet m;
    m.conv_norm = "layer_norm";
    Opened o(m);
    ASSERT_EQ(o.build(), VOCRIT_OK);
    // The bn_w slot serves both kinds of normalisation; only the running mean and variance belong
    // to batch norm.
    EXPECT_NE(o.w.blocks[0].bn_w, nullptr);
    EXPECT_EQ(o.w.blocks[0].bn_mean, nullptr);
    EXPECT_EQ(o.w.blocks[0].bn_var, nullptr);
}

TEST(ParakeetWeights, ChunkedStylePreEncoderIsWider) {
    TinyParakeet m;  // 16 Mel bands: 9, 5, 3 with causal padding
    // Causal padding makes a halving give n / 2 + 1: 16 becomes 9, then 5, then 3. With 4 channels
    // the output layer is 12 wide instead of 8.
    m.att_style = "chunked_limited";
    m.att_left = 8;
    m.att_right = 1;
    Opened o(m);
    ASSERT_EQ(o.build(), VOCRIT_OK);
    EXPECT_EQ(o.w.pre_out_w->ne[0], 4 * 3);
}

TEST(ParakeetWeights, OptionalParts) {
    TinyParakeet m;
    m.prompt = true;
    m.vad = true;
    m.spk_kernel = true;
    m.bg_spk_kernel = true;
    // Naming layer 0 twice is legal, and the file needs its kernel tensors only once.
    m.extra_keys = [](testing::GgufFixture & f) { f.i32s("stt.parakeet.encoder.spk_kernel_layers", {0, 0}); };
    Opened o(m);
    ASSERT_EQ(o.hp_status, VOCRIT_OK);
    ASSERT_EQ(o.build(), VOCRIT_OK);
    EXPECT_NE(o.w.prompt_b2, nullptr);
    EXPECT_NE(o.w.vad_out_b, nullptr);
    ASSERT_EQ(o.w.spk_kernels.size(), 2u);  // two entries for layer 0, sharing their tensors
    EXPECT_EQ(o.w.spk_kernels[0].w0, o.w.spk_kernels[1].w0);
    EXPECT_TRUE(o.w.spk_kernels[1].has_bg);
    EXPECT_NE(o.w.spk_kernels[1].bg_b3, nullptr);
}

TEST(ParakeetWeights, QuantisedMatricesAreAccepted) {
    TinyParakeet m;
    // Rows of a Q8_0 matrix must be multiples of 32, so the usual tiny sizes are raised. The
    // kernels stay F16, because the catalogue refuses quantised ones.
    m.d_model = 32;
    m.d_ff = 64;
    m.subsampling_channels = 16;  // the pre-encoder output then has 32 rows
    m.pred_hidden = 32;
    m.joint_hidden = 32;
    m.matrix_type = GGML_TYPE_Q8_0;
    m.kernel_type = GGML_TYPE_F16;
    Opened o(m);
    ASSERT_EQ(o.hp_status, VOCRIT_OK);
    EXPECT_EQ(o.build(), VOCRIT_OK);
}

TEST(ParakeetWeights, BatchNormFolding) {
    TinyParakeet m;
    std::vector<float> var(16, 0.25f);
    // Only block 1 gets this variance, with one zero channel among values of 0.25; block 0 keeps
    // the fixture's own.
    var[3] = 0.0f;
    m.set_values("enc.blocks.1.conv.bn.running_var", var);
    Opened o(m);
    ASSERT_EQ(o.build(), VOCRIT_OK);
    o.load_on_cpu();
    ASSERT_EQ(fuse_batch_norm(o.plan, o.w, &o.derived_ctx, &o.derived_buf), VOCRIT_OK);
    ASSERT_NE(o.derived_ctx, nullptr);
    for (int b = 0; b < 2; ++b) {
        const std::string p = "enc.blocks." + std::to_string(b) + ".conv.bn.";
        const auto gamma = m.values(p + "weight");
        const auto beta = m.values(p + "bias");
        const auto mean = m.values(p + "running_mean");
        const auto v = m.values(p + "running_var");
        const auto scale = o.read(o.w.blocks[b].bn_scale);
        const auto shift = o.read(o.w.blocks[b].bn_shift);
        for (int d = 0; d < 16; ++d) {
            // Batch norm at inference is (x - mean) / sqrt(var + eps) * gamma + beta, which folds
            // into x * s + (beta - mean * s). A variance of 0.25 makes s about twice gamma.
            const float s = gamma[d] / std::sqrt(v[d] + 1e-5f);
            EXPECT_FLOAT_EQ(scale[d], s);
            EXPECT_FLOAT_EQ(shift[d], beta[d] - mean[d] * s);
        }
    }
    // A zero variance divides by the square root of epsilon only.
    EXPECT_FLOAT_EQ(o.read(o.w.blocks[1].bn_scale)[3], m.values("enc.blocks.1.conv.bn.weight")[3] / std::sqrt(1e-5f));
}

TEST(ParakeetWeights, NegativeRunningVarianceIsRejected) {
    TinyParakeet m;
    std::vector<float> var(16, 1.0f);
    // Adding epsilon cannot rescue -0.5, whose square root would be NaN. The catalogue checks
    // types and shapes, so build() accepts the file and the fusion step has to catch the value.
    var[7] = -0.5f;
    m.set_values("enc.blocks.0.conv.bn.running_var", var);
    Opened o(m);
    ASSERT_EQ(o.build(), VOCRIT_OK);
    o.load_on_cpu();
    LogCapture log;
    EXPECT_EQ(fuse_batch_norm(o.plan, o.w, &o.derived_ctx, &o.derived_buf), VOCRIT_ERR_GGUF_LOAD);
    // A refused fusion hands over no context and leaves the weights as build() set them, even in
    // the block at fault.
    EXPECT_EQ(o.derived_ctx, nullptr);
    EXPECT_EQ(o.w.blocks[0].bn_scale, nullptr);
    EXPECT_TRUE(log.contains("enc.blocks.0.conv.bn.running_var[7]"));
}

TEST(ParakeetWeights, F16PointwiseWeightsPromotedOnTheCpu) {
    TinyParakeet m;
    m.kernel_type = GGML_TYPE_F16;
    Opened o(m);
    ASSERT_EQ(o.build(), VOCRIT_OK);
    o.load_on_cpu();
    // Kept because promotion replaces the pointer in the block; the old tensor must reappear in
    // the _f16 slot.
    ggml_tensor * before = o.w.blocks[0].conv_pw1_w;
    ASSERT_EQ(before->type, GGML_TYPE_F16);
    ASSERT_EQ(promote_conv_pw_to_f32_on_cpu(o.plan, o.w, &o.derived_ctx, &o.derived_buf), VOCRIT_OK);
    for (const ParakeetBlock & b : o.w.blocks) {
        EXPECT_EQ(b.conv_pw1_w->type, GGML_TYPE_F32);
        EXPECT_EQ(b.conv_pw2_w->type, GGML_TYPE_F32);
        EXPECT_EQ(b.conv_dw_w->type, GGML_TYPE_F16);  // only the pointwise weights
        // The file's tensors stay at hand for the one-row products that read them as they are.
        ASSERT_NE(b.conv_pw1_w_f16, nullptr);
        ASSERT_NE(b.conv_pw2_w_f16, nullptr);
        EXPECT_EQ(b.conv_pw1_w_f16->type, GGML_TYPE_F16);
        EXPECT_EQ(b.conv_pw2_w_f16->type, GGML_TYPE_F16);
    }
    EXPECT_EQ(o.w.blocks[0].conv_pw1_w_f16, before);
    // Promotion keeps the shape: the first pointwise convolution widens 16 channels to 2 x 16 =
    // 32.
    EXPECT_EQ(o.w.blocks[0].conv_pw1_w->ne[2], 32);
    const auto want = m.values("enc.blocks.0.conv.pointwise1.weight");
    const auto got = o.read(o.w.blocks[0].conv_pw1_w);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // The fixture's values were rounded when stored as F16, so the expected value takes the
        // same round trip; 0.1, for instance, would come back as about 0.099976. Widening F16 to
        // F32 is exact, which allows a comparison without tolerance.
        EXPECT_EQ(got[i], ggml_fp16_to_fp32(ggml_fp32_to_fp16(want[i])));
    }
}

}  // namespace
}  // namespace vocrit::parakeet
