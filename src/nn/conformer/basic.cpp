#include "nn/conformer/basic.h"

namespace vocrit::conformer {

namespace {
constexpr float kNormEps = 1e-5f;
}

ggml_tensor * named(ggml_tensor * t, const char * name) {
    if (t != nullptr && name != nullptr) {
        ggml_set_name(t, name);
    }
    return t;
}

ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) {
    ggml_tensor * y = ggml_norm(ctx, x, kNormEps);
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

}  // namespace vocrit::conformer
