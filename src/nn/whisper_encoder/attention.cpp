#include "nn/whisper_encoder/attention.h"

#include <cmath>

#include "nn/conformer/basic.h"
#include "nn/matmul.h"

namespace vocrit::whisper_encoder {

ggml_tensor * attention_core(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                             ggml_tensor * mask, bool flash) {
    const int64_t hd = q->ne[0];
    const int64_t H = q->ne[1];
    const int64_t n_q = q->ne[2];
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor * qh = ggml_permute(ctx, q, 0, 2, 1, 3);  // [hd, n_q, H]
    if (flash) {
        ggml_tensor * o = ggml_flash_attn_ext(ctx, ggml_cont(ctx, qh), k, v, mask, scale, 0.0f, 0.0f);
        return ggml_reshape_2d(ctx, o, hd * H, n_q);  // [hd, H, n_q] already
    }
    ggml_tensor * kq = ggml_mul_mat(ctx, k, qh);  // [n_kv, n_q, H]
    kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [n_kv, hd, H]
    ggml_tensor * o = ggml_mul_mat(ctx, vt, kq);                          // [hd, n_q, H]
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                 // [hd, H, n_q]
    return ggml_reshape_2d(ctx, o, hd * H, n_q);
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
    ggml_tensor * h = conformer::layer_norm(ctx, x, norm_w, norm_b);
    h = gelu(ctx, nn::linear(ctx, fc1_w, fc1_b, h));
    h = nn::linear(ctx, fc2_w, fc2_b, h);
    return ggml_add(ctx, x, h);
}

}  // namespace vocrit::whisper_encoder
