#include "arch/ecapa_tdnn/graphs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "core/base/log.h"
#include "core/exec/vocrit_debug.h"
#include "nn/graph_room.h"
#include "nn/matmul.h"

namespace vocrit::ecapa_tdnn {
namespace {

constexpr const char * k_tag = "ecapa_tdnn run";
constexpr float k_flt_max = 3.4028235e38f;

using nn::mul_mat_f32acc;

// Names a graph tensor and keeps it (and the tensor it views) for the dump.
ggml_tensor * keep(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    if (t->view_src != nullptr) {
        debug::mark_tensor_for_dump(t->view_src);
    }
    return t;
}

ggml_tensor * input(ggml_context * ctx, ggml_type type, int64_t n0, int64_t n1, const char * name) {
    ggml_tensor * t = n1 > 0 ? ggml_new_tensor_2d(ctx, type, n0, n1) : ggml_new_tensor_1d(ctx, type, n0);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// ReLU, then the folded batch norm.
ggml_tensor * relu_bn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * scale, ggml_tensor * shift) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_relu(ctx, x), scale), shift);
}

// The Res2Net part of a block: chunk 0 passes, chunks 1..7 each take their input (plus the
// previous chunk's output), pad it by one reflect gather and run the dilated convolution as
// K products over shifted views, written back in place through set_rows.
ggml_tensor * res2net(ggml_context * ctx, const BlockWeights & bw, ggml_tensor * a, ggml_tensor * idx,
                      ggml_tensor * chunk_ids, int64_t W, int64_t T, int K, int64_t D) {
    ggml_tensor * block = ggml_reshape_3d(ctx, a, W, k_res2net_scale, T);
    ggml_tensor * y_prev = nullptr;
    for (int o = 1; o < k_res2net_scale; ++o) {
        const TdnnLayer & conv = bw.res2[o - 1];
        ggml_tensor * in = ggml_view_2d(ctx, block, W, T, block->nb[2], static_cast<size_t>(o) * block->nb[1]);
        if (y_prev != nullptr) {
            in = ggml_add(ctx, in, y_prev);
        }
        ggml_tensor * padded = ggml_get_rows(ctx, in, idx);  // [W, T + 2P]
        ggml_tensor * sum = nullptr;
        for (int i = 0; i < K; ++i) {
            ggml_tensor * tap = ggml_view_2d(ctx, conv.weight, W, W, conv.weight->nb[1],
                                             static_cast<size_t>(i) * conv.weight->nb[2]);
            ggml_tensor * x = ggml_view_2d(ctx, padded, W, T, padded->nb[1],
                                           static_cast<size_t>(i * D) * padded->nb[1]);
            ggml_tensor * p = mul_mat_f32acc(ctx, tap, x);
            sum = sum == nullptr ? p : ggml_add(ctx, sum, p);
        }
        ggml_tensor * y = relu_bn(ctx, ggml_add(ctx, sum, conv.bias), conv.bn_scale, conv.bn_shift);  // [W, T]
        ggml_tensor * row = ggml_view_1d(ctx, chunk_ids, 1, static_cast<size_t>(o) * ggml_element_size(chunk_ids));
        block = ggml_set_rows(ctx, block, ggml_reshape_3d(ctx, y, W, 1, T), row);
        y_prev = y;
    }
    return ggml_reshape_2d(ctx, block, W * k_res2net_scale, T);
}

// Squeeze-excitation: the block's mean over time gates its channels.
ggml_tensor * squeeze_excite(ggml_context * ctx, const BlockWeights & bw, ggml_tensor * b) {
    ggml_tensor * m = ggml_mean(ctx, ggml_cont(ctx, ggml_transpose(ctx, b)));  // [1, Cb]
    m = ggml_reshape_1d(ctx, m, b->ne[0]);
    ggml_tensor * s = ggml_relu(ctx, ggml_add(ctx, mul_mat_f32acc(ctx, bw.se_c1_weight, m), bw.se_c1_bias));
    ggml_tensor * g = ggml_sigmoid(ctx, ggml_add(ctx, mul_mat_f32acc(ctx, bw.se_c2_weight, s), bw.se_c2_bias));
    return ggml_mul(ctx, b, g);
}

}  // namespace

int64_t graph_room_needed(const HParams & hp) {
    // Counted as build_graph makes them; a test holds the two together.
    int64_t taps = 0;
    for (int s = 1; s <= 3; ++s) {
        taps += hp.kernel_sizes[s];
    }
    // A Res2Net chunk: input view, gather, bias, ReLU, scale, shift, row-id view, reshape,
    // set_rows; each tap a weight view, a frame view and a product, each tap after the first
    // a sum; chunks 2..7 add the previous chunk.
    const int64_t chunk_fixed = 9;
    const int64_t res2_nodes = 3 * (7 * (chunk_fixed - 1) + 6) + 7 * 4 * taps;
    // tdnn1, reshape, reshape back, tdnn2, squeeze-excitation, residual.
    const int64_t block_nodes = 5 + 1 + 1 + 5 + 11 + 1;
    const int64_t dump_nodes = 2;  // the copy after block 1's tdnn1, the biased attention logits
    const int64_t nodes = 5 + 3 * block_nodes + res2_nodes + 9 + 39 + 2 + 6 + dump_nodes;
    // Inputs, then the weights: block 0, three blocks, aggregation, pooling (the attention
    // bias only while dumping), embedding, classifier.
    const int64_t leaves = 5 + 4 + 3 * 40 + 6 + 6 + 2 + 2 + 4;
    return nodes + leaves;
}

