// Weight products and shape tests shared by the graph builders.
#pragma once

#include <cstdint>

#include "core/backend/fused_linear.h"
#include "ggml.h"

namespace vocrit::nn {

using vocrit::linear_parts;

// w·x (ggml_mul_mat(w, x)); when w is F16 the product node asks for 32-bit accumulation,
// so that long reductions over half-precision weights keep their accuracy.
ggml_tensor * mul_mat_f32acc(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x);

// Every product below is built by fused_linear (core/backend/fused_linear.h): on the CPU, the
// product and what surrounds it are one node where it takes them, with the separate nodes' bits.

// w·x + b (b optional), with ggml's default accumulation.
ggml_tensor * linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x);

// w·x with what surrounds it.
ggml_tensor * linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, const linear_parts & parts);

// res + (w·x + b) (b optional): a residual block's output projection; f32acc as in
// mul_mat_f32acc.
ggml_tensor * linear_residual(ggml_context * ctx, ggml_tensor * w, ggml_tensor * b, ggml_tensor * x, ggml_tensor * res,
                              bool f32acc = false);

// A layer norm of x, its scale w and shift b (optional), not built yet: the product that alone
// reads it takes it in (normed_linear), anything else builds it (layer_norm_nodes). Without a
// scale, x as it is.
struct PendingNorm {
    ggml_tensor * x = nullptr;
    ggml_tensor * w = nullptr;
    ggml_tensor * b = nullptr;
    float eps = 1e-5f;
};

// norm(x) * w (+ b): ggml_norm, ggml_mul, ggml_add.
ggml_tensor * layer_norm_nodes(ggml_context * ctx, const PendingNorm & n);

// parts applied to the product of w with the normalised rows of `in` (parts' own norm unused).
ggml_tensor * normed_linear(ggml_context * ctx, ggml_tensor * w, const PendingNorm & in, linear_parts parts);

// True when t repeats into the shape ne under ggml's broadcast rule (every dimension of ne a
// multiple of t's), so that adding t there cannot trip ggml's shape assertion.
bool broadcasts(const ggml_tensor * t, const int64_t ne[4]);

}  // namespace vocrit::nn
