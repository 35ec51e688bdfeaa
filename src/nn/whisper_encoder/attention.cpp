#include "nn/whisper_encoder/attention.h"

#include <cmath>

#include "core/backend/step_attention.h"
#include "nn/conformer/basic.h"
#include "nn/matmul.h"

namespace vocrit::whisper_encoder {

ggml_tensor * attention_core(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                             ggml_tensor * mask, bool flash, bool cpu) {
    const int64_t hd = q->ne[0];
    const int64_t H = q->ne[1];
    const int64_t n_q = q->ne[2];
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor * qh = ggml_permute(ctx, q, 0, 2, 1, 3);  // [hd, n_q, H]
    if (flash) {
        // One query's heads already lie as the kernel reads them: no copy (a decoding step's node).
        ggml_tensor * qc = n_q == 1 && ggml_is_contiguous(q) ? ggml_reshape_3d(ctx, q, hd, 1, H) : ggml_cont(ctx, qh);
        ggml_tensor * o = fused_attention(ctx, qc, k, v, mask, scale, cpu);
        return ggml_reshape_2d(ctx, o, hd * H, n_q);  // [hd, H, n_q] already
    }
    return attention_plain_vt(ctx, q, k, ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)), mask);
}

ggml_tensor * attention_plain_vt(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * vt,
                                 ggml_tensor * mask) {
    const int64_t hd = q->ne[0];
    const int64_t H = q->ne[1];
    const int64_t n_q = q->ne[2];
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor * kq = ggml_mul_mat(ctx, k, ggml_permute(ctx, q, 0, 2, 1, 3));  // [n_kv, n_q, H]
    kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
    ggml_tensor * o = ggml_mul_mat(ctx, vt, kq);           // [hd, n_q, H]
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));  // [hd, H, n_q]
    return ggml_reshape_2d(ctx, o, hd * H, n_q);
}

ggml_tensor * values_by_channel(ggml_context * ctx, ggml_tensor * v_w, ggml_tensor * x, int n_heads) {
    // The product takes the input as its weight side, so the weight goes in as single-precision
    // rows (a small cast next to the products over every position).
    ggml_tensor * w = v_w->type == GGML_TYPE_F32 ? v_w : ggml_cast(ctx, v_w, GGML_TYPE_F32);
    ggml_tensor * vt = ggml_mul_mat(ctx, x, w);  // [n, D]
    return ggml_reshape_3d(ctx, vt, x->ne[1], v_w->ne[1] / n_heads, n_heads);
}

ggml_tensor * heads_of(ggml_context * ctx, ggml_tensor * x, int n_heads) {
    const int64_t D = x->ne[0];
    const int64_t n = x->ne[1];
    ggml_tensor * r = ggml_reshape_3d(ctx, x, D / n_heads, n_heads, n);
    return ggml_permute(ctx, r, 0, 2, 1, 3);
}

ggml_tensor * gelu(ggml_context * ctx, ggml_tensor * x) { return ggml_gelu_erf(ctx, x); }

ggml_tensor * ffn_residual(ggml_context * ctx, ggml_tensor * x, ggml_tensor * norm_w, ggml_tensor * norm_b,
                           ggml_tensor * fc1_w, ggml_tensor * fc1_b, ggml_tensor * fc2_w, ggml_tensor * fc2_b) {
    // One input row (a decoding step): the norm goes into the first product's node too.
    nn::linear_parts up;
    up.adds[0] = {fc1_b, true};
    up.gelu = true;
    ggml_tensor * h = nn::normed_linear(ctx, fc1_w, {x, norm_w, norm_b}, up);
    return nn::linear_residual(ctx, fc2_w, fc2_b, h, x);
}

}  // namespace vocrit::whisper_encoder
