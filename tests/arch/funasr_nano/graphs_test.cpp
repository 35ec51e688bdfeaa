// The funasr_nano encoder and adaptor graphs against a plain double-precision reference on
// random weights, the audio-token count, and the decoder graphs that must not be built.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/funasr_nano/graphs.h"
#include "nn/reference/graph_runner.h"
#include "nn/reference/ops.h"
#include "nn/reference/sanm.h"
#include "nn/reference/upload.h"
#include "nn/sanm/sanm.h"
#include "support/log_capture.h"

namespace vocrit::funasr_nano {
namespace {

using ref::Arr;
using testing::LogCapture;
using testkit::GraphRunner;

// The input width differs from D, so the first encoder block has to project from 12 to 8. D must
// divide by H, and L must equal AH × DH (2 × 8 = 16).
constexpr int I = 12, D = 8, H = 2, F = 10, K = 3;  // encoder
constexpr int PRE = 12, L = 16, AH = 2, DH = 8, BF = 20;  // adaptor
// Shared by the reference adaptor and the hyperparameters, so both sides normalise with the same
// epsilon.
constexpr double k_eps = 1e-5;

// The one set of weights behind both sides of the comparison: the reference reads it directly and
// upload() copies it into graph tensors. In a block, na and nf are the norms before attention and
// feed-forward, o is the attention output and f1, f2 are the feed-forward layers.
struct RefModel {
    ref::SanmEncoderWeights enc;
    Arr l1_w, l1_b, l2_w, l2_b;
    struct Block {
        Arr na_w, na_b, q_w, q_b, k_w, k_b, v_w, v_b, o_w, o_b, nf_w, nf_b, f1_w, f1_b, f2_w, f2_b;
    };
    std::vector<Block> blocks;
};

// All weights come from one generator in a fixed order, so adding or moving a draw changes every
// later value, including the frames the test draws afterwards. n_main leaves out the projecting
// block.
RefModel random_model(ref::Rng & rng, int n_main, int n_tp, int n_adaptor) {
    RefModel m;
    m.enc = ref::random_sanm_encoder(rng, I, D, F, K, n_main, n_tp);
    m.l1_w = rng.uniform(0.4, D, PRE);
    m.l1_b = rng.uniform(0.1, PRE);
    m.l2_w = rng.uniform(0.4, PRE, L);
    m.l2_b = rng.uniform(0.1, L);
    for (int i = 0; i < n_adaptor; ++i) {
        RefModel::Block b;
        b.na_w = rng.near_one(0.2, L);
        b.na_b = rng.uniform(0.1, L);
        b.q_w = rng.uniform(0.35, L, L);
        b.q_b = rng.uniform(0.1, L);
        b.k_w = rng.uniform(0.35, L, L);
        b.k_b = rng.uniform(0.1, L);
        b.v_w = rng.uniform(0.35, L, L);
        b.v_b = rng.uniform(0.1, L);
        b.o_w = rng.uniform(0.35, L, L);
        b.o_b = rng.uniform(0.1, L);
        b.nf_w = rng.near_one(0.2, L);
        b.nf_b = rng.uniform(0.1, L);
        b.f1_w = rng.uniform(0.35, L, BF);
        b.f1_b = rng.uniform(0.1, BF);
        b.f2_w = rng.uniform(0.35, BF, L);
        b.f2_b = rng.uniform(0.1, L);
        m.blocks.push_back(b);
    }
    return m;
}

Arr position_rows(int T) {
    std::vector<float> pe;
    sanm::build_sinusoidal_pe(pe, I, T);
    Arr a(I, T);
    for (size_t i = 0; i < pe.size(); ++i) a.v[i] = pe[i];
    return a;
}

Arr reference_encoder(const RefModel & m, const Arr & frames) {
    const int T = (int) frames.ne[1];
    // The scale is the square root of the encoder width, √8 ≈ 2.83, although the frames are 12
    // wide, and it applies to the frames alone: positions are added afterwards, unscaled. The
    // graph receives raw frames and must do this scaling itself.
    Arr x = ref::add(ref::scale(frames, std::sqrt((double) D)), position_rows(T));
    return ref::sanm_encoder(x, m.enc, H, D, K);
}

// Unmasked multi-head attention of every frame over every frame.
Arr attention(const Arr & q, const Arr & k, const Arr & v) {
    const int64_t T = q.ne[1];
    Arr out(L, T);
    // Heads occupy consecutive rows of DH values: head 1, dimension 3 is row 11.
    for (int h = 0; h < AH; ++h) {
        for (int64_t t = 0; t < T; ++t) {
            // One query frame's scores over all source frames; softmax makes them sum to 1 before
            // they weight the values.
            std::vector<double> p((size_t) T);
            for (int64_t s = 0; s < T; ++s) {
                double dot = 0.0;
                for (int d = 0; d < DH; ++d) dot += q(h * DH + d, t) * k(h * DH + d, s);
                // Divided by the square root of the head width (√8), not of the full width L.
                p[(size_t) s] = dot / std::sqrt((double) DH);
            }
            ref::softmax(p);
            for (int d = 0; d < DH; ++d) {
                double acc = 0.0;
                for (int64_t s = 0; s < T; ++s) acc += p[(size_t) s] * v(h * DH + d, s);
                out(h * DH + d, t) = acc;
            }
        }
    }
    return out;
}

// Two linear layers with a ReLU between them and none after the second, then pre-norm blocks. Each
// residual adds to the unnormalised h, and no norm follows the last block. With zero blocks the
// second linear layer's output is the result.
Arr reference_adaptor(const RefModel & m, const Arr & enc) {
    Arr h = ref::linear(m.l1_w, enc, &m.l1_b);
    h = ref::linear(m.l2_w, ref::map(h, ref::relu), &m.l2_b);
    for (const auto & b : m.blocks) {
        const Arr x = ref::layer_norm(h, b.na_w, &b.na_b, k_eps);
        const Arr a = attention(ref::linear(b.q_w, x, &b.q_b), ref::linear(b.k_w, x, &b.k_b),
                                ref::linear(b.v_w, x, &b.v_b));
        h = ref::add(h, ref::linear(b.o_w, a, &b.o_b));
        const Arr y = ref::layer_norm(h, b.nf_w, &b.nf_b, k_eps);
        h = ref::add(h, ref::linear(b.f2_w, ref::map(ref::linear(b.f1_w, y, &b.f1_b), ref::relu), &b.f2_b));
    }
    return h;
}

// Fills the fields that describe the test's encoder and adaptor; the rest keep their defaults.
FunAsrNanoHParams hparams(int n_main, int n_tp, int n_adaptor) {
    FunAsrNanoHParams hp;
    // The hyperparameter counts the projecting block, the argument does not: 2 main blocks give 3.
    hp.enc_n_blocks = n_main + 1;
    hp.enc_tp_blocks = n_tp;
    hp.enc_d_model = D;
    hp.enc_d_input = I;
    hp.enc_n_heads = H;
    hp.enc_d_ff = F;
    hp.enc_kernel_size = K;
    hp.ad_n_blocks = n_adaptor;
    hp.ad_encoder_dim = D;
    hp.ad_llm_dim = L;
    hp.ad_pre_ffn_dim = PRE;
    hp.ad_block_ffn_dim = BF;
    hp.ad_n_heads = AH;
    hp.ad_d_head = DH;
    hp.ad_layer_norm_eps = (float) k_eps;
    return hp;
}

// For F16 this also rounds the caller's reference weights, so both sides compute with identical
// values and the tolerance has to cover arithmetic alone. Hence the reference must be evaluated
// after upload().
ggml_tensor * mat(GraphRunner & r, Arr & a, ggml_type type) {
    if (type == GGML_TYPE_F16) a = testkit::round_f16(a);
    return r.input(a, type);
}

// Takes the model by non-const reference because of that rounding. Matrices get type t, while
// biases and norm weights go through the runner's default type. It fills encoder and adaptor
// weights alike, whichever graph is built next.
FunAsrNanoWeights upload(GraphRunner & r, RefModel & m, ggml_type t) {
    FunAsrNanoWeights w;
    w.encoder = testkit::upload_sanm_encoder(r, m.enc, t);
    w.ad_linear1_w = mat(r, m.l1_w, t);
    w.ad_linear1_b = r.input(m.l1_b);
    w.ad_linear2_w = mat(r, m.l2_w, t);
    w.ad_linear2_b = r.input(m.l2_b);
    for (auto & b : m.blocks) {
        AdaptorBlock a;
        a.norm_attn_w = r.input(b.na_w);
        a.norm_attn_b = r.input(b.na_b);
        a.q_w = mat(r, b.q_w, t);
        a.q_b = r.input(b.q_b);
        a.k_w = mat(r, b.k_w, t);
        a.k_b = r.input(b.k_b);
        a.v_w = mat(r, b.v_w, t);
        a.v_b = r.input(b.v_b);
        a.out_w = mat(r, b.o_w, t);
        a.out_b = r.input(b.o_b);
        a.norm_ffn_w = r.input(b.nf_w);
        a.norm_ffn_b = r.input(b.nf_b);
        a.fc1_w = mat(r, b.f1_w, t);
        a.fc1_b = r.input(b.f1_b);
        a.fc2_w = mat(r, b.f2_w, t);
        a.fc2_b = r.input(b.f2_b);
        w.ad_blocks.push_back(a);
    }
    return w;
}

Arr as_arr(const std::vector<float> & v, int64_t n0, int64_t n1) {
    Arr a(n0, n1);
    for (size_t i = 0; i < v.size(); ++i) a.v[i] = v[i];
    return a;
}

// One parameter row; tol bounds the largest absolute difference of any element, for the encoder
// and the adaptor alike.
struct GraphCase {
    const char * name;
    int n_main, n_tp, n_adaptor, T;
    ggml_type matrix_type;
    double tol;
};

// GoogleTest finds this by argument-dependent lookup, so failures show the case name instead of
// the struct's bytes.
void PrintTo(const GraphCase & c, std::ostream * os) { *os << c.name; }

class FunAsrNanoEncoderAdaptor : public ::testing::TestWithParam<GraphCase> {};

TEST_P(FunAsrNanoEncoderAdaptor, MatchReference) {
    const GraphCase c = GetParam();
    // A fixed seed makes a failure repeatable.
    ref::Rng rng(57);
    RefModel m = random_model(rng, c.n_main, c.n_tp, c.n_adaptor);
    const FunAsrNanoHParams hp = hparams(c.n_main, c.n_tp, c.n_adaptor);
    const Arr frames = rng.uniform(1.0, I, c.T);

    GraphRunner r;
    const FunAsrNanoWeights w = upload(r, m, c.matrix_type);
    const EncoderGraph eg = build_encoder_graph(r.ctx(), w, hp, c.T);
    ASSERT_NE(eg.graph, nullptr);
    r.fill_graph_input(eg.features, frames);
    r.fill_graph_input(eg.positions, position_rows(c.T));
    const Arr enc = r.run1(eg.out);
    const Arr enc_ref = reference_encoder(m, frames);
    EXPECT_LT(ref::max_abs_diff(enc, enc_ref), c.tol);
    // The stage names the dumps use.
    EXPECT_STREQ(ggml_get_name(eg.block0), "enc.encoders0.0.out");
    EXPECT_STREQ(ggml_get_name(eg.enc_first), "enc.encoders.0.out");
    // With one main block, first and last are the same stage, enc.encoders.0.out; with three the
    // last is enc.encoders.2.out.
    EXPECT_STREQ(ggml_get_name(eg.enc_last), ("enc.encoders." + std::to_string(c.n_main - 1) + ".out").c_str());
    EXPECT_EQ(eg.tp_first == nullptr, c.n_tp == 0);

    // A second runner keeps the adaptor graph apart from the encoder's. Uploading m again is
    // harmless for F16, as values already rounded do not change.
    GraphRunner r2;
    const FunAsrNanoWeights w2 = upload(r2, m, c.matrix_type);
    const AdaptorGraph ag = build_adaptor_graph(r2.ctx(), w2, hp, c.T);
    ASSERT_NE(ag.graph, nullptr);
    // Fed with the reference encoder output, not the graph's, so an encoder error cannot spill
    // into the adaptor comparison.
    r2.fill_graph_input(ag.input, enc_ref);
    const Arr ad = r2.run1(ag.out);
    EXPECT_EQ(ad.ne[1], c.T);  // every frame is kept
    EXPECT_LT(ref::max_abs_diff(ad, reference_adaptor(m, enc_ref)), c.tol);
}

// The rows cover absent tp and adaptor blocks and a single frame, where attention has one score
// and its softmax is 1. F16 gets ten times the tolerance.
INSTANTIATE_TEST_SUITE_P(
    Cases, FunAsrNanoEncoderAdaptor,
    ::testing::Values(GraphCase{"two_main_one_tp", 2, 1, 1, 9, GGML_TYPE_F32, 2e-3},
                      GraphCase{"one_main_no_tp_two_adaptor_blocks", 1, 0, 2, 5, GGML_TYPE_F32, 2e-3},
                      GraphCase{"no_adaptor_blocks_one_frame", 3, 2, 0, 1, GGML_TYPE_F32, 2e-3},
                      GraphCase{"f16_matrices", 2, 1, 1, 7, GGML_TYPE_F16, 2e-2}));

TEST(FunAsrNanoGraphs, AudioTokenCount) {
    struct Row {
        int T;
        bool lfr;
        int expected;
    };
    // With the low frame rate the rows follow T / 8 rounded up: 8 gives 1, 9 gives 2, 100 gives
    // 13. Zero frames still count as 1. Without it the count is T itself.
    for (const Row & r : {Row{1, true, 1}, Row{8, true, 1}, Row{9, true, 2}, Row{16, true, 2}, Row{17, true, 3},
                          Row{100, true, 13}, Row{0, true, 1}, Row{100, false, 100}}) {
        EXPECT_EQ(compute_fake_token_len(r.T, r.lfr), r.expected) << r.T << " " << r.lfr;
    }
}

TEST(FunAsrNanoGraphs, RefusedBuilds) {
    FunAsrNanoHParams hp = hparams(2, 1, 1);
    // Default-constructed weights, decoder view and cache: a builder has to refuse before it reads
    // a tensor from them.
    FunAsrNanoWeights w;
    LogCapture log;
    GraphRunner r;
    EXPECT_EQ(build_encoder_graph(r.ctx(), w, hp, 0).graph, nullptr);
    EXPECT_EQ(build_adaptor_graph(r.ctx(), w, hp, 0).graph, nullptr);
    qwen_decoder::DecoderView dec;
    causal_lm::KvCache kv;
    // 2 + 3 + 4 = 9 does not match the prompt length 10.
    EXPECT_EQ(build_prefill_graph(r.ctx(), dec, kv, 10, 3, 2, 4, true, true).graph, nullptr);
    // 2 + 3 + 5 = 10 passes the length check, so the build gets as far as the cache check.
    EXPECT_EQ(build_prefill_graph(r.ctx(), dec, kv, 10, 3, 2, 5, true, true).graph, nullptr);  // no cache
    EXPECT_EQ(build_step_graph(r.ctx(), dec, kv, 0, true).graph, nullptr);
    EXPECT_EQ(build_prefill_graph_batched(r.ctx(), dec, kv, 4, 1, 2, false).graph, nullptr);
    EXPECT_EQ(build_step_graph_batched(r.ctx(), dec, kv, 4, 2, true).graph, nullptr);
    const std::vector<std::string> e = log.errors();
    // Fatal, because the lines below index up to e[6]. The indices follow the order of the calls
    // above, so a new refusal belongs at the end.
    ASSERT_GE(e.size(), 7u);
    EXPECT_NE(e[0].find("funasr_nano encoder: invalid arg"), std::string::npos) << e[0];
    EXPECT_NE(e[1].find("funasr_nano adaptor: invalid arg (T_in=0)"), std::string::npos) << e[1];
    EXPECT_NE(e[2].find("funasr_nano decoder: prefix_len(2) + T_audio(3) + suffix_len(4) != T_prompt(10)"),
              std::string::npos)
        << e[2];
    EXPECT_NE(e[3].find("funasr_nano decoder: kv_cache not initialized"), std::string::npos) << e[3];
    EXPECT_NE(e[4].find("funasr_nano step: invalid arg (max_n_kv=0)"), std::string::npos) << e[4];
    EXPECT_NE(e[5].find("funasr_nano prefill(batched): invalid arg"), std::string::npos) << e[5];
    EXPECT_NE(e[6].find("funasr_nano step(batched): invalid arg"), std::string::npos) << e[6];
}

}  // namespace
}  // namespace vocrit::funasr_nano
