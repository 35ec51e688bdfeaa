// A linear map and what a graph does right around it, as one CPU node: a product of a weight
// with an input (one row: a decoding step; many rows: an encoder, a prompt), up to two additions
// after it (a bias row added to every input row, a residual row per input row, each on the side
// the graph puts it), a GELU (erf form) or a SiLU after those, and for a one-row input a layer norm before
// it. Each thread adds to the block of sums it has just computed, while it is in cache, and the
// intermediate results are never written: after a one-row product the separate nodes' work is a
// few hundred additions and a barrier each, after a large one a pass over its sums through
// memory each. A one-row input's layer norm runs on every thread into its own stack buffer
// before its share of the product (no barrier between the norm and the product).
//
// The node gives the separate nodes' bits: the product's sums as the engine's CPU products
// compute them (cpu_products.h), then one rounded addition per node in the graph's order with
// its operands in their order, the GELU and the norm by ggml's own steps (cpu_row_ops.h). Where
// it does not apply (another backend; a form, type or layout it does not take; a CPU without the
// instructions) fused_linear builds ggml's own nodes instead, in the same order.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace vocrit {

// One addition after the product: `t` added to the running result, which is the ADD node's
// first operand when `sum_first` (ggml_add(ctx, sum, t)), else its second (ggml_add(ctx, t, sum)).
struct linear_add {
    ggml_tensor * t = nullptr;
    bool sum_first = true;
};

// What surrounds the product of w and x.
struct linear_parts {
    // A layer norm of x before the product when norm_w is set: norm(x, norm_eps) * norm_w, plus
    // norm_b when set (ggml_norm, ggml_mul, ggml_add in that order).
    ggml_tensor * norm_w = nullptr;
    ggml_tensor * norm_b = nullptr;
    float norm_eps = 1e-5f;
    // The additions after the product, in order (a null t ends them).
    linear_add adds[2];
    // The result times one half (ggml_scale by 0.5) right before the last addition: a macaron
    // block's half-step residual. Only with at least one addition.
    bool halve = false;
    // GELU (erf form) of the last result.
    bool gelu = false;
    // Or SiLU of it (ggml_silu).
    bool silu = false;
    // The fallback's product of an F16 weight asks for 32-bit accumulation (ggml_prec_set_acc).
    bool f32acc = false;
    // The graph runs on the CPU backend. Otherwise the weight's buffer says: a CPU (host)
    // buffer, or host memory without a buffer, means the CPU; no data yet means another backend.
    bool cpu = false;
};

// The graph of w·x with its parts: the fused node where it applies, ggml's nodes otherwise.
// Shapes follow ggml_mul_mat(w, x) (a result row per input row).
ggml_tensor * fused_linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, const linear_parts & parts);

// Whether fused_linear would build the fused node for these operands (the same decision).
bool fused_linear_applies(const ggml_tensor * w, const ggml_tensor * x, const linear_parts & parts);

// The longest input row whose layer norm the node takes (each thread's stack buffer).
constexpr int64_t kFusedNormMaxRow = 4096;

}  // namespace vocrit
