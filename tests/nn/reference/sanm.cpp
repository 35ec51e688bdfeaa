/*
 * Builds random SAN-M weights and runs the blocks on them in double precision, as the expected
 * values for the graph builders. A block normalises its input, runs attention with the FSMN memory
 * added, then a feed-forward part. The encoder chains such blocks, passing each output to the next
 * and normalising after each of its two stacks. Weights are only read during a run, so any
 * rounding of them must happen before.
 */
#include "nn/reference/sanm.h"

#include <cmath>
#include <vector>

#include "nn/reference/ops.h"

namespace vocrit::ref {

namespace {

constexpr double kEps = 1e-12;

// Turns an empty array into the null that means no bias. The pointer refers to the argument
// itself, which must outlive its use.
const Arr * opt(const Arr & a) {
    return a.empty() ? nullptr : &a;
}

}  // namespace

// All members come from one generator in a fixed order, so moving a line changes the values drawn
// after it for the same seed. Leaving out the norm biases shifts the later draws too. Only the
// first norm and the fused projection depend on D_in.
SanmWeights random_sanm(Rng & rng, int D_in, int D, int D_ff, int K, bool norm_biases) {
    SanmWeights w;
    w.norm_attn_w = rng.near_one(0.2, D_in);
    if (norm_biases) {
        w.norm_attn_b = rng.uniform(0.1, D_in);
    }
    w.qkv_w = rng.uniform(0.35, D_in, 3 * D);
    w.qkv_b = rng.uniform(0.1, 3 * D);
    w.out_w = rng.uniform(0.35, D, D);
    w.out_b = rng.uniform(0.1, D);
    w.fsmn_w = rng.uniform(0.4, K, D);
    w.norm_ffn_w = rng.near_one(0.2, D);
    if (norm_biases) {
        w.norm_ffn_b = rng.uniform(0.1, D);
    }
    w.fc1_w = rng.uniform(0.35, D, D_ff);
    w.fc1_b = rng.uniform(0.1, D_ff);
    w.fc2_w = rng.uniform(0.35, D_ff, D);
    w.fc2_b = rng.uniform(0.1, D);
    return w;
}

// The mask acts on the convolution input only. The unmasked v is added at the end, so a masked
// frame still keeps its own value.
Arr fsmn(const Arr & v, const Arr & kernel, int K, const Arr * mask) {
    const Arr u = mask != nullptr ? mul(v, *mask) : v;
    // K must be odd to keep the length: K = 5 pads 2 on each side, while K = 4 would pad 1 and
    // lose a frame.
    const int p = (K - 1) / 2;
    return add(depthwise_conv_time(u, kernel, K, p, p), v);
}

// D must be a multiple of H. Head h owns channels h * d to h * d + d - 1, so with D = 8 and H = 2
// feature 2 of head 1 is channel 6.
Arr sanm_attention(const Arr & x, const SanmWeights & w, int H, int D, int K, const Arr * att_mask,
                   const Arr * fsmn_mask) {
    const int64_t T = x.ne[1];
    const int64_t B = x.ne[2];
    const int64_t d = D / H;
    const Arr qkv = linear(w.qkv_w, x, opt(w.qkv_b));  // [3D, T, B]
    Arr q(D, T, B), k(D, T, B), v(D, T, B);
    for (int64_t b = 0; b < B; ++b) {
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t c = 0; c < D; ++c) {
                q(c, t, b) = qkv(c, t, b);
                k(c, t, b) = qkv(D + c, t, b);
                v(c, t, b) = qkv(2 * D + c, t, b);
            }
        }
    }
    const Arr memory = fsmn(v, w.fsmn_w, K, fsmn_mask);
    const double s = 1.0 / std::sqrt(static_cast<double>(d));
    Arr ctx(D, T, B);
    std::vector<double> row(static_cast<size_t>(T));
    for (int64_t b = 0; b < B; ++b) {
        for (int64_t h = 0; h < H; ++h) {
            for (int64_t i = 0; i < T; ++i) {
                for (int64_t j = 0; j < T; ++j) {
                    double sc = 0.0;
                    for (int64_t e = 0; e < d; ++e) {
                        sc += q(h * d + e, i, b) * k(h * d + e, j, b);
                    }
                    if (att_mask != nullptr) {
                        // The key index j comes first, so a [T, 1, 1, B] mask hides keys for all
                        // queries and heads. The mask is added before scaling, which leaves 0 and
                        // -inf unchanged but would shrink a finite penalty.
                        sc += att_mask->bcast(j, i, h, b);
                    }
                    row[static_cast<size_t>(j)] = s * sc;
                }
                softmax(row);
                for (int64_t e = 0; e < d; ++e) {
                    double acc = 0.0;
                    for (int64_t j = 0; j < T; ++j) {
                        acc += row[static_cast<size_t>(j)] * v(h * d + e, j, b);
                    }
                    ctx(h * d + e, i, b) = acc;
                }
            }
        }
    }
    // The memory joins after the output projection and so is not multiplied by out_w.
    return add(linear(w.out_w, ctx, opt(w.out_b)), memory);
}

Arr sanm_block(const Arr & x, const SanmWeights & w, int H, int D, int K, const Arr * att_mask,
               const Arr * fsmn_mask, bool residual) {
    Arr h = sanm_attention(layer_norm(x, w.norm_attn_w, opt(w.norm_attn_b), kEps), w, H, D, K, att_mask, fsmn_mask);
    // Adding x needs equal input and output widths, so a block that changes the width must pass
    // false. The feed-forward residual below is added in both forms.
    if (residual) {
        h = add(x, h);
    }
    const Arr f = linear(w.fc2_w, map(linear(w.fc1_w, layer_norm(h, w.norm_ffn_w, opt(w.norm_ffn_b), kEps),
                                             opt(w.fc1_b)),
                                      relu),
                         opt(w.fc2_b));
    return add(h, f);
}

SanmEncoderWeights random_sanm_encoder(Rng & rng, int D_in, int D, int D_ff, int K, int n_main, int n_tp) {
    SanmEncoderWeights w;
    w.block0 = random_sanm(rng, D_in, D, D_ff, K, true);
    for (int i = 0; i < n_main; ++i) w.encoders.push_back(random_sanm(rng, D, D, D_ff, K, true));
    w.after_w = rng.near_one(0.2, D);
    w.after_b = rng.uniform(0.1, D);
    for (int i = 0; i < n_tp; ++i) w.tp.push_back(random_sanm(rng, D, D, D_ff, K, true));
    w.tp_w = rng.near_one(0.2, D);
    w.tp_b = rng.uniform(0.1, D);
    return w;
}

// Runs without masks, so every frame of x counts as valid. Only the first block may change the
// width, hence it alone goes without the residual.
Arr sanm_encoder(const Arr & x, const SanmEncoderWeights & w, int H, int D, int K) {
    Arr h = sanm_block(x, w.block0, H, D, K, nullptr, nullptr, false);
    for (const auto & b : w.encoders) h = sanm_block(h, b, H, D, K, nullptr, nullptr, true);
    h = layer_norm(h, w.after_w, &w.after_b, 1e-12);
    for (const auto & b : w.tp) h = sanm_block(h, b, H, D, K, nullptr, nullptr, true);
    return layer_norm(h, w.tp_w, &w.tp_b, 1e-12);
}

}  // namespace vocrit::ref
