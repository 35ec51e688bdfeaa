/*
 * Computes the expected logits one frame and one channel at a time, with plain loops in double
 * precision. Features pass through an input convolution and three residual blocks; the outputs of
 * all three blocks are joined, pooled over time into one vector and classified. Weights are
 * fetched by tensor name through a cache and keep the rounding of their stored type, so
 * quantisation is part of the reference. Frame-level data is indexed [t][channel], and each
 * convolution keeps the number of frames, which lets blocks be added and joined frame by frame.
 */
#include "arch/ecapa_tdnn/reference.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

namespace vocrit::testing {
namespace {

using Mat = std::vector<std::vector<double>>;  // [t][channel]

// Fetches each tensor from the fixture once. References into a `std::map` stay valid when entries
// are added, so one call can hold several of these results while later lookups fill the cache.
struct Values {
    const TinyEcapa & m;
    std::map<std::string, std::vector<float>> cache;
    const std::vector<float> & operator()(const std::string & name) {
        auto it = cache.find(name);
        if (it == cache.end()) it = cache.emplace(name, m.stored_values(name)).first;
        return it->second;
    }
};

// Mirrors an index at either end without repeating the edge frame: with T = 5, -2 becomes 2 and 5
// becomes 3. The result is in range only for |s| up to 2(T - 1), so the padding must not be large
// for the number of frames.
int reflect(long s, int T) {
    if (s < 0) s = -s;
    if (s > T - 1) s = 2L * (T - 1) - s;
    return static_cast<int>(s);
}

double relu(double x) { return x > 0 ? x : 0; }

// y[t][o] = Σ_j Σ_i w[i + in·o + in·out·j] · x[reflect(t − P + j·D)][i], then bias, ReLU, norm.
Mat conv(const Mat & x, const std::vector<float> & w, const std::vector<float> & b, const std::vector<float> & sc,
         const std::vector<float> & sh, int in, int out, int K, int D) {
    const int T = static_cast<int>(x.size());
    // Half the kernel's span on each side keeps the length at T. For K = 3 and D = 3 that is 3
    // frames; an odd K makes the division exact.
    const int P = (K - 1) * D / 2;
    Mat y(T, std::vector<double>(out));
    for (int t = 0; t < T; ++t) {
        for (int o = 0; o < out; ++o) {
            double acc = b[o];
            for (int j = 0; j < K; ++j) {
                const auto & row = x[reflect(t - P + j * D, T)];
                for (int i = 0; i < in; ++i) acc += w[i + in * o + in * out * j] * row[i];
            }
            // The normalisation is reduced to a scale and a shift per channel and comes after the
            // ReLU, so outputs can be negative. Swapping the two would change the result.
            y[t][o] = relu(acc) * sc[o] + sh[o];
        }
    }
    return y;
}

// The norm has its own prefix because its tensor names do not follow one pattern: "tdnn1.bn" sits
// below its layer, while "res2.0.bn" sits beside "res2.0.conv".
Mat tdnn(Values & v, const std::string & p, const std::string & bn, const Mat & x, int in, int out, int K = 1,
         int D = 1) {
    return conv(x, v(p + ".weight"), v(p + ".bias"), v(bn + ".scale"), v(bn + ".shift"), in, out, K, D);
}

// y = W·x + b for one vector; W [in, out].
std::vector<double> linear(const std::vector<float> & w, const std::vector<float> & b, const std::vector<double> & x,
                           int out) {
    const int in = static_cast<int>(x.size());
    std::vector<double> y(out);
    for (int o = 0; o < out; ++o) {
        // An empty `b` means no bias; the three attention projections use this because they share
        // one bias that is added later.
        double acc = b.empty() ? 0.0 : b[o];
        for (int i = 0; i < in; ++i) acc += w[i + in * o] * x[i];
        y[o] = acc;
    }
    return y;
}

}  // namespace

std::vector<double> reference_logits(const TinyEcapa & m, const std::vector<float> & frames, int T) {
    Values v{m, {}};
    const int mels = m.n_mels;
    const int cb = m.channels[0];
    const int cm = m.channels[4];
    // Width of one of the eight channel groups, for example 4 when the blocks have 32 channels.
    const int W = cb / 8;
    const double eps = m.asp_eps;

    Mat f(T, std::vector<double>(mels));
    for (int t = 0; t < T; ++t)
        for (int b = 0; b < mels; ++b) f[t][b] = frames[static_cast<size_t>(t) * mels + b];

    Mat x = conv(f, v("blk.0.conv.weight"), v("blk.0.conv.bias"), v("blk.0.bn.scale"), v("blk.0.bn.shift"), mels, cb,
                 m.kernels[0], m.dilations[0]);
    std::vector<Mat> outs;
    for (int n = 1; n <= 3; ++n) {
        const std::string p = "blk." + std::to_string(n);
        const Mat a = tdnn(v, p + ".tdnn1", p + ".tdnn1.bn", x, cb, cb);
        Mat r(T, std::vector<double>(cb));
        // The first group skips the convolutions and is copied as it is.
        for (int t = 0; t < T; ++t)
            for (int c = 0; c < W; ++c) r[t][c] = a[t][c];
        Mat prev;
        // Groups 1 to 7 must run in order, because from group 2 on each adds the previous group's
        // output to its input. Tensor names count from 0, so group 7 uses "res2.6".
        for (int o = 1; o < 8; ++o) {
            Mat in(T, std::vector<double>(W));
            for (int t = 0; t < T; ++t)
                for (int c = 0; c < W; ++c) in[t][c] = a[t][o * W + c] + (o >= 2 ? prev[t][c] : 0.0);
            const std::string q = p + ".res2." + std::to_string(o - 1);
            prev = tdnn(v, q + ".conv", q + ".bn", in, W, W, m.kernels[n], m.dilations[n]);
            for (int t = 0; t < T; ++t)
                for (int c = 0; c < W; ++c) r[t][o * W + c] = prev[t][c];
        }
        Mat b = tdnn(v, p + ".tdnn2", p + ".tdnn2.bn", r, cb, cb);
        std::vector<double> mean(cb, 0.0);
        // One mean per channel over all frames feeds two linear layers, whose sigmoid output is a
        // gate between 0 and 1 shared by every frame.
        for (int t = 0; t < T; ++t)
            for (int c = 0; c < cb; ++c) mean[c] += b[t][c] / T;
        std::vector<double> s = linear(v(p + ".se.c1.weight"), v(p + ".se.c1.bias"), mean, m.se_channels);
        for (auto & e : s) e = relu(e);
        std::vector<double> g = linear(v(p + ".se.c2.weight"), v(p + ".se.c2.bias"), s, cb);
        for (auto & e : g) e = 1.0 / (1.0 + std::exp(-e));
        // `x` is still the block's input here and is added after the gating, so the gate does not
        // scale the shortcut. It may be replaced only once this loop is done.
        for (int t = 0; t < T; ++t)
            for (int c = 0; c < cb; ++c) b[t][c] = b[t][c] * g[c] + x[t][c];
        outs.push_back(b);
        x = b;
    }

    // Aggregation over the concatenation [o1; o2; o3] with the weight [w1; w2; w3].
    std::vector<float> wcat(static_cast<size_t>(3 * cb) * cm);
    // Puts the three weights side by side within each output row. With 32 block channels, o = 1, k
    // = 2, i = 0 lands at 96 + 64 = 160 and comes from index 32 of the third weight.
    for (int k = 0; k < 3; ++k) {
        const auto & wk = v("mfa.w" + std::to_string(k + 1) + ".weight");
        for (int o = 0; o < cm; ++o)
            for (int i = 0; i < cb; ++i) wcat[static_cast<size_t>(o) * 3 * cb + k * cb + i] = wk[o * cb + i];
    }
    Mat cat(T, std::vector<double>(3 * cb));
    for (int t = 0; t < T; ++t)
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < cb; ++c) cat[t][k * cb + c] = outs[k][t][c];
    const Mat z = conv(cat, wcat, v("mfa.bias"), v("mfa.bn.scale"), v("mfa.bn.shift"), 3 * cb, cm, 1, 1);

