// The gigaam encoder graph against the double-precision reference on random weights: single
// utterances, a masked batch of unequal lengths, and a model without blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "arch/gigaam/graphs.h"
#include "nn/reference/attention.h"
#include "nn/reference/conformer.h"
#include "nn/reference/graph_runner.h"
#include "nn/reference/ops.h"

namespace vocrit::gigaam {
namespace {

using ref::Arr;
using testkit::GraphRunner;

// The values keep the graph's own rules: 16 / 2 gives a head size of 8, which is even as the
// rotary embedding needs, and both kernels are odd, so a padding of (3 - 1) / 2 = 1 is symmetric.
constexpr int k_mels = 8, k_d = 16, k_heads = 2, k_ff = 24, k_kernel = 3, k_subs = 3;

// One set of weights serves both sides of the comparison: `upload` hands it to the ggml graph and
// `reference_encoder` computes with it directly. Convolution kernels are held as [kernel, input
// channels, output channels].
struct RefModel {
    Arr conv0_w, conv0_b, conv2_w, conv2_b;
    std::vector<ref::BlockWeights> blocks;
};

// All arrays come from one generator in a fixed order, so a draw inserted in the middle changes
// every array after it. With n_layers 0 only the two subsampling convolutions are filled.
RefModel random_model(int n_layers, uint32_t seed) {
    ref::Rng rng(seed);
    RefModel m;
    m.conv0_w = rng.uniform(0.3, k_subs, k_mels, k_d);
    m.conv0_b = rng.uniform(0.1, k_d);
    m.conv2_w = rng.uniform(0.3, k_subs, k_d, k_d);
    m.conv2_b = rng.uniform(0.1, k_d);
    for (int i = 0; i < n_layers; ++i) m.blocks.push_back(ref::random_block(rng, k_d, k_ff, k_heads, k_kernel, true));
    return m;
}

// These must describe the shapes `random_model` draws, because the graph builder checks the
// weights against them. The Mel count is set twice, as the encoder's input width and as the
// front-end's band count.
GigaamHParams hparams(int n_layers) {
    GigaamHParams hp;
    hp.n_layers = n_layers;
    hp.d_model = k_d;
    hp.n_heads = k_heads;
    hp.d_ff = k_ff;
    hp.conv_kernel = k_kernel;
    hp.subs_kernel_size = k_subs;
    hp.feat_in = k_mels;
    hp.num_mels = k_mels;
    return hp;
}

// Only the linear matrices take the type `mt`; norms, biases and convolution kernels keep the
// runner's default. A matrix that gains or loses `mt` here must also enter or leave the rounding
// list in MatchesTheReference, or the two sides compute with different numbers.
GigaamWeights upload(GraphRunner & r, const RefModel & m, ggml_type mt) {
    GigaamWeights w;
    w.pre_conv0_w = r.input(m.conv0_w);
    w.pre_conv0_b = r.input(m.conv0_b);
    w.pre_conv2_w = r.input(m.conv2_w);
    w.pre_conv2_b = r.input(m.conv2_b);
    for (const ref::BlockWeights & b : m.blocks) {
        GigaamBlock g;
        g.norm_ff1_w = r.input(b.ff1_norm_w);
        g.norm_ff1_b = r.input(b.ff1_norm_b);
        g.ff1_linear1_w = r.input(b.ff1_w1, mt);
        g.ff1_linear1_b = r.input(b.ff1_b1);
        g.ff1_linear2_w = r.input(b.ff1_w2, mt);
        g.ff1_linear2_b = r.input(b.ff1_b2);
        g.norm_conv_w = r.input(b.conv_norm_w);
        g.norm_conv_b = r.input(b.conv_norm_b);
        // The reference stores pointwise weights as matrices, while the graph takes them as
        // kernels of width 1, so only the shape changes. The first one has 2 * 16 = 32 output
        // channels because the gated unit that follows halves them to 16.
        g.conv_pointwise1_w = r.input(b.pw1_w.reshaped(1, k_d, 2 * k_d));
        g.conv_pointwise1_b = r.input(b.pw1_b);
        // A depthwise kernel has a single input channel for each of the 16 filters, hence the
        // middle dimension of 1.
        g.conv_depthwise_w = r.input(b.dw_w.reshaped(k_kernel, 1, k_d));
        g.conv_depthwise_b = r.input(b.dw_b);
        g.conv_ln_w = r.input(b.conv_ln_w);
        g.conv_ln_b = r.input(b.conv_ln_b);
        g.conv_pointwise2_w = r.input(b.pw2_w.reshaped(1, k_d, k_d));
        g.conv_pointwise2_b = r.input(b.pw2_b);
        g.norm_attn_w = r.input(b.att_norm_w);
        g.norm_attn_b = r.input(b.att_norm_b);
        g.attn_linear_q_w = r.input(b.q_w, mt);
        g.attn_linear_q_b = r.input(b.q_b);
        g.attn_linear_k_w = r.input(b.k_w, mt);
        g.attn_linear_k_b = r.input(b.k_b);
        g.attn_linear_v_w = r.input(b.v_w, mt);
        g.attn_linear_v_b = r.input(b.v_b);
        g.attn_linear_out_w = r.input(b.out_w, mt);
        g.attn_linear_out_b = r.input(b.out_b);
        g.norm_ff2_w = r.input(b.ff2_norm_w);
        g.norm_ff2_b = r.input(b.ff2_norm_b);
        g.ff2_linear1_w = r.input(b.ff2_w1, mt);
        g.ff2_linear1_b = r.input(b.ff2_b1);
        g.ff2_linear2_w = r.input(b.ff2_w2, mt);
        g.ff2_linear2_b = r.input(b.ff2_b2);
        g.norm_out_w = r.input(b.out_norm_w);
        g.norm_out_b = r.input(b.out_norm_b);
        w.blocks.push_back(g);
    }
    return w;
}

// Turns an absent bias into the null pointer that the reference functions take for "no bias". The
// result points at the argument itself, so the array must outlive the call that uses it.
const Arr * opt(const Arr & a) { return a.empty() ? nullptr : &a; }

// Subsampling stage: convolution, bias, ReLU, then only the first `valid[b]` frames kept.
Arr stage(const Arr & x, const Arr & k, const Arr & bias, const std::vector<int> & valid) {
    // With stride 2 and padding 1 a length L becomes (L - 1) / 2 + 1, for example 37 to 19 and
    // then 19 to 10.
    Arr y = ref::conv1d(x, k, 2, (k_subs - 1) / 2, 1);  // [L', D, B]
    // The zeroing comes after the bias. Done before it, padded frames would hold relu(bias), and
    // the next convolution, whose kernel reaches one frame past the last real one, would mix that
    // into the utterance.
    for (int64_t b = 0; b < y.ne[2]; ++b)
        for (int64_t c = 0; c < y.ne[1]; ++c)
            for (int64_t t = 0; t < y.ne[0]; ++t)
                y(t, c, b) = t < valid[static_cast<size_t>(b)] ? ref::relu(y(t, c, b) + bias(c)) : 0.0;
    return y;
}

// The encoder on mel [T_mel, M, B]; `frames` are each item's real frame count.
Arr reference_encoder(const RefModel & m, const Arr & mel, const std::vector<int> & frames, bool masked) {
    // Written apart from the graph builder and in double precision, this follows the same steps:
    // two subsampling stages, the blocks, and a result laid out as [D, T, B].
    const int64_t B = mel.ne[2], T_mel = mel.ne[0];
    std::vector<int> v1, v2, lens;
    for (int f : frames) {
        // Without masks the whole width counts as real for every item, so `stage` then zeroes
        // nothing.
        const int n = masked ? f : static_cast<int>(T_mel);
        // Valid lengths shrink exactly as the tensor does. The closed form for two stages equals
        // applying the first one twice: 22 frames give 11 and then 6, and (22 - 1) / 4 + 1 is also
        // 6.
        v1.push_back((n - 1) / 2 + 1);
        v2.push_back((n - 1) / 4 + 1);
    }
    Arr x = ref::transpose01(stage(stage(mel, m.conv0_w, m.conv0_b, v1), m.conv2_w, m.conv2_b, v2));  // [D, T, B]
    const int64_t T = x.ne[1];
    Arr key_pad(T, 1, 1, B);
    Arr time_mask(T, 1, B);
    for (int64_t b = 0; b < B; ++b)
        for (int64_t t = 0; t < T; ++t) {
            // The two masks act differently. `key_pad` is added to the attention scores, where
            // -1e30 leaves a padded key no weight after the softmax; `time_mask` multiplies, so a
            // padded frame becomes zero in the convolution module.
            const bool valid = t < v2[static_cast<size_t>(b)];
            key_pad(t, 0, 0, b) = valid ? 0.0 : -1e30;
            time_mask(t, 0, b) = valid ? 1.0 : 0.0;
        }
    // Evaluation order is feed-forward, attention, convolution, feed-forward, final norm. The
    // attention comes before the convolution although `upload` lists their weights the other way
    // round.
    for (const ref::BlockWeights & w : m.blocks) {
        const Arr x1 = ref::macaron(x, w.ff1_norm_w, w.ff1_norm_b, w.ff1_w1, w.ff1_b1, w.ff1_w2, w.ff1_b2);
        const Arr h = ref::layer_norm(x1, w.att_norm_w, opt(w.att_norm_b), 1e-5);
        // The rotation is applied to the normalised input before the query and key projections,
        // not to their results, and the values are projected from the unrotated `h`. Moving it
        // behind the projections would give different scores.
        const Arr r = ref::rope_neox(h, k_heads, 5000.0);
        const Arr o = ref::self_attention(ref::linear(w.q_w, r, opt(w.q_b)), ref::linear(w.k_w, r, opt(w.k_b)),
                                          ref::linear(w.v_w, h, opt(w.v_b)), k_heads, masked ? &key_pad : nullptr);
        const Arr x2 = ref::add(x1, ref::linear(w.out_w, o, opt(w.out_b)));
        ref::ConvConfig cfg;
        cfg.K = k_kernel;
        cfg.layer_norm = true;
        cfg.time_mask = masked ? &time_mask : nullptr;
        // The module receives the normalised input but its residual is added outside, from the
        // unnormalised `x2`.
        const Arr c = ref::conv_module(ref::layer_norm(x2, w.conv_norm_w, opt(w.conv_norm_b), 1e-5), w, cfg);
        const Arr x3 = ref::add(x2, c);
        const Arr x4 = ref::macaron(x3, w.ff2_norm_w, w.ff2_norm_b, w.ff2_w1, w.ff2_b1, w.ff2_w2, w.ff2_b2);
        x = ref::layer_norm(x4, w.out_norm_w, opt(w.out_norm_b), 1e-5);
    }
    return x;
}

// Supplies the encoder frame indices 0 to n - 1 that the graph expects as its positions input.
std::vector<int32_t> iota(int64_t n) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int32_t>(i);
    return v;
}

// `backend_name` is only passed to the graph builder, where it selects how attention is built; the
// runner is created the same way for every case. `tolerance` bounds the largest absolute
// difference over all real frames.
struct Case {
    const char * what;
    int n_layers;
    std::vector<int> frames;  // one entry per batch item
    bool masked;
    ggml_type matrix_type;
    const char * backend_name;
    double tolerance;
};

TEST(GigaamEncoderGraph, MatchesTheReference) {
    const std::vector<Case> cases = {
        {"one utterance", 2, {37}, false, GGML_TYPE_F32, "CPU", 2e-4},
        {"one utterance, flash attention", 2, {37}, false, GGML_TYPE_F32, "Metal", 2e-4},
        {"F16 matrices", 1, {20}, false, GGML_TYPE_F16, "CPU", 3e-2},
        {"masked batch of unequal lengths", 2, {37, 22, 9}, true, GGML_TYPE_F32, "CPU", 2e-4},
        {"equal-length batch without masks", 1, {16, 16}, false, GGML_TYPE_F32, "CPU", 2e-4},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const RefModel m = random_model(c.n_layers, 11);
        const int B = static_cast<int>(c.frames.size());
        // The batch is as wide as its longest item: 37 for lengths 37, 22 and 9.
        const int T_mel = *std::max_element(c.frames.begin(), c.frames.end());
        ref::Rng rng(5);
        Arr mel = rng.uniform(1.0, T_mel, k_mels, B);
        for (int b = 0; b < B; ++b)  // padding is zero, as the packed batch holds it
            for (int ch = 0; ch < k_mels; ++ch)
                for (int t = c.frames[static_cast<size_t>(b)]; t < T_mel; ++t) mel(t, ch, b) = 0.0;

        GraphRunner r;
        // The reference has to use the weights the graph really sees. With F16 matrices it
        // therefore gets copies rounded to half precision, so the comparison measures the
        // arithmetic and not the loss in storage.
        RefModel rounded = m;
        const GigaamWeights w = upload(r, m, c.matrix_type);
        if (c.matrix_type == GGML_TYPE_F16) {
            for (ref::BlockWeights & b : rounded.blocks)
                for (Arr * a : {&b.ff1_w1, &b.ff1_w2, &b.q_w, &b.k_w, &b.v_w, &b.out_w, &b.ff2_w1, &b.ff2_w2})
                    *a = testkit::round_f16(*a);
        }
        const EncoderBuild b =
            build_encoder_graph(r.ctx(), w, hparams(c.n_layers), T_mel, GGML_TYPE_F32, c.backend_name, B, c.masked);
        ASSERT_NE(b.graph, nullptr);
        ASSERT_NE(b.encoded, nullptr);
        EXPECT_STREQ(ggml_get_name(b.encoded), "rnnt.encoded");
        EXPECT_TRUE(b.encoded->flags & GGML_TENSOR_FLAG_OUTPUT);
        // Masks exist only in a masked graph, so the fills below must stay under the same
        // condition.
        EXPECT_EQ(b.attn_pad_mask != nullptr, c.masked);
        r.fill_graph_input(b.mel_in, mel);
        const int64_t T_enc = (T_mel - 1) / 4 + 1;
        r.fill_graph_input_i32(b.positions, iota(T_enc));
        std::vector<int> v1, v2;
        for (int f : c.frames) {
            v1.push_back((f - 1) / 2 + 1);
            v2.push_back((f - 1) / 4 + 1);
        }
        if (c.masked) {
            // Builds one mask row per item in storage order, the frame index running fastest. For
            // 22 Mel frames in a batch 10 encoder frames wide, item 1 has 6 valid frames: entries
            // 10 to 15 are kept and 16 to 19 masked. `n3` above 1 only moves the batch from the
            // third dimension to the fourth.
            auto rows = [&](int width, const std::vector<int> & valid, bool additive, int64_t n3) {
                Arr a = n3 > 1 ? Arr(width, 1, 1, B) : Arr(width, 1, B);
                for (int i = 0; i < B; ++i)
                    for (int t = 0; t < width; ++t) {
                        const bool ok = t < valid[static_cast<size_t>(i)];
                        a.v[static_cast<size_t>(i * width + t)] = additive ? (ok ? 0.0 : -1e30) : (ok ? 1.0 : 0.0);
                    }
                return a;
            };
            // The first mask works on the half-rate frames between the two convolutions, so its
            // width comes from the graph tensor and not from `T_enc`.
            r.fill_graph_input(b.sub_mask_1, rows(static_cast<int>(b.sub_mask_1->ne[0]), v1, false, 1));
            r.fill_graph_input(b.sub_mask_2, rows(static_cast<int>(T_enc), v2, false, 1));
            r.fill_graph_input(b.attn_pad_mask, rows(static_cast<int>(T_enc), v2, true, B));
            // Same numbers as the second subsampling mask, but the convolution module takes them
            // with four dimensions and the batch in the third.
            r.fill_graph_input(b.conv_pad_mask, rows(static_cast<int>(T_enc), v2, false, 1).reshaped(T_enc, 1, B, 1));
        }
        const std::vector<Arr> got = r.run({b.encoded, b.enc_out});
        const Arr want = reference_encoder(rounded, mel, c.frames, c.masked);
        ASSERT_EQ(got[0].ne[1], T_enc);
        // Only each item's own frames count; padded frames hold whatever the masks leave.
        double worst = 0.0;
        // For lengths 37, 22 and 9 this compares 10, 6 and 3 frames.
        for (int i = 0; i < B; ++i)
            for (int t = 0; t < v2[static_cast<size_t>(i)]; ++t)
                for (int ch = 0; ch < k_d; ++ch) {
                    worst = std::max(worst, std::abs(got[0](ch, t, i) - want(ch, t, i)));
                    // Exact equality is right here: both outputs come from one run, and a
                    // transpose moves values without computing.
                    ASSERT_EQ(got[1](t, ch, i), got[0](ch, t, i));  // enc.out is the transpose
                }
        EXPECT_LT(worst, c.tolerance);
    }
}

// The builder still returns a usable graph, but with no `encoded` tensor and no positions input.
// Callers have to test `encoded` before reading it; the end-to-end test of such a model relies on
// that error path.
TEST(GigaamEncoderGraph, WithoutBlocksEndsAtTheSubsampling) {
    const RefModel m = random_model(0, 3);
    GraphRunner r;
    const GigaamWeights w = upload(r, m, GGML_TYPE_F32);
    const EncoderBuild b = build_encoder_graph(r.ctx(), w, hparams(0), 5, GGML_TYPE_F32, "CPU", 1, false);
    ASSERT_NE(b.graph, nullptr);
    EXPECT_EQ(b.encoded, nullptr);
    EXPECT_EQ(b.positions, nullptr);
    EXPECT_EQ(b.enc_out, b.subsample_out);
    EXPECT_EQ(b.enc_out->ne[1], 2);  // 5 Mel frames give 2 encoder frames
}

TEST(GigaamEncoderGraph, RefusesBadArgumentsAndMismatchedWeights) {
    const RefModel m = random_model(1, 3);
    GraphRunner r;
    const GigaamWeights w = upload(r, m, GGML_TYPE_F32);
    // A null context and a zero frame count are refused before the Mel input is created, so even
    // `mel_in` stays null.
    EXPECT_EQ(build_encoder_graph(nullptr, w, hparams(1), 5, GGML_TYPE_F32, "CPU", 1, false).mel_in, nullptr);
    EXPECT_EQ(build_encoder_graph(r.ctx(), w, hparams(1), 0, GGML_TYPE_F32, "CPU", 1, false).mel_in, nullptr);
    // `feat_in` remains 8, so only the band count disagrees with the kernel's 8 input channels.
    GigaamHParams hp = hparams(1);
    hp.num_mels = 7;  // not what the first convolution takes
    EXPECT_EQ(build_encoder_graph(r.ctx(), w, hp, 5, GGML_TYPE_F32, "CPU", 1, false).graph, nullptr);
}

TEST(GigaamEncoderGraph, ManyBlocksAreRefusedBeforeGgmlRunsOutOfRoom) {
    const RefModel m = random_model(1, 3);
    GraphRunner r;
    GigaamWeights w = upload(r, m, GGML_TYPE_F32);
    w.blocks.assign(400, w.blocks[0]);
    // This graph gets a context of its own, 4 MiB for tensor headers and graph only, since
    // `no_alloc` keeps tensor data out. The weights stay in the runner's context.
    ggml_init_params ip = {};
    ip.mem_size = 4194304;
    ip.no_alloc = true;
    ggml_context * ctx = ggml_init(ip);
    const EncoderBuild b = build_encoder_graph(ctx, w, hparams(400), 50, GGML_TYPE_F32, "CPU", 1, false);
    EXPECT_EQ(b.graph, nullptr);
    ggml_free(ctx);
}

}  // namespace
}  // namespace vocrit::gigaam
