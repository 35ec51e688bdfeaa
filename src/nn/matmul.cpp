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
    ggml_tensor * y = ggml_mul_mat(ctx, w, x);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

bool broadcasts(const ggml_tensor * t, const int64_t ne[4]) {
    for (int i = 0; i < 4; ++i) {
        if (t->ne[i] < 1 || ne[i] % t->ne[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace vocrit::nn