void build_blk0_im2col(const HParams & hp, const std::vector<float> & frames, int T, std::vector<float> & out) {
    const int64_t R = hp.im2col_width();
    const int64_t mels = hp.n_mels;
    const int K = hp.kernel_sizes[0];
    const int64_t D = hp.dilations[0];
    const int64_t P = hp.padding(0);
    out.assign(static_cast<size_t>(R * std::max(T, 0)), 0.0f);
    if (T < 1 || K < 1 || mels < 1 || frames.size() < static_cast<size_t>(T) * static_cast<size_t>(mels)) {
        return;
    }
    const int64_t last = T - 1;
    for (int64_t t = 0; t < T; ++t) {
        float * row = out.data() + t * R;
        for (int64_t j = 0; j < K; ++j) {
            int64_t s = t - P + j * D;
            if (s < 0) s = -s;
            if (s > last) s = 2 * last - s;
            // Only a recording shorter than the padding (refused before) reflects twice.
            s = std::min(std::max(s, int64_t{0}), last);
            std::memcpy(row + j * mels, frames.data() + s * mels, static_cast<size_t>(mels) * sizeof(float));
        }
    }
}

void build_reflect_indices(int T, int64_t P, std::vector<int32_t> & out) {
    out.clear();
    if (T < 1 || P < 0 || P >= T) {
        return;
    }
    out.reserve(static_cast<size_t>(T + 2 * P));
    for (int64_t i = P; i >= 1; --i) out.push_back(static_cast<int32_t>(i));
    for (int64_t i = 0; i < T; ++i) out.push_back(static_cast<int32_t>(i));
    for (int64_t i = T - 2; i >= T - 1 - P; --i) out.push_back(static_cast<int32_t>(i));
}

ggml_tensor * tdnn_1x1(ggml_context * ctx, const TdnnLayer & layer, ggml_tensor * x) {
    ggml_tensor * y = ggml_add(ctx, mul_mat_f32acc(ctx, layer.weight, x), layer.bias);
    return relu_bn(ctx, y, layer.bn_scale, layer.bn_shift);
}

