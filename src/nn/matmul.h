// Weight products and shape tests shared by the graph builders.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace vocrit::nn {

// w·x (ggml_mul_mat(w, x)); when w is F16 the product node asks for 32-bit accumulation,
// so that long reductions over half-precision weights keep their accuracy.
ggml_tensor * mul_mat_f32acc(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x);

// w·x + b (b optional), with ggml's default accumulation.
ggml_tensor * linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x);

// True when t repeats into the shape ne under ggml's broadcast rule (every dimension of ne a
// multiple of t's), so that adding t there cannot trip ggml's shape assertion.
bool broadcasts(const ggml_tensor * t, const int64_t ne[4]);

}  // namespace vocrit::nn
