/*
 * Builds convolutions as ggml graph nodes; nothing is computed here. The im2col routes unfold the
 * input into columns of one kernel window each, turn the convolution into a matrix product, and
 * reshape the result back to width-first layout. The direct routes hand an F32 kernel to ggml's
 * depthwise operator instead. Small reshapes at the end broadcast per-channel scales, shifts and
 * biases over the other dimensions.
 */
#include "nn/conformer/conv.h"

namespace vocrit::conformer {

namespace {

ggml_tensor * as_f32(ggml_context * ctx, ggml_tensor * t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// ggml's reshapes need contiguous data, so views and permuted tensors are copied first; others
// pass through without an extra node.
ggml_tensor * contiguous(ggml_context * ctx, ggml_tensor * t) {
    return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t);
}

}  // namespace

ggml_tensor * conv_2d_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1, int p0,
                          int p1, int d0, int d1) {
    // The F32 columns meet an F32 kernel: the whole product runs in single precision.
    ggml_tensor * k = as_f32(ctx, kernel);
    ggml_tensor * cols = ggml_im2col(ctx, k, input, s0, s1, p0, p1, d0, d1, true, GGML_TYPE_F32);
    const int64_t ow = cols->ne[1];
    const int64_t oh = cols->ne[2];
    const int64_t n = cols->ne[3];
    const int64_t c_out = k->ne[3];
    // All window positions of all batch items become columns of one product: OW 10, OH 4 and N 2
    // give 80 columns, each met by C_out flattened kernels.
    ggml_tensor * y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], ow * oh * n),
                                   ggml_reshape_2d(ctx, k, k->ne[0] * k->ne[1] * k->ne[2], c_out));  // [OW*OH*N, C_out]
    y = ggml_reshape_4d(ctx, y, ow, oh, n, c_out);
    // The product leaves the batch ahead of the channels; the permute swaps them, and the copy
    // makes the result contiguous again.
    return ggml_cont(ctx, ggml_permute(ctx, y, 0, 1, 3, 2));
}

ggml_tensor * conv_1d_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int stride, int padding,
                          int dilation) {
    // An F16 kernel gets F16 columns; any other type gets F32 columns, and the kernel itself is
    // not cast.
    const ggml_type col_type = kernel->type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    ggml_tensor * cols = ggml_im2col(ctx, kernel, input, stride, 0, padding, 0, dilation, 0, false, col_type);
    const int64_t ol = cols->ne[1];
    const int64_t n = cols->ne[2];
    const int64_t c_out = kernel->ne[2];
    ggml_tensor * y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], ol * n),
                                   ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], c_out));  // [OL*N, C_out]
    if (kernel->type == GGML_TYPE_F16) {
        ggml_prec_set_acc(y, GGML_PREC_F32);
    }
    y = ggml_reshape_3d(ctx, y, ol, n, c_out);
    // Swaps batch and channels, as the product came out as [OL, N, C_out].
    return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));  // [OL, C_out, N]
}

ggml_tensor * conv_2d_dw_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1, int p0,
                             int p1, int d0, int d1) {
    const int64_t kw = kernel->ne[0];
    const int64_t kh = kernel->ne[1];
    // Multiplying both dimensions gives C for either accepted kernel layout, because the other one
    // is 1.
    const int64_t c = kernel->ne[2] * kernel->ne[3];
    const int64_t n = input->ne[3];
    ggml_tensor * k = ggml_reshape_4d(ctx, kernel, kw, kh, 1, c);
    ggml_tensor * x = contiguous(ctx, input);
    // Channels and batch are folded together so that im2col sees one-channel images: C 8 and N 2
    // become 16 of them, which keeps channels from mixing.
    ggml_tensor * cols = ggml_im2col(ctx, k, ggml_reshape_4d(ctx, x, x->ne[0], x->ne[1], 1, x->ne[2] * n), s0, s1, p0,
                                     p1, d0, d1, true, GGML_TYPE_F32);  // [KW*KH, OW, OH, C*N]
    const int64_t ow = cols->ne[1];
    const int64_t oh = cols->ne[2];
    ggml_tensor * cols4 = ggml_reshape_4d(ctx, cols, kw * kh, ow * oh, c, n);
    // Dimension 2 pairs each channel with its own kernel, while the kernel's last dimension of 1
    // broadcasts over N. Channels already precede the batch, so a reshape suffices and no permute
    // is needed.
    ggml_tensor * y = ggml_mul_mat(ctx, ggml_reshape_4d(ctx, k, kw * kh, 1, c, 1), cols4);  // [1, OW*OH, C, N]
    return ggml_reshape_4d(ctx, y, ow, oh, c, n);
}