GraphTensors build_graph(ggml_context * ctx, const Model & model, int T) {
    const HParams & hp = model.hparams;
    const Weights & w = model.weights;
    const bool dumping = debug::enabled();
    const int64_t W = hp.chunk_width();
    const int64_t Cm = hp.mfa_channels();
    GraphTensors g;

    // Every tensor below is one context object; the count bounds them all.
    if (!nn::ctx_has_room(ctx, static_cast<size_t>(graph_room_needed(hp)),
                          ggml_graph_overhead_custom(k_graph_size, false))) {
        log_msg(VOCRIT_LOG_ERROR, "%s: compute context too small for the graph", k_tag);
        return g;
    }
    ggml_cgraph * graph = nn::new_graph_checked(ctx, k_graph_size, k_tag);
    if (graph == nullptr) {
        return g;
    }

    g.input = input(ctx, GGML_TYPE_F32, hp.im2col_width(), T, "fe.mel.im2col");
    for (int s = 0; s < 3; ++s) {
        char name[32];
        std::snprintf(name, sizeof(name), "reflect.idx.%d", s);
        g.reflect_idx[s] = input(ctx, GGML_TYPE_I32, T + 2 * hp.padding(s + 1), 0, name);
    }
    g.chunk_ids = input(ctx, GGML_TYPE_I32, k_res2net_scale, 0, "res2.chunk_ids");

    // Block 0: one product over the host-built im2col rows.
    ggml_tensor * h = mul_mat_f32acc(ctx, w.blk0_conv_weight_im2col, g.input);
    h = relu_bn(ctx, ggml_add(ctx, h, w.blk0_conv_bias), w.blk0_bn_scale, w.blk0_bn_shift);
    g.blk0_out = keep(h, "enc.blk.0.out");

    ggml_tensor * x = h;
    for (int b = 0; b < 3; ++b) {
        const BlockWeights & bw = w.blocks[b];
        ggml_tensor * a = tdnn_1x1(ctx, bw.tdnn1, x);
        if (b == 0) {
            g.blk1_tdnn1_out = keep(a, "enc.blk.1.tdnn1.out");
            // Res2Net writes its chunks in place: the dumped value must stay as it was.
            if (dumping) {
                a = ggml_cont(ctx, a);
            }
        }
        ggml_tensor * r = res2net(ctx, bw, a, g.reflect_idx[b], g.chunk_ids, W, T, hp.kernel_sizes[b + 1],
                                  hp.dilations[b + 1]);
        if (b == 0) {
            g.blk1_res2_out = keep(r, "enc.blk.1.res2.out");
        }
        ggml_tensor * e = squeeze_excite(ctx, bw, tdnn_1x1(ctx, bw.tdnn2, r));
        if (b == 0) {
            g.blk1_se_out = keep(e, "enc.blk.1.se.out");
        }
        char name[32];
        std::snprintf(name, sizeof(name), "enc.blk.%d.out", b + 1);
        x = g.blk_out[b] = keep(ggml_add(ctx, e, x), name);
    }

    // Feature aggregation: one 1x1 convolution over the three blocks' outputs side by side.
    ggml_tensor * p1 = mul_mat_f32acc(ctx, w.mfa_w1, g.blk_out[0]);
    ggml_tensor * p2 = mul_mat_f32acc(ctx, w.mfa_w2, g.blk_out[1]);
    ggml_tensor * p3 = mul_mat_f32acc(ctx, w.mfa_w3, g.blk_out[2]);
    ggml_tensor * z = ggml_add(ctx, ggml_add(ctx, p3, p1), p2);
    z = relu_bn(ctx, ggml_add(ctx, z, w.mfa_bias), w.mfa_bn_scale, w.mfa_bn_shift);
    g.mfa_out = keep(z, "enc.mfa.out");

    // Attentive statistics pooling.
    const float eps = hp.asp_eps;
    ggml_tensor * xt = ggml_cont(ctx, ggml_transpose(ctx, z));  // [T, Cm]
    ggml_tensor * mu = ggml_mean(ctx, xt);                       // [1, Cm]
    ggml_tensor * c = ggml_sub(ctx, xt, mu);
    ggml_tensor * c2 = ggml_sqr(ctx, c);
    ggml_tensor * sigma = ggml_sqrt(ctx, ggml_clamp(ctx, ggml_mean(ctx, c2), eps, k_flt_max));
    ggml_tensor * gl = ggml_add(ctx, mul_mat_f32acc(ctx, w.asp_mean_weight, ggml_reshape_1d(ctx, mu, Cm)),
                                mul_mat_f32acc(ctx, w.asp_std_weight, ggml_reshape_1d(ctx, sigma, Cm)));
    gl = ggml_add(ctx, gl, w.asp_bias);
    ggml_tensor * ha = ggml_add(ctx, mul_mat_f32acc(ctx, w.asp_x_weight, z), gl);
    ha = ggml_tanh(ctx, relu_bn(ctx, ha, w.asp_bn_scale, w.asp_bn_shift));
    // The attention bias is one constant per channel: the softmax over time does not see it.
    ggml_tensor * e = mul_mat_f32acc(ctx, w.attn_weight, ha);  // [Cm, T]
    if (dumping) {
        g.asp_attn_logits = keep(ggml_add(ctx, e, w.attn_bias), "enc.asp.attn_logits");
    }
    ggml_tensor * alpha = ggml_soft_max(ctx, ggml_cont(ctx, ggml_transpose(ctx, e)));  // over time
    alpha = ggml_reshape_3d(ctx, alpha, T, 1, Cm);
    ggml_tensor * S = ggml_mul_mat(ctx, alpha, ggml_reshape_3d(ctx, c, T, 1, Cm));
    ggml_tensor * U = ggml_mul_mat(ctx, alpha, ggml_reshape_3d(ctx, c2, T, 1, Cm));
    S = ggml_reshape_2d(ctx, S, 1, Cm);
    U = ggml_reshape_2d(ctx, U, 1, Cm);
    ggml_tensor * mean_w = ggml_add(ctx, mu, S);
    ggml_tensor * std_w = ggml_sqrt(ctx, ggml_clamp(ctx, ggml_sub(ctx, U, ggml_sqr(ctx, S)), eps, k_flt_max));
    ggml_tensor * pooled = ggml_concat(ctx, ggml_reshape_1d(ctx, mean_w, Cm), ggml_reshape_1d(ctx, std_w, Cm), 0);
    g.asp_out = keep(pooled, "enc.asp.out");

    g.emb = keep(ggml_add(ctx, mul_mat_f32acc(ctx, w.fc_weight, pooled), w.fc_bias), "enc.emb");

    const float slope = hp.leaky_slope;
    ggml_tensor * hc = ggml_leaky_relu(ctx, g.emb, slope, false);
    hc = ggml_add(ctx, mul_mat_f32acc(ctx, w.cls_l1_weight, hc), w.cls_l1_bias);
    g.cls_hidden = keep(ggml_leaky_relu(ctx, hc, slope, false), "cls.hidden");
    ggml_tensor * logits = ggml_add(ctx, mul_mat_f32acc(ctx, w.cls_out_weight, g.cls_hidden), w.cls_out_bias);
    g.cls_logits_raw = keep(logits, "cls.logits_raw");
    ggml_set_output(logits);
    g.logits = logits;

    if (!nn::expand_checked(graph, {p1, p2, p3, g.asp_attn_logits, logits}, k_tag)) {
        return g;
    }
    g.graph = graph;
    return g;
}

}  // namespace vocrit::ecapa_tdnn
