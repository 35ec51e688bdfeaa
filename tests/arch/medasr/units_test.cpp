// The medasr encoder graph against the double-precision reference on random weights, the
// subsampling lengths, and the greedy CTC rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "arch/medasr/decode.h"
#include "arch/medasr/graphs.h"
#include "nn/reference/attention.h"
#include "nn/reference/conformer.h"
#include "nn/reference/graph_runner.h"
#include "nn/reference/ops.h"

namespace vocrit::medasr {
namespace {

using ref::Arr;
using testkit::GraphRunner;

// With blank 0, frame 0 gives 5, frame 1 repeats it, and the blank at frame 2 lets frame 3 give 5
// again. Id 2 at frame 4 is dropped. Frame 5 gives 7 and frame 6 repeats it. Id 3 at frame 7 is
// dropped too but still counts as the previous id, so the 7 at frame 8 is new. Each token is
// reported with the first frame of its run.
TEST(MedAsrCtcDecoder, SpecialIdsAreDroppedButStillSuppressRepeats) {
    const int V = 8;
    const std::vector<int> argmax = {5, 5, 0, 5, 2, 7, 7, 3, 7};
    std::vector<float> logits(argmax.size() * V, 0.0f);
    // Each row of V values has a single 1 among zeros, so the winner of a frame is never a tie.
    for (size_t t = 0; t < argmax.size(); ++t) logits[t * V + static_cast<size_t>(argmax[t])] = 1.0f;
    // The old contents must be gone afterwards: the decoder replaces the output lists instead of
    // appending to them.
    std::vector<int32_t> tokens = {42}, frames = {42};
    decode_ctc_greedy(logits.data(), V, static_cast<int>(argmax.size()), 0, tokens, frames);
    EXPECT_EQ(tokens, (std::vector<int32_t>{5, 5, 7, 7}));
    EXPECT_EQ(frames, (std::vector<int32_t>{0, 3, 5, 8}));
    // Another blank id: 0 is then an ordinary token, and the blank separates repeats.
    decode_ctc_greedy(logits.data(), V, static_cast<int>(argmax.size()), 5, tokens, frames);
    // Now frames 0, 1 and 3 are blanks, frame 2 gives the ordinary token 0, and the two 7s come
    // out as before.
    EXPECT_EQ(tokens, (std::vector<int32_t>{0, 7, 7}));
    EXPECT_EQ(frames, (std::vector<int32_t>{2, 5, 8}));
}

// Each convolution turns n frames into (n - 3) / 2 + 1, rounded down, or 0 when n is below the
// kernel size. So 100 becomes 49 and then 24, 60 becomes 29 and then 14, and 7 becomes 3 and then
// 1. With 6 the first gives 2, too few for the second, and 2 already fails at the first.
TEST(MedAsrSubsampling, UnpaddedConvolutionLengths) {
    EXPECT_EQ(encoder_frames(7, 3, 2), 1);
    EXPECT_EQ(encoder_frames(6, 3, 2), 0);  // fewer than S + 2(S - 1) frames
    EXPECT_EQ(encoder_frames(100, 3, 2), 24);
    EXPECT_EQ(encoder_frames(60, 3, 2), 14);
    EXPECT_EQ(encoder_frames(2, 3, 2), 0);
}

// The widths all differ, so a swapped dimension gives a shape error or wrong values instead of
// passing unnoticed. Two heads of size 8 meet the rotary embedding's need for an even head size.
constexpr int k_mels = 8, k_d = 16, k_heads = 2, k_ff = 24, k_sub = 3, k_chan = 12, k_vocab = 9;

// The single source of weights for both sides of the comparison: reference_logits reads them
// directly and upload hands the same values to the graph under test.
struct RefModel {
    Arr dense0_w, dense0_b, conv0_w, conv0_b, conv1_w, conv1_b, dense1_w, dense1_b;
    std::vector<ref::BlockWeights> blocks;  // ff1_w1 up, ff1_w2 down, no biases, bn_scale / bn_shift folded
    Arr out_norm, proj_w, proj_b;
};

// All draws come from one generator, so the values depend on the order of these lines as well as
// on the seed. Moving or adding a draw changes every weight after it.
RefModel random_model(int n_layers, int K, uint32_t seed) {
    ref::Rng rng(seed);
    RefModel m;
    m.dense0_w = rng.uniform(0.4, k_mels, k_d);
    m.dense0_b = rng.uniform(0.1, k_d);
    m.conv0_w = rng.uniform(0.2, k_sub, k_d, k_d);
    m.conv0_b = rng.uniform(0.1, k_d);
    m.conv1_w = rng.uniform(0.2, k_sub, k_d, k_chan);
    m.conv1_b = rng.uniform(0.1, k_chan);
    m.dense1_w = rng.uniform(0.3, k_chan, k_d);
    m.dense1_b = rng.uniform(0.1, k_d);
    for (int i = 0; i < n_layers; ++i) {
        ref::BlockWeights b = ref::random_block(rng, k_d, k_ff, k_heads, K, false);
        m.blocks.push_back(b);
    }
    m.out_norm = rng.near_one(0.2, k_d);
    m.proj_w = rng.uniform(0.5, k_d, k_vocab);
    m.proj_b = rng.uniform(0.1, k_vocab);
    return m;
}

MedAsrHParams hparams(int n_layers, int K) {
    MedAsrHParams hp;
    hp.n_layers = n_layers;
    hp.hidden = k_d;
    hp.n_heads = k_heads;
    hp.intermediate = k_ff;
    hp.conv_kernel = K;
    hp.conv_residual_w0 = 1.0f;
    hp.conv_residual_w1 = 0.5f;
    // The feed-forward pair differs from the convolution pair (1.0 and 0.5), and its skip weight
    // is not 1. A graph that mixed up the pairs or left out the skip factor would therefore miss
    // the reference.
    hp.ff_residual_w0 = 0.75f;
    hp.ff_residual_w1 = 0.5f;
    hp.layer_norm_eps = 1e-6f;
    hp.max_pos_emb = 1000;
    hp.rope_theta = 10000.0f;
    hp.num_mel_bins = hp.num_mels = k_mels;
    hp.sub_kernel = k_sub;
    hp.sub_stride = 2;
    hp.sub_n_layers = 2;
    hp.subsampling_channels = k_chan;
    hp.vocab_size = k_vocab;
    return hp;
}

// The returned struct holds handles to tensors made by the runner, so the runner must outlive it.
// The folded batch-norm values are kept as plain lists, one entry per block in block order, and
// not as tensors; the graph takes them as inputs that the test fills before the run.
MedAsrWeights upload(GraphRunner & r, const RefModel & m, int K) {
    MedAsrWeights w;
    w.dense_0_w = r.input(m.dense0_w);
    w.dense_0_b = r.input(m.dense0_b);
    w.conv_0_w = r.input(m.conv0_w);
    w.conv_0_b = r.input(m.conv0_b);
    w.conv_1_w = r.input(m.conv1_w);
    w.conv_1_b = r.input(m.conv1_b);
    w.dense_1_w = r.input(m.dense1_w);
    w.dense_1_b = r.input(m.dense1_b);
    for (const ref::BlockWeights & b : m.blocks) {
        MedAsrBlock g;
        g.norm_ff1 = r.input(b.ff1_norm_w);
        g.ff1_up = r.input(b.ff1_w1);
        g.ff1_down = r.input(b.ff1_w2);
        g.norm_attn = r.input(b.att_norm_w);
        g.attn_q = r.input(b.q_w);
        g.attn_k = r.input(b.k_w);
        g.attn_v = r.input(b.v_w);
        g.attn_o = r.input(b.out_w);
        g.norm_conv = r.input(b.conv_norm_w);
        // The same numbers are viewed as convolution kernels with the width first: 1 for the
        // pointwise ones and K for the depthwise one, which has a single input channel per group.
        // The first pointwise kernel has 2 * 16 = 32 outputs, as half of them gate the other half.
        g.conv_pointwise1 = r.input(b.pw1_w.reshaped(1, k_d, 2 * k_d));
        g.conv_depthwise = r.input(b.dw_w.reshaped(K, 1, k_d));
        g.conv_pointwise2 = r.input(b.pw2_w.reshaped(1, k_d, k_d));
        g.norm_ff2 = r.input(b.ff2_norm_w);
        g.ff2_up = r.input(b.ff2_w1);
        g.ff2_down = r.input(b.ff2_w2);
        g.norm_post = r.input(b.out_norm_w);
        w.blocks.push_back(g);
        w.bn_scale.emplace_back(b.bn_scale.v.begin(), b.bn_scale.v.end());
        w.bn_shift.emplace_back(b.bn_shift.v.begin(), b.bn_shift.v.end());
    }
    w.out_norm = r.input(m.out_norm);
    // The output projection is stored as a convolution of width 1, so it needs a leading dimension
    // of 1.
    w.ctc_proj_w = r.input(m.proj_w.reshaped(1, k_d, k_vocab));
    w.ctc_proj_b = r.input(m.proj_b);
    return w;
}

// Takes y by value, so the caller's array stays as it was. The bias is per channel and is added
// before the ReLU.
Arr relu_bias(Arr y, const Arr & bias) {  // y [T, C, B]
    for (int64_t b = 0; b < y.ne[2]; ++b)
        for (int64_t c = 0; c < y.ne[1]; ++c)
            for (int64_t t = 0; t < y.ne[0]; ++t) y(t, c, b) = ref::relu(y(t, c, b) + bias(c));
    return y;
}

// The weighted residual w0 * x + w1 * y, where x is the skip path and y the branch.
Arr weighted(const Arr & x, double w0, const Arr & y, double w1) { return ref::add(ref::scale(x, w0), ref::scale(y, w1)); }

// mel [M, T, B] (frame-major); lens = each item's encoder frames.
Arr reference_logits(const RefModel & m, const MedAsrHParams & hp, const Arr & mel, const std::vector<int> & lens,
                     bool masked) {
    const double eps = hp.layer_norm_eps;
    // Subsampling: a dense layer with ReLU, two stride-2 convolutions without padding, and a dense
    // layer back to the hidden size. The convolutions want time as the first dimension and the
    // dense layers want features first, hence the transposes on either side.
    Arr x = ref::map(ref::linear(m.dense0_w, mel, &m.dense0_b), ref::relu);
    x = relu_bias(ref::conv1d(ref::transpose01(x), m.conv0_w, 2, 0, 1), m.conv0_b);
    x = relu_bias(ref::conv1d(x, m.conv1_w, 2, 0, 1), m.conv1_b);
    x = ref::linear(m.dense1_w, ref::transpose01(x), &m.dense1_b);  // [D, T, B]
    const int64_t T = x.ne[1], B = x.ne[2];
    // The same valid range in two forms. Attention adds key_pad to its scores, and -1e30 brings
    // the weight of a padded key to zero after the softmax. The convolution module takes
    // time_mask, with 1 for real frames and 0 for padding. With lengths 9, 5 and 3, the last item
    // keeps frames 0 to 2 and masks 3 to 8.
    Arr key_pad(T, 1, 1, B), time_mask(T, 1, B);
    for (int64_t b = 0; b < B; ++b)
        for (int64_t t = 0; t < T; ++t) {
            const bool ok = t < lens[static_cast<size_t>(b)];
            key_pad(t, 0, 0, b) = ok ? 0.0 : -1e30;
            time_mask(t, 0, b) = ok ? 1.0 : 0.0;
        }
    // Feed-forward branch without its residual: norm, widen, SiLU, narrow. The caller adds the
    // weighted skip path.
    auto ff = [&](const Arr & v, const Arr & nw, const Arr & up, const Arr & down) {
        return ref::linear(down, ref::map(ref::linear(up, ref::layer_norm(v, nw, nullptr, eps)), ref::silu));
    };
    for (const ref::BlockWeights & w : m.blocks) {
        const Arr x1 = weighted(x, hp.ff_residual_w0, ff(x, w.ff1_norm_w, w.ff1_w1, w.ff1_w2), hp.ff_residual_w1);
        const Arr h = ref::layer_norm(x1, w.att_norm_w, nullptr, eps);
        // The rotary embedding turns queries and keys only; the values go into the attention as
        // they are.
        const Arr q = ref::rope_neox(ref::linear(w.q_w, h), k_heads, hp.rope_theta);
        const Arr k = ref::rope_neox(ref::linear(w.k_w, h), k_heads, hp.rope_theta);
        const Arr o = ref::self_attention(q, k, ref::linear(w.v_w, h), k_heads, masked ? &key_pad : nullptr);
        // The attention residual is a plain sum, unlike the weighted ones of the other branches.
        const Arr x2 = ref::add(x1, ref::linear(w.out_w, o));
        ref::ConvConfig cfg;
        cfg.K = hp.conv_kernel;
        // The padding adds up to K - 1, which keeps the number of frames. An even kernel gets the
        // extra frame on the right: K = 4 pads 1 on the left and 2 on the right.
        cfg.pad_left = (cfg.K - 1) / 2;
        cfg.pad_right = cfg.K - 1 - cfg.pad_left;
        cfg.time_mask = masked ? &time_mask : nullptr;
        // Only the convolution weights are copied. The module's layer norm is applied in the call
        // below, so its weight is left out here.
        ref::BlockWeights conv;
        conv.pw1_w = w.pw1_w;
        conv.dw_w = w.dw_w;
        conv.pw2_w = w.pw2_w;
        conv.bn_scale = w.bn_scale;
        conv.bn_shift = w.bn_shift;
        const Arr c = ref::conv_module(ref::layer_norm(x2, w.conv_norm_w, nullptr, eps), conv, cfg);
        const Arr x3 = weighted(x2, hp.conv_residual_w0, c, hp.conv_residual_w1);
        const Arr x4 = weighted(x3, hp.ff_residual_w0, ff(x3, w.ff2_norm_w, w.ff2_w1, w.ff2_w2), hp.ff_residual_w1);
        x = ref::layer_norm(x4, w.out_norm_w, nullptr, eps);
    }
    return ref::linear(m.proj_w, ref::layer_norm(x, m.out_norm, nullptr, eps), &m.proj_b);
}

// Positions 0 to n - 1 for the rotary embedding, one per encoder frame.
std::vector<int32_t> iota(int64_t n) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int32_t>(i);
    return v;
}

// The frames list gives the Mel frames of each utterance, and its length is the batch size.
struct Case {
    const char * what;
    int n_layers;
    int K;
    std::vector<int> frames;
    bool masked;
};

// Runs the graph and reference_logits on the same weights and input. The cases cover an even
// kernel with its uneven padding, a masked batch, and a batch of equal lengths that needs no
// masks.
TEST(MedAsrEncoderGraph, MatchesTheReference) {
    const std::vector<Case> cases = {
        {"one utterance", 2, 3, {41}, false},
        {"even depthwise kernel", 1, 4, {30}, false},
        {"masked batch of unequal lengths", 2, 3, {41, 23, 15}, true},
        {"equal-length batch", 1, 3, {20, 20}, false},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        const RefModel m = random_model(c.n_layers, c.K, 17);
        const MedAsrHParams hp = hparams(c.n_layers, c.K);
        const int B = static_cast<int>(c.frames.size());
        const int T_mel = *std::max_element(c.frames.begin(), c.frames.end());
        ref::Rng rng(3);
        Arr mel = rng.uniform(1.0, k_mels, T_mel, B);
        std::vector<int> lens;
        for (int b = 0; b < B; ++b) {
            // Fills each shorter item with zeros up to the longest one.
            for (int t = c.frames[static_cast<size_t>(b)]; t < T_mel; ++t)
                for (int ch = 0; ch < k_mels; ++ch) mel(ch, t, b) = 0.0;
            lens.push_back(encoder_frames(c.frames[static_cast<size_t>(b)], k_sub, 2));
        }
        GraphRunner r;
        const MedAsrWeights w = upload(r, m, c.K);
        // The graph is built for the longest item; the shorter ones of 23 and 15 Mel frames are
        // told apart only by the masks filled in below.
        const EncoderBuild b = build_encoder_graph(r.ctx(), w, hp, T_mel, "CPU", B, c.masked);
        ASSERT_NE(b.graph, nullptr);
        ASSERT_NE(b.logits, nullptr);
        EXPECT_EQ(b.attn_pad_mask != nullptr, c.masked);
        const int64_t T_enc = encoder_frames(T_mel, k_sub, 2);
        ASSERT_EQ(b.logits->ne[1], T_enc);
        r.fill_graph_input(b.mel_in, mel.reshaped(k_mels, T_mel, 1, B));
        r.fill_graph_input_i32(b.positions, iota(T_enc));
        for (size_t j = 0; j < b.bn_scale_in.size(); ++j) {
            r.fill_graph_input(b.bn_scale_in[j], m.blocks[j].bn_scale);
            r.fill_graph_input(b.bn_shift_in[j], m.blocks[j].bn_shift);
        }
        if (c.masked) {
            // Both masks hold one value per frame and item, but the batch is the fourth dimension
            // for attention and the third for the convolution.
            Arr pad(T_enc, 1, 1, B), valid(T_enc, 1, B, 1);
            for (int i = 0; i < B; ++i)
                for (int t = 0; t < T_enc; ++t) {
                    const bool ok = t < lens[static_cast<size_t>(i)];
                    pad(t, 0, 0, i) = ok ? 0.0 : -1e30;
                    valid(t, 0, i, 0) = ok ? 1.0 : 0.0;
                }
            r.fill_graph_input(b.attn_pad_mask, pad);
            r.fill_graph_input(b.conv_pad_mask, valid);
        }
        const std::vector<Arr> got = r.run({b.logits, b.logits_t});
        const Arr want = reference_logits(m, hp, mel, lens, c.masked);
        double worst = 0.0;
        for (int i = 0; i < B; ++i)
            for (int t = 0; t < lens[static_cast<size_t>(i)]; ++t)
                for (int v = 0; v < k_vocab; ++v) {
                    // Only real frames are compared, as the output at padded positions carries no
                    // meaning.
                    worst = std::max(worst, std::abs(got[0](v, t, i) - want(v, t, i)));
                    // logits_t holds the same values with time first, so they must match exactly
                    // and not just within the tolerance.
                    ASSERT_EQ(got[1](t, v, i), got[0](v, t, i));
                }
        // The margin covers the rounding of the graph against the double-precision reference.
        EXPECT_LT(worst, 5e-4);
    }
}

// A build that cannot be done reports it through null members, which callers have to check before
// use. 6 Mel frames leave no encoder frame, and a null context leaves even the Mel input null.
TEST(MedAsrEncoderGraph, RefusesInputWithoutEncoderFramesAndTooManyBlocks) {
    const RefModel m = random_model(1, 3, 5);
    GraphRunner r;
    MedAsrWeights w = upload(r, m, 3);
    EXPECT_EQ(build_encoder_graph(r.ctx(), w, hparams(1, 3), 6, "CPU", 1, false).graph, nullptr);
    EXPECT_EQ(build_encoder_graph(nullptr, w, hparams(1, 3), 60, "CPU", 1, false).mel_in, nullptr);
    w.blocks.assign(400, w.blocks[0]);
    w.bn_scale.assign(400, w.bn_scale[0]);
    w.bn_shift.assign(400, w.bn_shift[0]);
    ggml_init_params ip = {};
    ip.mem_size = 4194304;
    // The context of 4 MiB holds only tensor and graph records, without room set aside for tensor
    // data.
    ip.no_alloc = true;
    ggml_context * ctx = ggml_init(ip);
    EXPECT_EQ(build_encoder_graph(ctx, w, hparams(400, 3), 60, "CPU", 1, false).graph, nullptr);
    ggml_free(ctx);
}

}  // namespace
}  // namespace vocrit::medasr