ggml_tensor * conv_2d_dw_direct_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1,
                                    int p0, int p1, int d0, int d1) {
    ggml_tensor * k = as_f32(ctx, kernel);
    k = ggml_reshape_4d(ctx, k, k->ne[0], k->ne[1], 1, k->ne[2] * k->ne[3]);
    return ggml_conv_2d_dw_direct(ctx, k, contiguous(ctx, input), s0, s1, p0, p1, d0, d1);
}

ggml_tensor * conv_1d_dw_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int stride, int padding,
                             int dilation) {
    const int64_t K = kernel->ne[0];
    const int64_t c = kernel->ne[1] * kernel->ne[2];
    ggml_tensor * x = contiguous(ctx, input);
    const int64_t L = x->ne[0];
    const int64_t n = x->ne[2];
    // With a single sequence the batch dimension is free, so the channels take its place in
    // im2col. Stride 1, kernel 9 and padding 4 keep 100 frames at 100.
    if (n == 1) {
        ggml_tensor * cols = ggml_im2col(ctx, kernel, ggml_reshape_4d(ctx, x, L, 1, c, 1), stride, 0, padding, 0,
                                         dilation, 0, false, GGML_TYPE_F32);  // [K, OL, C, 1]
        const int64_t ol = cols->ne[1];
        // The kernel is the first operand, so an F16 kernel meets F32 columns.
        ggml_tensor * y = ggml_mul_mat(ctx, ggml_reshape_3d(ctx, kernel, K, 1, c), cols);  // [1, OL, C]
        return ggml_reshape_3d(ctx, y, ol, c, 1);
    }
    // Time is treated as the width of an image of height 1, hence the neutral stride, padding and
    // dilation in the second direction.
    ggml_tensor * k = ggml_reshape_4d(ctx, as_f32(ctx, kernel), K, 1, 1, c);
    ggml_tensor * y = ggml_conv_2d_dw_direct(ctx, k, ggml_reshape_4d(ctx, x, L, 1, c, n), stride, 1, padding, 0,
                                             dilation, 1);  // [OL, 1, C, N]
    return ggml_reshape_3d(ctx, y, y->ne[0], c, n);
}

ggml_tensor * fused_batch_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * scale, ggml_tensor * shift) {
    const int64_t c = x->ne[1];
    // The leading 1 makes the C values broadcast over time, and over any batch behind the
    // channels.
    ggml_tensor * y = ggml_mul(ctx, x, ggml_reshape_2d(ctx, scale, 1, c));
    return ggml_add(ctx, y, ggml_reshape_2d(ctx, shift, 1, c));
}

ggml_tensor * channels_inner_kernel(ggml_context * ctx, ggml_tensor * w, int64_t k0, int64_t k1, int64_t c) {
    ggml_tensor * k = w->type == GGML_TYPE_F32 ? w : ggml_cast(ctx, w, GGML_TYPE_F32);
    // The transpose needs a real copy: it is what places the C values of one tap side by side in
    // memory.
    k = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, k, k0 * k1, c)));  // [C, k0*k1]
    // This permute changes strides but moves no data. For C 512, k0 1 and k1 9, the shape reads
    // [1, 9, 1, 512] while neighbouring channels stay one float apart, so making the result
    // contiguous would undo the layout.
    return ggml_permute(ctx, ggml_reshape_4d(ctx, k, c, 1, k0, k1), 3, 2, 0, 1);   // [k0, k1, 1, C]
}

ggml_tensor * add_conv_bias(ggml_context * ctx, ggml_tensor * x, ggml_tensor * bias) {
    if (bias == nullptr) {
        return x;
    }
    return ggml_add(ctx, x, ggml_reshape_4d(ctx, bias, 1, 1, x->ne[2], 1));
}

}  // namespace vocrit::conformer
