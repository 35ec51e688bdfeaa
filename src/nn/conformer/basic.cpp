#include "nn/conformer/basic.h"

#include <cmath>

#include "nn/matmul.h"

namespace vocrit::conformer {

ggml_tensor * named(ggml_tensor * t, const char * name) {
    if (t != nullptr && name != nullptr) {
        ggml_set_name(t, name);
    }
    return t;
}

ggml_tensor * contiguous(ggml_context * ctx, ggml_tensor * t) {
    if (!ggml_is_contiguous(t)) {
        return ggml_cont(ctx, t);
    }
    return ggml_reshape_4d(ctx, t, t->ne[0], t->ne[1], t->ne[2], t->ne[3]);
}

ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) {
    ggml_tensor * y = ggml_norm(ctx, x, kLayerNormEps);
    y = ggml_mul(ctx, y, w);
    if (b != nullptr) {
        y = ggml_add(ctx, y, b);
    }
    return y;
}

ggml_tensor * feed_forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w1, ggml_tensor * b1,
                           ggml_tensor * w2, ggml_tensor * b2) {
    ggml_tensor * h = ggml_mul_mat(ctx, w1, x);
    if (b1 != nullptr) {
        h = ggml_add(ctx, h, b1);
    }
    h = ggml_silu(ctx, h);
    h = ggml_mul_mat(ctx, w2, h);
    if (b2 != nullptr) {
        h = ggml_add(ctx, h, b2);
    }
    return h;
}

ggml_tensor * macaron_ff_residual(ggml_context * ctx, ggml_tensor * x, ggml_tensor * norm_w, ggml_tensor * norm_b,
                                  ggml_tensor * w1, ggml_tensor * b1, ggml_tensor * w2, ggml_tensor * b2) {
    if (ggml_nrows(x) == 1 && norm_w != nullptr) {
        // One frame (a stream's chunk): the norm and the SiLU go into the first product's node and
        // the half step and the residual into the second's, where the fused node takes them (the
        // same bits as the nodes), so that a block has fewer nodes for its threads to meet at.
        nn::PendingNorm in;
        in.x = x;
        in.w = norm_w;
        in.b = norm_b;
        in.eps = kLayerNormEps;
        linear_parts up;
        up.adds[0] = {b1, true};
        up.silu = true;
        ggml_tensor * h = nn::normed_linear(ctx, w1, in, up);
        linear_parts down;
        down.adds[0] = {b2 != nullptr ? b2 : x, b2 != nullptr};
        if (b2 != nullptr) down.adds[1] = {x, false};
        down.halve = true;
        return nn::linear(ctx, w2, h, down);
    }
    ggml_tensor * h = layer_norm(ctx, x, norm_w, norm_b);
    h = feed_forward(ctx, h, w1, b1, w2, b2);
    return ggml_add(ctx, x, ggml_scale(ctx, h, 0.5f));
}

ggml_tensor * rel_shift(ggml_context * ctx, ggml_tensor * s) {
    const int64_t P = s->ne[0];
    const int64_t Q = s->ne[1];
    const int64_t c = s->ne[2];
    const int64_t n = s->ne[3];
    if (!ggml_is_contiguous(s)) {
        s = ggml_cont(ctx, s);
    }
    ggml_tensor * padded = ggml_pad_ext(ctx, s, 1, 0, 0, 0, 0, 0, 0, 0);  // [P+1, Q, c, n]
    ggml_tensor * flipped = ggml_reshape_4d(ctx, padded, Q, P + 1, c, n);
    ggml_tensor * dropped = ggml_view_4d(ctx, flipped, Q, P, c, n, flipped->nb[1], flipped->nb[2], flipped->nb[3],
                                         flipped->nb[1]);
    return ggml_reshape_4d(ctx, ggml_cont(ctx, dropped), P, Q, c, n);
}

ggml_tensor * heads_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                              ggml_tensor * pad_mask, bool use_flash) {
    const float scale = 1.0f / std::sqrt(static_cast<float>(q->ne[0]));
    if (use_flash && pad_mask == nullptr) {
        ggml_tensor * o = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [d, H, T, B]
        ggml_prec_set_acc(o, GGML_PREC_F32);
        return o;
    }
    ggml_tensor * scores = ggml_mul_mat(ctx, k, q);  // [T_k, T_q, H, B]
    if (pad_mask != nullptr) {
        scores = ggml_add(ctx, scores, pad_mask);
    }
    ggml_tensor * probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    ggml_tensor * o = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, v)), probs);  // [d, T, H, B]
    return ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                           // [d, H, T, B]
}

}  // namespace vocrit::conformer
