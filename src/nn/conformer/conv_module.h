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

// conv_module of one frame of a stream (with its convolution cache) whose layer norm is still
// to be applied: the norm and the first pointwise product as one node, the GLU through SiLU
// (the cache rewritten in place) as another where the chunk writes the cache over itself (else
// ggml's nodes), so that a chunk meets fewer barriers; the same bits. Null, with
// nothing logged, where this form does not take the frame: the caller then builds the norm and
// conv_module.
ggml_tensor * conv_module_one_frame(ggml_context * ctx, const nn::PendingNorm & in, const BlockView & view,
                                    const BlockParams & params);

}  // namespace vocrit::conformer
