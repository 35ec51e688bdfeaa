#include <cmath>

#include "core/backend/step_attention.h"
#include "core/model/model.h"
#include "core/session/session.h"
#include "nn/matmul.h"
#include "nn/moonshine/moonshine.h"

namespace vocrit::moonshine {

ggml_tensor * ffn_decoder_swiglu(ggml_context * ctx, const nn::PendingNorm & in, ggml_tensor * fc1_w,
                                 ggml_tensor * fc1_b, ggml_tensor * fc2_w, ggml_tensor * fc2_b, int ffn_dim,
                                 ggml_tensor * residual) {
    (void) ffn_dim;  // the halves are fc1's output split in two
    nn::linear_parts up;
    up.adds[0] = {fc1_b, true};
    up.f32acc = true;
    ggml_tensor * g = nn::normed_linear(ctx, fc1_w, in, up);
    // Value half first, gate half second: silu applies to the second half.
    ggml_tensor * h = ggml_swiglu_swapped(ctx, g);
    return nn::linear_residual(ctx, fc2_w, fc2_b, h, residual, true);
}

ggml_tensor * encoder_ffn_up(ggml_context * ctx, ggml_tensor * fc1_w, ggml_tensor * fc1_b, ggml_tensor * x) {
    nn::linear_parts p;
    p.adds[0] = {fc1_b, true};
    p.gelu = true;
    p.f32acc = true;
    return nn::linear(ctx, fc1_w, x, p);
}

ggml_tensor * attend_padded(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                            float scale, int padded_head_dim, bool flash, bool cpu) {
    const int64_t hd = q->ne[0];
    const int64_t n_q = q->ne[1];
    const int64_t n_head = q->ne[2];
    const int64_t n_seq = q->ne[3];
    const int64_t pad = padded_head_dim > hd ? padded_head_dim - hd : 0;
    if (pad > 0) {
        auto widen = [&](ggml_tensor * t) {
            if (t->type != GGML_TYPE_F32) t = ggml_cast(ctx, t, GGML_TYPE_F32);
            return ggml_pad(ctx, ggml_cont(ctx, t), static_cast<int>(pad), 0, 0, 0);
        };
        q = widen(q);
        k = widen(k);
        v = widen(v);
    }
    const int64_t hdp = hd + pad;
    ggml_tensor * o = nullptr;  // [hdp, H, T_q, B]
    if (flash) {
        o = fused_attention(ctx, q, k, v, mask, scale, cpu);
    } else {
        ggml_tensor * scores = ggml_mul_mat(ctx, k, q);  // [T_k, T_q, H, B]
        scores = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T_k, hdp, H, B]
        o = ggml_mul_mat(ctx, vt, scores);                                     // [hdp, T_q, H, B]
        o = ggml_permute(ctx, o, 0, 2, 1, 3);                                  // [hdp, H, T_q, B]
    }
    if (pad > 0) {
        o = ggml_view_4d(ctx, o, hd, n_head, n_q, n_seq, o->nb[1], o->nb[2], o->nb[3], 0);
    }
    // The fused attention's output is already contiguous without padding: no copy node (on a
    // one-token step every node costs a barrier).
    if (!ggml_is_contiguous(o)) o = ggml_cont(ctx, o);
    (void) hdp;
    return ggml_reshape_3d(ctx, o, hd * n_head, n_q, n_seq);
}

ggml_tensor * rope_partial(ggml_context * ctx, ggml_tensor * x, ggml_tensor * positions, int n_rot, float theta) {
    if (n_rot < 2) {
        return x;
    }
    return ggml_rope_ext(ctx, x, positions, nullptr, n_rot, 0, 0, theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

void apply_family_invariants(vocrit_model & model) {
    model.caps.sample_rate = 16000;
    model.caps.max_timestamps = 0;
    model.caps.translate = false;
    model.features |= uint64_t{1} << 3;
}

}  // namespace vocrit::moonshine
