/*
 * Gathers a weight product's bias, residual or layer norm into one linear_parts record and hands
 * it to fused_linear, which builds the nodes. mul_mat_f32acc and layer_norm_nodes build plain ggml
 * nodes instead.
 */
#include "nn/matmul.h"

namespace vocrit::nn {

ggml_tensor * mul_mat_f32acc(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x) {
    ggml_tensor * y = ggml_mul_mat(ctx, w, x);
    if (w->type == GGML_TYPE_F16) {
        ggml_prec_set_acc(y, GGML_PREC_F32);
    }
    return y;
}

ggml_tensor * linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x) {
    linear_parts p;
    p.adds[0] = {b, true};
    return fused_linear(ctx, w, x, p);
}

ggml_tensor * linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, const linear_parts & parts) {
    return fused_linear(ctx, w, x, parts);
}

ggml_tensor * linear_residual(ggml_context * ctx, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x,
                              ggml_tensor * res, bool f32acc) {
    linear_parts p;
    p.f32acc = f32acc;
    int k = 0;
    // k keeps the additions packed from slot 0: with a bias, b takes slot 0 and res slot 1;
    // without one, res takes slot 0.
    if (b != nullptr) p.adds[k++] = {b, true};
    p.adds[k] = {res, false};
    return fused_linear(ctx, w, x, p);
}

ggml_tensor * layer_norm_nodes(ggml_context * ctx, const PendingNorm & n) {
    // Without a scale the shift is ignored too.
    if (n.w == nullptr) return n.x;
    ggml_tensor * y = ggml_mul(ctx, ggml_norm(ctx, n.x, n.eps), n.w);
    return n.b != nullptr ? ggml_add(ctx, y, n.b) : y;
}

ggml_tensor * normed_linear(ggml_context * ctx, ggml_tensor * w, const PendingNorm & in, linear_parts parts) {
    parts.norm_w = in.w;
    parts.norm_b = in.b;
    parts.norm_eps = in.eps;
    return fused_linear(ctx, w, in.x, parts);
}

bool broadcasts(const ggml_tensor * t, const int64_t ne[4]) {
    for (int i = 0; i < 4; ++i) {
        // The extent test comes first because a zero extent would divide by zero. For ne 512 x
        // 100, an extent of 256 or 1 fits the first dimension, 3 does not.
        if (t->ne[i] < 1 || ne[i] % t->ne[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace vocrit::nn
