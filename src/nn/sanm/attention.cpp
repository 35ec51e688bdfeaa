#include <cmath>

#include "core/base/log.h"
#include "nn/matmul.h"
#include "nn/sanm/sanm.h"

namespace vocrit::sanm {

namespace {

// [D, T, B] view -> [D/H, T, H, B]
ggml_tensor * split_heads(ggml_context * ctx, ggml_tensor * t, int64_t d, int64_t H, int64_t T, int64_t B) {
    return ggml_permute(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, t), d, H, T, B), 0, 2, 1, 3);
}

}  // namespace

ggml_tensor * sanm_attention(ggml_context * ctx, ggml_tensor * x, const SanmBlockView & view,
                             const SanmBlockParams & params) {
    const int64_t D = params.d_model;
    const int64_t H = params.n_heads;
    if (x == nullptr || H < 1 || D < 1 || D % H != 0 || view.qkv_w == nullptr || view.qkv_w->ne[0] != x->ne[0] ||
        view.qkv_w->ne[1] != 3 * D) {
        log_msg(VOCRIT_LOG_ERROR, "sanm attention: width %lld does not split into %lld heads or fit the projection",
                static_cast<long long>(D), static_cast<long long>(H));
        return nullptr;
    }
    const int64_t T = x->ne[1];
    const int64_t B = x->ne[2];
    const int64_t d = D / H;
    const int64_t score_ne[4] = {T, T, H, B};
    if (params.att_mask != nullptr && !nn::broadcasts(params.att_mask, score_ne)) {
        log_msg(VOCRIT_LOG_ERROR, "sanm attention: att_mask does not broadcast over the scores");
        return nullptr;
    }

    // 1. fused projection, then q, k, v at feature offsets 0, D, 2D
    ggml_tensor * qkv = nn::mul_mat_f32acc(ctx, view.qkv_w, x);
    if (view.qkv_b != nullptr) {
        qkv = ggml_add(ctx, qkv, view.qkv_b);
    }
    const size_t es = ggml_element_size(qkv);
    ggml_tensor * q = ggml_view_3d(ctx, qkv, D, T, B, qkv->nb[1], qkv->nb[2], 0);
    ggml_tensor * k = ggml_view_3d(ctx, qkv, D, T, B, qkv->nb[1], qkv->nb[2], D * es);
    ggml_tensor * v = ggml_view_3d(ctx, qkv, D, T, B, qkv->nb[1], qkv->nb[2], 2 * D * es);

    // 2. FSMN memory of the values
    ggml_tensor * memory = fsmn_branch(ctx, ggml_cont(ctx, v), view.fsmn_w, params.kernel_size, params.fsmn_mask);
    if (memory == nullptr) {
        return nullptr;
    }

    // 3. heads
    ggml_tensor * qh = split_heads(ctx, q, d, H, T, B);  // [d, T, H, B]
    ggml_tensor * kh = split_heads(ctx, k, d, H, T, B);
    ggml_tensor * vh = split_heads(ctx, v, d, H, T, B);
    const float s = 1.0f / std::sqrt(static_cast<float>(d));

    ggml_tensor * context = nullptr;  // [d, H, T, B]
    if (params.use_flash && params.att_mask == nullptr) {
        // 4. fused kernel; its result is already [d, H, T, B]
        context = ggml_flash_attn_ext(ctx, qh, kh, vh, nullptr, s, 0.0f, 0.0f);
    } else {
        // 5. explicit softmax; a mask always takes this path
        ggml_tensor * scores = ggml_mul_mat(ctx, kh, qh);  // [T_k, T_q, H, B]
        if (params.att_mask != nullptr) {
            scores = ggml_add(ctx, scores, params.att_mask);
        }
        ggml_tensor * p = ggml_soft_max_ext(ctx, scores, nullptr, s, 0.0f);
        ggml_tensor * v_t = ggml_cont(ctx, ggml_permute(ctx, vh, 1, 0, 2, 3));  // [T, d, H, B]
        context = ggml_permute(ctx, ggml_mul_mat(ctx, v_t, p), 0, 2, 1, 3);     // [d, H, T, B]
    }

    // 6. merge heads, output projection, plus the memory
    ggml_tensor * merged = ggml_reshape_3d(ctx, ggml_cont(ctx, context), D, T, B);
    ggml_tensor * out = nn::mul_mat_f32acc(ctx, view.out_w, merged);
    if (view.out_b != nullptr) {
        out = ggml_add(ctx, out, view.out_b);
    }
    return ggml_add(ctx, out, memory);
}

}  // namespace vocrit::sanm