    // Attentive statistics pooling.
    std::vector<double> mu(cm, 0.0), sd(cm, 0.0);
    // Plain statistics over all frames, dividing by T. The epsilon is a lower limit for the
    // variance, not a term added to it.
    for (int c = 0; c < cm; ++c) {
        for (int t = 0; t < T; ++t) mu[c] += z[t][c] / T;
        double var = 0;
        for (int t = 0; t < T; ++t) var += (z[t][c] - mu[c]) * (z[t][c] - mu[c]) / T;
        sd[c] = std::sqrt(std::max(var, eps));
    }
    const int A = m.attention_channels;
    // Mean and deviation are the same for every frame, so their projections are computed once and
    // added to each frame's own. The sum equals one linear layer over the three vectors joined
    // together.
    std::vector<double> gm = linear(v("asp.tdnn.mean.weight"), {}, mu, A);
    std::vector<double> gs = linear(v("asp.tdnn.std.weight"), {}, sd, A);
    const auto & ab = v("asp.tdnn.bias");
    const auto & asc = v("asp.tdnn.bn.scale");
    const auto & ash = v("asp.tdnn.bn.shift");
    Mat e(T);
    for (int t = 0; t < T; ++t) {
        std::vector<double> h = linear(v("asp.tdnn.x.weight"), {}, z[t], A);
        for (int k = 0; k < A; ++k) h[k] = std::tanh(relu(h[k] + gm[k] + gs[k] + ab[k]) * asc[k] + ash[k]);
        e[t] = linear(v("asp.attn.weight"), v("asp.attn.bias"), h, cm);
    }
    std::vector<double> pooled(2 * cm);
    for (int c = 0; c < cm; ++c) {
        // Taking the channel's maximum off before `exp` makes the largest term 1, so nothing
        // overflows and the divisor is at least 1. The softmax runs over time, separately for each
        // channel.
        double mx = -1e300;
        for (int t = 0; t < T; ++t) mx = std::max(mx, e[t][c]);
        double den = 0;
        for (int t = 0; t < T; ++t) den += std::exp(e[t][c] - mx);
        double mw = 0;
        for (int t = 0; t < T; ++t) mw += std::exp(e[t][c] - mx) / den * z[t][c];
        double vw = 0;
        // Needs the finished weighted mean, hence a separate pass over the frames.
        for (int t = 0; t < T; ++t) vw += std::exp(e[t][c] - mx) / den * (z[t][c] - mw) * (z[t][c] - mw);
        // All means come first and all deviations after them, the order in which `fc.weight` reads
        // its inputs.
        pooled[c] = mw;
        pooled[cm + c] = std::sqrt(std::max(vw, eps));
    }

    std::vector<double> emb = linear(v("fc.weight"), v("fc.bias"), pooled, m.embedding_dim);
    const double slope = m.leaky_slope;
    auto leaky = [&](std::vector<double> & u) {
        for (auto & x : u) x = x > 0 ? x : slope * x;
    };
    leaky(emb);
    std::vector<double> h = linear(v("cls.l1.weight"), v("cls.l1.bias"), emb, m.classifier_hidden);
    leaky(h);
    // The last layer has no activation or softmax, so these are raw scores, one per label code.
    return linear(v("cls.out.weight"), v("cls.out.bias"), h, static_cast<int>(m.codes.size()));
}

}  // namespace vocrit::testing
