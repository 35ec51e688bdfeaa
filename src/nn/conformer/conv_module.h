// The convolution module of a conformer block.
#pragma once

#include "ggml.h"
#include "nn/conformer/types.h"
#include "nn/matmul.h"

namespace vocrit::conformer {

// Pointwise convolution to 2D channels, GLU, optional time mask, depthwise convolution
// (symmetric, or explicit causal / streaming padding with the convolution cache), batch or
// layer normalisation, SiLU, pointwise convolution back to D channels.
// x [D, T, B] -> [D, T, B]; null (with an error logged) when the padding, kernel or caches
// do not fit the input.
ggml_tensor * conv_module(ggml_context * ctx, ggml_tensor * x, const BlockView & view, const BlockParams & params);

// A block's convolution step on one frame x of a stream (with its convolution cache), its
// layer norm still to be applied: x + conv_module(norm(x)). The norm and the first pointwise
// product are one node; the GLU through SiLU (the cache rewritten in place) another, and the
// second pointwise product with the residual a third, where the chunk writes the cache over
// itself (else ggml's nodes from the GLU on). A chunk meets fewer barriers; the same bits. Null,
// with nothing logged, where this form does not take the frame: the caller then builds the norm,
// conv_module and the residual sum.
ggml_tensor * conv_residual_one_frame(ggml_context * ctx, const nn::PendingNorm & in, const BlockView & view,
                                      const BlockParams & params);

}  // namespace vocrit::conformer
