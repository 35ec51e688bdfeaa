/*
 * Adds a local memory over time to the attention values: time is moved to the front, each channel
 * is convolved with its own taps, and the result is turned back and summed with the input. The
 * batch size picks the convolution call, and both paths meet again at [T, D, B].
 */
#include "core/base/log.h"
#include "nn/conformer/conv.h"
#include "nn/sanm/sanm.h"

namespace vocrit::sanm {

ggml_tensor * fsmn_branch(ggml_context * ctx, ggml_tensor * v, ggml_tensor * kernel, int kernel_size,
                          ggml_tensor * mask) {
    const int64_t D = v->ne[0];
    const int64_t T = v->ne[1];
    const int64_t B = v->ne[2];
    const int K = kernel_size;
    // An even kernel would shorten the sequence by one frame and break the sum with v.
    if (kernel == nullptr || K < 1 || K % 2 == 0 || ggml_nelements(kernel) != K * D || v->ne[3] != 1) {
        log_msg(VOCRIT_LOG_ERROR, "sanm fsmn: kernel of %d taps does not fit %lld channels", K,
                static_cast<long long>(D));
        return nullptr;
    }
    if (mask != nullptr && !ggml_can_repeat(mask, v)) {
        log_msg(VOCRIT_LOG_ERROR, "sanm fsmn: mask does not broadcast over [D, T, B]");
        return nullptr;
    }
    // The mask touches only the convolution input; the sum at the end uses v as it came.
    ggml_tensor * u = mask != nullptr ? ggml_mul(ctx, v, mask) : v;
    u = ggml_cont(ctx, ggml_transpose(ctx, u));  // [T, D, B]
    // With K = 11 the padding is 5 per side, so the output has T + 10 - 11 + 1 = T frames.
    const int pad = (K - 1) / 2;
    ggml_tensor * mem = nullptr;
    if (B < 2) {
        mem = conformer::conv_1d_dw_f32(ctx, ggml_reshape_3d(ctx, kernel, K, 1, D), u, 1, pad, 1);
        mem = ggml_reshape_3d(ctx, mem, T, D, 1);
    } else {
        // Time is the width of an image of height 1, so only the width is padded and the batch
        // keeps its own dimension.
        mem = ggml_conv_2d_dw_direct(ctx, ggml_reshape_4d(ctx, kernel, K, 1, 1, D), ggml_reshape_4d(ctx, u, T, 1, D, B),
                                     1, 1, pad, 0, 1, 1);
        mem = ggml_reshape_3d(ctx, mem, T, D, B);
    }
    mem = ggml_cont(ctx, ggml_transpose(ctx, mem));  // [D, T, B]
    return ggml_add(ctx, mem, v);
}

}  // namespace vocrit::sanm
