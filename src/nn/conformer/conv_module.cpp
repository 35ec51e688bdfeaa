#include "nn/conformer/conv_module.h"

#include "core/backend/conv_tail.h"
#include "core/base/log.h"
#include "nn/conformer/basic.h"
#include "nn/conformer/conv.h"
#include "nn/matmul.h"

namespace vocrit::conformer {

namespace {

ggml_tensor * fail(const char * what) {
    log_msg(VOCRIT_LOG_ERROR, "conformer conv_module: %s", what);
    return nullptr;
}

// [T, C, B] <-> [C, T, B]
ggml_tensor * swap_time_channels(ggml_context * ctx, ggml_tensor * x) {
    return contiguous(ctx, ggml_transpose(ctx, x));
}

// Pointwise convolution of x [D_in, T, B] by w (viewed as [D_in, D_out]); the result is
// [D_out, T, B] on the direct path and [T, D_out, B] on the im2col path.
ggml_tensor * pointwise(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x_channels_first,
                        ggml_tensor * x_time_first, int64_t d_in, int64_t d_out, bool direct) {
    if (direct) {
        return nn::mul_mat_f32acc(ctx, ggml_reshape_2d(ctx, w, d_in, d_out), x_channels_first);
    }
    return conv_1d_f32(ctx, ggml_reshape_3d(ctx, w, 1, d_in, d_out), x_time_first, 1, 0, 1);
}

// Whether the depthwise kernel has K taps a channel and the pointwise weights fit D channels:
// the message of the first that does not, or null.
const char * weights_mismatch(const BlockView & view, int K, int64_t D) {
    if (K < 1 || view.dw_w->ne[0] != K || ggml_nelements(view.dw_w) != K * D) {
        return "depthwise kernel does not match conv_kernel and the model width";
    }
    if (ggml_nelements(view.pw1_w) != 2 * D * D || ggml_nelements(view.pw2_w) != D * D) {
        return "pointwise weights do not match the model width";
    }
    return nullptr;
}

// GLU over the channels of y [2D, T, B] (the values, then their gates) -> [D, T, B].
ggml_tensor * glu_of(ggml_context * ctx, ggml_tensor * y, int64_t D, int64_t T, int64_t B) {
    ggml_tensor * a = ggml_view_3d(ctx, y, D, T, B, y->nb[1], y->nb[2], 0);
    ggml_tensor * g = ggml_view_3d(ctx, y, D, T, B, y->nb[1], y->nb[2], D * y->nb[0]);
    return ggml_mul(ctx, a, ggml_sigmoid(ctx, g));
}

// Pointwise to 2D channels and GLU over them, channels first: x [D, T, B] -> [D, T, B].
ggml_tensor * glu_channels_first(ggml_context * ctx, ggml_tensor * x, const BlockView & view) {
    const int64_t D = x->ne[0];
    const int64_t T = x->ne[1];
    const int64_t B = x->ne[2];
    ggml_tensor * y = pointwise(ctx, view.pw1_w, x, nullptr, D, 2 * D, true);  // [2D, T, B]
    if (view.pw1_b != nullptr) {
        y = ggml_add(ctx, y, view.pw1_b);
    }
    return glu_of(ctx, y, D, T, B);
}

// The module on [D, T, B] throughout (see conv_module): pointwise, GLU, frame mask, padding
// over time, the depthwise kernel with channels innermost, bias and normalisation per
// channel, SiLU, pointwise.
ggml_tensor * conv_module_channels_first(ggml_context * ctx, ggml_tensor * x, const BlockView & view,
                                         const BlockParams & params, int left, int right, bool use_ln) {
    const int64_t D = x->ne[0];
    const int64_t T = x->ne[1];
    const int64_t B = x->ne[2];
    const int64_t K = params.conv_kernel;
    ggml_tensor * glu = glu_channels_first(ctx, x, view);  // [D, T, B]
    if (params.conv_time_mask != nullptr) {
        const ggml_tensor * m = params.conv_time_mask;
        glu = ggml_mul(ctx, glu, ggml_reshape_3d(ctx, params.conv_time_mask, 1, T, m->ne[2]));
    }
    int pad = left;
    if (left != right) {
        glu = ggml_pad_ext(ctx, glu, 0, 0, left, right, 0, 0, 0, 0);
        pad = 0;
    }
    const int64_t Tp = glu->ne[1];
    // Channels innermost, time as the kernel's rows (the kernel shares its rows out among the
    // threads): the input [D, Tp, B] seen as [1, Tp, D, B], the kernel [K, D] as [1, K, 1, D];
    // the result lies as [D, T, B].
    ggml_tensor * k = channels_inner_kernel(ctx, view.dw_w, 1, K, D);
    ggml_tensor * in = ggml_permute(ctx, ggml_reshape_4d(ctx, glu, D, 1, Tp, B), 2, 0, 1, 3);  // [1, Tp, D, B]
    // The one column's stride is never used; it only has to lie between the channel and the
    // row strides for the layout to read as channels innermost.
    in->nb[0] = in->nb[2] + 1;
    ggml_tensor * y = ggml_conv_2d_dw_direct(ctx, k, in, 1, 1, 0, pad, 1, 1);                            // [1, T, D, B]
    y = ggml_reshape_3d(ctx, ggml_permute(ctx, y, 1, 2, 0, 3), D, T, B);                      // [D, T, B]
    if (view.dw_b != nullptr) {
        y = ggml_add(ctx, y, view.dw_b);
    }
    if (use_ln) {
        y = layer_norm(ctx, y, view.conv_ln_w, view.conv_ln_b);
    } else {
        y = ggml_add(ctx, ggml_mul(ctx, y, view.bn_scale), view.bn_shift);
    }
    y = ggml_silu(ctx, y);
    y = pointwise(ctx, view.pw2_w, y, nullptr, D, D, true);
    if (view.pw2_b != nullptr) {
        y = ggml_add(ctx, y, view.pw2_b);
    }
    return y;
}

// The second pointwise product of y [T, D, B] -> [D, T, B].
ggml_tensor * second_pointwise(ggml_context * ctx, ggml_tensor * y, const BlockView & view, bool direct_pw) {
    const int64_t D = y->ne[1];
    if (direct_pw) {
        y = pointwise(ctx, view.pw2_w, swap_time_channels(ctx, y), nullptr, D, D, true);
        if (view.pw2_b != nullptr) {
            y = ggml_add(ctx, y, view.pw2_b);
        }
        return y;
    }
    y = pointwise(ctx, view.pw2_w, nullptr, y, D, D, false);  // [T, D, B]
    if (view.pw2_b != nullptr) {
        y = ggml_add(ctx, y, ggml_reshape_2d(ctx, view.pw2_b, 1, D));
    }
    return swap_time_channels(ctx, y);
}

// The module from its GLU on (glu [T, D, B]): frame mask, padding or the stream's cache, the
// depthwise kernel, bias, normalisation, SiLU and the second pointwise product, -> [D, T, B].
ggml_tensor * after_glu(ggml_context * ctx, ggml_tensor * glu, const BlockView & view, const BlockParams & params,
                        int left, int right, bool use_ln, bool direct_pw) {
    const int64_t D = glu->ne[1];
    const int64_t B = glu->ne[2];
    const int K = params.conv_kernel;
    // 3. frame mask
    if (params.conv_time_mask != nullptr) {
        if (!ggml_can_repeat(params.conv_time_mask, glu)) {
            return fail("conv_time_mask does not broadcast over [T, D, B]");
        }
        glu = ggml_mul(ctx, glu, params.conv_time_mask);
    }

    // 4. padding: symmetric inside the convolution, otherwise explicit; a streaming cache
    // stands in for the left padding whatever the split, so it is always explicit then
    int conv_pad = left;
    ggml_tensor * padded = glu;
    if (left != right || params.conv_cache_in != nullptr) {
        conv_pad = 0;
        if (left > 0) {
            if (params.conv_cache_in != nullptr) {
                ggml_tensor * cache = params.conv_cache_in;
                if (B != 1 || cache->ne[0] != left || cache->ne[1] != D || ggml_nelements(cache) != left * D ||
                    cache->type != glu->type) {
                    return fail("convolution cache does not match [left padding, D] of one sequence");
                }
                padded = ggml_concat(ctx, ggml_reshape_3d(ctx, cache, left, D, 1), padded, 0);
                if (params.conv_cache_out != nullptr && params.cache_graph != nullptr) {
                    if (ggml_nelements(params.conv_cache_out) != left * D) {
                        return fail("convolution cache output does not hold [left padding, D]");
                    }
                    ggml_tensor * tail = ggml_view_3d(ctx, padded, left, D, 1, padded->nb[1], padded->nb[2],
                                                      (padded->ne[0] - left) * padded->nb[0]);
                    ggml_build_forward_expand(params.cache_graph, ggml_cpy(ctx, tail, params.conv_cache_out));
                }
            } else {
                padded = ggml_pad_ext(ctx, padded, left, 0, 0, 0, 0, 0, 0, 0);
            }
        }
        if (right > 0) {
            padded = ggml_pad_ext(ctx, padded, 0, right, 0, 0, 0, 0, 0, 0);
        }
    }

    // 5. depthwise convolution, stride 1 -> [T, D, B]
    ggml_tensor * y = nullptr;
    if (params.conv_policy.direct_dw) {
        ggml_tensor * k = view.dw_w->type == GGML_TYPE_F32 ? view.dw_w : ggml_cast(ctx, view.dw_w, GGML_TYPE_F32);
        k = ggml_reshape_4d(ctx, k, K, 1, 1, D);
        ggml_tensor * in = ggml_is_contiguous(padded) ? padded : ggml_cont(ctx, padded);
        y = ggml_conv_2d_dw_direct(ctx, k, ggml_reshape_4d(ctx, in, in->ne[0], 1, D, B), 1, 1, conv_pad, 0, 1, 1);
        y = ggml_reshape_3d(ctx, y, y->ne[0], D, B);
    } else {
        y = conv_1d_dw_f32(ctx, ggml_reshape_3d(ctx, view.dw_w, K, 1, D), padded, 1, conv_pad, 1);
    }
    if (view.dw_b != nullptr) {
        y = ggml_add(ctx, y, ggml_reshape_2d(ctx, view.dw_b, 1, D));
    }

    // 6. normalisation over channels
    if (use_ln) {
        y = swap_time_channels(ctx, layer_norm(ctx, swap_time_channels(ctx, y), view.conv_ln_w, view.conv_ln_b));
    } else {
        y = fused_batch_norm(ctx, y, view.bn_scale, view.bn_shift);
    }

    // 7. SiLU
    y = ggml_silu(ctx, y);

    // 8. pointwise back to D channels -> [D, T, B]
    return second_pointwise(ctx, y, view, direct_pw);
}


}  // namespace

ggml_tensor * conv_module(ggml_context * ctx, ggml_tensor * x, const BlockView & view, const BlockParams & params) {
    if (x == nullptr || view.pw1_w == nullptr || view.dw_w == nullptr || view.pw2_w == nullptr) {
        return fail("missing input or convolution weights");
    }
    const int64_t D = x->ne[0];
    const int64_t T = x->ne[1];
    const int64_t B = x->ne[2];
    const int K = params.conv_kernel;
    if (const char * mismatch = weights_mismatch(view, K, D)) {
        return fail(mismatch);
    }
    const bool use_ln = params.conv_norm == 1;
    if (use_ln ? view.conv_ln_w == nullptr : (view.bn_scale == nullptr || view.bn_shift == nullptr)) {
        return fail("missing normalisation weights");
    }
    int left = params.conv_pad_left;
    int right = params.conv_pad_right;
    if (left < 0 || right < 0) {
        left = right = (K - 1) / 2;
    }
    // The module keeps the frame count; any other padding would break the residual sum.
    if (left + right != K - 1) {
        log_msg(VOCRIT_LOG_ERROR, "conformer conv_module: padding %d + %d does not fit kernel %d", left, right, K);
        return nullptr;
    }
    const bool direct_pw = params.conv_policy.direct_pw;

    // Channels first all the way: without a streaming cache, and with a frame mask (if any)
    // that holds one value per frame, the depthwise kernel runs on [D, T, B] as it stands,
    // vectorised over channels, and no transposes are needed around it.
    const ggml_tensor * mask = params.conv_time_mask;
    if (params.conv_policy.channels_inner && direct_pw && params.conv_cache_in == nullptr && D >= 2 &&
        (mask == nullptr || (mask->ne[1] == 1 && ggml_is_contiguous(mask) && mask->ne[0] == T &&
                             (mask->ne[2] == 1 || mask->ne[2] == B) && mask->ne[3] == 1))) {
        return conv_module_channels_first(ctx, x, view, params, left, right, use_ln);
    }

    // 1-2. pointwise to 2D channels, GLU over channels -> [T, D, B]
    ggml_tensor * glu = nullptr;
    if (direct_pw) {
        glu = swap_time_channels(ctx, glu_channels_first(ctx, x, view));
    } else {
        ggml_tensor * y = pointwise(ctx, view.pw1_w, nullptr, swap_time_channels(ctx, x), D, 2 * D, false);  // [T, 2D, B]
        if (view.pw1_b != nullptr) {
            y = ggml_add(ctx, y, ggml_reshape_2d(ctx, view.pw1_b, 1, 2 * D));
        }
        ggml_tensor * a = ggml_view_3d(ctx, y, T, D, B, y->nb[1], y->nb[2], 0);
        ggml_tensor * g = ggml_view_3d(ctx, y, T, D, B, y->nb[1], y->nb[2], D * y->nb[1]);
        glu = ggml_mul(ctx, a, ggml_sigmoid(ctx, g));
    }

    return after_glu(ctx, glu, view, params, left, right, use_ln, direct_pw);
}

ggml_tensor * conv_residual_one_frame(ggml_context * ctx, const nn::PendingNorm & in, const BlockView & view,
                                      const BlockParams & params) {
    ggml_tensor * x = in.x;
    if (x == nullptr || in.w == nullptr || x->type != GGML_TYPE_F32 || ggml_nrows(x) != 1 ||
        view.pw1_w == nullptr || view.dw_w == nullptr || view.pw2_w == nullptr) {
        return nullptr;
    }
    const int64_t D = x->ne[0];
    const int K = params.conv_kernel;
    const int left = params.conv_pad_left;
    const int right = params.conv_pad_right;
    const ggml_tensor * cache = params.conv_cache_in;
    // The cached path of conv_module on its direct products with a folded batch norm; anything
    // else (and every geometry conv_module would refuse) goes there.
    if (!params.conv_policy.direct_pw || params.conv_norm == 1 || params.conv_time_mask != nullptr ||
        cache == nullptr || view.bn_scale == nullptr || view.bn_shift == nullptr ||
        weights_mismatch(view, K, D) != nullptr || left < 1 || right < 0 || left + right != K - 1 ||
        cache->ne[0] != left || cache->ne[1] != D || ggml_nelements(cache) != left * D ||
        cache->type != GGML_TYPE_F32 ||
        (params.conv_cache_out != nullptr && params.cache_graph != nullptr &&
         ggml_nelements(params.conv_cache_out) != left * D)) {
        return nullptr;
    }
    ggml_tensor * w1 = ggml_reshape_2d(ctx, view.pw1_w, D, 2 * D);
    linear_parts p;
    p.norm_w = in.w;
    p.norm_b = in.b;
    p.norm_eps = in.eps;
    p.f32acc = true;
    // Only the node with the norm inside is asked for: its fallback would not be the nodes the
    // module builds for other frames.
    if (!fused_linear_applies(w1, x, p)) return nullptr;
    if (view.pw1_b != nullptr) {
        p.adds[0] = {view.pw1_b, true};
        if (!fused_linear_applies(w1, x, p)) return nullptr;
    }
    // GLU to SiLU with the cache rewritten in place as one node, where the chunk writes the
    // cache over itself; that node with the product inside where it takes both (no barrier
    // between them, the product row never written).
    conv_tail_parts tail;
    tail.cache = params.conv_cache_in;
    tail.kernel = view.dw_w;
    tail.bias = view.dw_b;
    tail.scale = view.bn_scale;
    tail.shift = view.bn_shift;
    tail.cpu = params.conv_policy.channels_inner;
    const bool tail_node = params.conv_policy.direct_dw && right == 0 &&
                           params.conv_cache_out == params.conv_cache_in && params.cache_graph != nullptr;
    ggml_tensor * t = tail_node ? conv_product_tail(ctx, w1, x, p, tail) : nullptr;
    ggml_tensor * y = nullptr;  // [2D, 1]
    if (t == nullptr) {
        y = fused_linear(ctx, w1, x, p);
        t = tail_node ? conv_tail(ctx, y, tail) : nullptr;
    }
    if (t != nullptr) {
        // The second pointwise product with its bias and the block's residual in one node.
        ggml_tensor * h = swap_time_channels(ctx, ggml_reshape_3d(ctx, t, 1, D, 1));  // [D, 1, 1]
        return nn::linear_residual(ctx, ggml_reshape_2d(ctx, view.pw2_w, D, D), view.pw2_b, h, x, true);
    }
    ggml_tensor * glu = swap_time_channels(ctx, glu_of(ctx, y, D, 1, 1));  // [1, D, 1]
    ggml_tensor * conv = after_glu(ctx, glu, view, params, left, right, false, true);
    return conv != nullptr ? ggml_add(ctx, x, conv) : nullptr;
}

}  // namespace vocrit::conformer
