// Convolution helpers of the conformer toolkit, with their direct and im2col variants.
#pragma once

#include "ggml.h"

namespace vocrit::conformer {

// 2-D convolution by im2col into F32 and one matrix product.
// kernel [KW, KH, C_in, C_out], input [W, H, C_in, N] -> [W', H', C_out, N].
ggml_tensor * conv_2d_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1, int p0,
                          int p1, int d0, int d1);

// 1-D convolution by im2col (in the kernel's type) and a matrix product.
// kernel [K, C_in, C_out], input [L, C_in, N] -> [L', C_out, N].
ggml_tensor * conv_1d_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int stride, int padding,
                          int dilation);

// Depthwise 2-D convolution by im2col and a batched product.
// kernel [KW, KH, C, 1] (or [KW, KH, 1, C]), input [W, H, C, N] -> [W', H', C, N].
ggml_tensor * conv_2d_dw_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1, int p0,
                             int p1, int d0, int d1);

// As conv_2d_dw_f32, through ggml's direct depthwise kernel (kernel converted to F32 first
// when it is not).
ggml_tensor * conv_2d_dw_direct_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1,
                                    int p0, int p1, int d0, int d1);

// Depthwise 1-D convolution. kernel [K, 1, C], input [L, C, N] -> [L', C, N]: im2col path
// for N = 1, otherwise ggml's direct depthwise kernel on [L, 1, C, N].
ggml_tensor * conv_1d_dw_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int stride, int padding,
                             int dilation);

// The depthwise kernel w (k0 * k1 taps per channel, C channels, taps first) in F32 with the
// channels innermost ([C, k0*k1] in memory), seen as [k0, k1, 1, C] the way ggml's
// channels-innermost depthwise kernel reads it.
ggml_tensor * channels_inner_kernel(ggml_context * ctx, ggml_tensor * w, int64_t k0, int64_t k1, int64_t c);

// x [T, C, ...] * scale[c] + shift[c] per channel of the second dimension.
ggml_tensor * fused_batch_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * scale, ggml_tensor * shift);

// x [W, H, C, N] + bias[c] per channel of the third dimension (bias may be null).
ggml_tensor * add_conv_bias(ggml_context * ctx, ggml_tensor * x, ggml_tensor * bias);

}  // namespace vocrit::conformer
