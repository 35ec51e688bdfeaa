/*
 * Builds the graph nodes of one pre-norm block out of the attention and the feed-forward network.
 * Both block builders share the same second half and differ in whether x is added to the attention
 * output. A null from the attention goes straight up to the caller, before any feed-forward node
 * is made.
 */
#include "nn/matmul.h"
#include "nn/sanm/sanm.h"

namespace vocrit::sanm {

namespace {
constexpr float kNormEps = 1e-12f;
}

ggml_tensor * sv_layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) {
    ggml_tensor * y = ggml_mul(ctx, ggml_norm(ctx, x, kNormEps), w);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor * sanm_ffn(ggml_context * ctx, ggml_tensor * x, const SanmBlockView & view) {
    ggml_tensor * h = nn::mul_mat_f32acc(ctx, view.fc1_w, x);
    if (view.fc1_b != nullptr) {
        h = ggml_add(ctx, h, view.fc1_b);
    }
    h = nn::mul_mat_f32acc(ctx, view.fc2_w, ggml_relu(ctx, h));
    if (view.fc2_b != nullptr) {
        h = ggml_add(ctx, h, view.fc2_b);
    }
    return h;
}

ggml_tensor * sanm_block_residual(ggml_context * ctx, ggml_tensor * x, const SanmBlockView & view,
                                  const SanmBlockParams & params) {
    ggml_tensor * att = sanm_attention(ctx, sv_layer_norm(ctx, x, view.norm_attn_w, view.norm_attn_b), view, params);
    if (att == nullptr) {
        return nullptr;
    }
    ggml_tensor * h = ggml_add(ctx, x, att);
    // The second residual starts from h, not x, so the feed-forward part refines the sum that
    // already holds the attention result.
    return ggml_add(ctx, h, sanm_ffn(ctx, sv_layer_norm(ctx, h, view.norm_ffn_w, view.norm_ffn_b), view));
}

ggml_tensor * sanm_block_projection(ggml_context * ctx, ggml_tensor * x, const SanmBlockView & view,
                                    const SanmBlockParams & params) {
    ggml_tensor * h = sanm_attention(ctx, sv_layer_norm(ctx, x, view.norm_attn_w, view.norm_attn_b), view, params);
    if (h == nullptr) {
        return nullptr;
    }
    // This residual works for any input width, because the attention has already brought h to
    // width D.
    return ggml_add(ctx, h, sanm_ffn(ctx, sv_layer_norm(ctx, h, view.norm_ffn_w, view.norm_ffn_b), view));
}

}  // namespace vocrit::sanm
