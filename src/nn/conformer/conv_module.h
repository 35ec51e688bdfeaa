// The convolution module of a conformer block.
#pragma once

#include "ggml.h"
#include "nn/conformer/types.h"

namespace vocrit::conformer {

// Pointwise convolution to 2D channels, GLU, optional time mask, depthwise convolution
// (symmetric, or explicit causal / streaming padding with the convolution cache), batch or
// layer normalisation, SiLU, pointwise convolution back to D channels.
// x [D, T, B] -> [D, T, B]; null (with an error logged) when the padding, kernel or caches
// do not fit the input.
ggml_tensor * conv_module(ggml_context * ctx, ggml_tensor * x, const BlockView & view, const BlockParams & params);

}  // namespace vocrit::conformer
