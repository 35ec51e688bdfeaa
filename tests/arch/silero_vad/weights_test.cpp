// Loading from GGUF: the tensor catalogue, the backends and the load-time derived weights.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arch/silero_vad/fixture.h"
#include "arch/silero_vad/helpers.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/random_floats.h"

namespace vocrit::testing {
namespace {

std::vector<float> get(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

class SileroLoad : public ::testing::Test {
protected:
    TempDir dir;
    SileroGeometry g = SileroGeometry::tiny();
    std::vector<std::vector<float>> w = silero_weights(g);
};

TEST_F(SileroLoad, DenseLayersAreTheStridedConvolutions) {
    vocrit_status st = 0;
    const ModelPtr model = load_model(silero_gguf(g, w).write(dir.file("m.gguf")), &st);
    ASSERT_EQ(st, VOCRIT_OK);
    const silero_vad::Model & m = silero(model);
    const silero_vad::HParams & hp = m.hparams;
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const int64_t K = k == 0 ? hp.n_freq_pad : hp.encoder_channels[k];
        const int64_t Cin = hp.encoder_channels[k], Cout = hp.encoder_channels[k + 1];
        const int64_t Tin = hp.n_steps[k], Tout = hp.n_steps[k + 1], s = hp.encoder_strides[k];
        ASSERT_EQ(m.enc_dense[k]->ne[0], K * Tin);
        ASSERT_EQ(m.enc_dense[k]->ne[1], Cout * Tout);
        const std::vector<float> dense = get(m.enc_dense[k]);
        const std::vector<float> bias = get(m.enc_bias[k]);
        const std::vector<float> & W = w[1 + 2 * k];
        const std::vector<float> & B = w[2 + 2 * k];
        // Any input laid out time-major with K values per step (padding bins included).
        const std::vector<float> x = random_floats(static_cast<size_t>(K * Tin), 100 + k);
        for (int64_t t = 0; t < Tout; ++t) {
            for (int64_t co = 0; co < Cout; ++co) {
                double direct = 0.0;
                for (int64_t j = 0; j < 3; ++j) {
                    const int64_t u = t * s + j - 1;
                    if (u < 0 || u >= Tin) continue;
                    for (int64_t ci = 0; ci < Cin; ++ci) {
                        direct += double(W[(co * Cin + ci) * 3 + j]) * x[u * K + ci];
                    }
                }
                double product = 0.0;
                const float * row = dense.data() + (t * Cout + co) * K * Tin;
                for (int64_t c = 0; c < K * Tin; ++c) product += double(row[c]) * x[c];
                EXPECT_NEAR(product, direct, 1e-5) << "t " << t << " co " << co;
                EXPECT_EQ(bias[t * Cout + co], B[co]);
            }
        }
    }
}

TEST_F(SileroLoad, PaddedBasisSummedBiasTransposedRecurrenceAndHead) {
    const ModelPtr model = load_model(silero_gguf(g, w).write(dir.file("m.gguf")));
    ASSERT_NE(model, nullptr);
    const silero_vad::Model & m = silero(model);
    const int n_fft = 16, n_freq = 9, P = 16, H = 8, G = 32;
    const std::vector<float> basis = get(m.stft_basis_pad);
    ASSERT_EQ(basis.size(), size_t(n_fft * 2 * P));
    for (int r = 0; r < 2 * P; ++r) {
        for (int n = 0; n < n_fft; ++n) {
            float want = 0.0f;
            if (r < n_freq) want = w[0][r * n_fft + n];
            if (r >= P && r < P + n_freq) want = w[0][(n_freq + r - P) * n_fft + n];
            ASSERT_EQ(basis[r * n_fft + n], want) << "row " << r;
        }
    }
    const std::vector<float> gb = get(m.gates_bias);
    for (int i = 0; i < G; ++i) EXPECT_EQ(gb[i], w[11][i] + w[12][i]);
    ASSERT_EQ(m.w_hh_t.size(), size_t(H * G));
    for (int k = 0; k < H; ++k) {
        for (int r = 0; r < G; ++r) EXPECT_EQ(m.w_hh_t[k * G + r], w[10][r * H + k]);
    }
    EXPECT_EQ(m.head_w, w[13]);
    EXPECT_EQ(m.head_b, w[14][0]);
    EXPECT_EQ(m.weights.lstm_weight_ih->ne[0], 8);
}

TEST_F(SileroLoad, RecordRolesVariantAndBackend) {
    const ModelPtr model = load_model(silero_gguf(g, w).write(dir.file("m.gguf")));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(vocrit_model_roles(model.get()), uint32_t(VOCRIT_ROLE_VAD));
    EXPECT_TRUE(vocrit_model_supports(model.get(), 3));
    EXPECT_FALSE(vocrit_model_supports(model.get(), 4));
    EXPECT_STREQ(vocrit_model_arch_string(model.get()), "silero_vad");
    EXPECT_STREQ(vocrit_model_variant_string(model.get()), "silero-vad-v6.2");
    EXPECT_STREQ(vocrit_model_backend(model.get()), "CPU");  // no load parameters: the CPU
    EXPECT_STREQ(vocrit_model_meta_val_str(model.get(), "general.architecture"), "silero_vad");
    EXPECT_EQ(model->arch->init_context, nullptr);
    EXPECT_EQ(model->arch->run, nullptr);
    EXPECT_EQ(model->arch->vad_ops, &silero_vad::k_vad_ops);
    EXPECT_EQ(model->arch->vad_ops->frame_samples(model.get()), 32);

    const ModelPtr named = load_model(silero_gguf(g, w).str("stt.variant", "custom").write(dir.file("v.gguf")));
    ASSERT_NE(named, nullptr);
    EXPECT_STREQ(vocrit_model_variant_string(named.get()), "custom");

    // No session for recognition.
    vocrit_session * s = nullptr;
    EXPECT_EQ(vocrit_session_init(named.get(), nullptr, &s), VOCRIT_ERR_ROLE);
}

TEST_F(SileroLoad, ShippedGeometryLayerZeroMatrix) {
    const SileroGeometry sg = SileroGeometry::shipped();
    const ModelPtr model = load_model(silero_gguf(sg, silero_weights(sg)).write(dir.file("m.gguf")));
    ASSERT_NE(model, nullptr);
    const silero_vad::Model & m = silero(model);
    EXPECT_EQ(m.hparams.n_freq_pad, 136);
    EXPECT_EQ(m.enc_dense[0]->ne[0], 544);
    EXPECT_EQ(m.enc_dense[0]->ne[1], 512);
    EXPECT_EQ(m.stft_basis_pad->ne[1], 272);
}

TEST_F(SileroLoad, RefusesTensorsOfAnotherTypeOrShapeAndMissingOnes) {
    struct Case {
        const char * what;
        const char * replaced;
        std::function<void(GgufFixture &)> change;
        const char * message;
    };
    const Case cases[] = {
        {"F16 recurrent weights", "lstm.weight_hh",
         [](GgufFixture & f) { f.tensor("lstm.weight_hh", GGML_TYPE_F16, {8, 32}); },
         "tensor \"lstm.weight_hh\" type mismatch"},
        {"basis of another shape", "frontend.stft_basis",
         [](GgufFixture & f) { f.tensor("frontend.stft_basis", GGML_TYPE_F32, {16, 17}); },
         "tensor \"frontend.stft_basis\" shape mismatch"},
        {"conv weight of rank 4", "enc.2.conv.weight",
         [](GgufFixture & f) { f.tensor("enc.2.conv.weight", GGML_TYPE_F32, {3, 8, 8, 2}); },
         "tensor \"enc.2.conv.weight\" has unexpected non-1 ne[3]"},
        {"no head bias", "head.bias", [](GgufFixture &) {}, "missing tensor \"head.bias\""},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        GgufFixture f = silero_gguf(g, w, {c.replaced});
        c.change(f);
        LogCapture log;
        vocrit_status st = 0;
        EXPECT_EQ(load_model(f.write(dir.file("m.gguf")), &st), nullptr);
        EXPECT_EQ(st, VOCRIT_ERR_GGUF_LOAD);
        EXPECT_TRUE(log.contains(c.message, VOCRIT_LOG_ERROR));
    }
}

// Dense matrices past 2^31 elements are sized in 64 bits: a geometry inside the rules whose
// layer-0 matrix no memory can hold fails the load with 7 rather than overrunning a buffer.
TEST_F(SileroLoad, DenseMatricesBeyondMemoryAnswerOutOfMemory) {
    SileroGeometry big;
    big.hop = 1;
    big.frame = 16000;
    big.context = 16000;
    big.reflect = 31999;  // 63985 STFT steps per window
    big.channels = {9, 4096, 8, 8, 8};
    big.strides = {1, 64000, 1, 1};
    LogCapture log;
    vocrit_status st = 0;
    EXPECT_EQ(load_model(silero_gguf(big, silero_weights(big)).write(dir.file("big.gguf")), &st), nullptr);
    EXPECT_EQ(st, VOCRIT_ERR_OUT_OF_MEMORY);
    EXPECT_TRUE(log.contains("silero_vad: derived weight allocation failed", VOCRIT_LOG_ERROR));
}

}  // namespace
}  // namespace vocrit::testing
