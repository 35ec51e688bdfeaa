// A stream's one-frame relative-position attention as one CPU node. With one new frame per
// chunk, each head's work is a few dozen dot products over the cache, a softmax and as many
// value rows: the graph's form (two query-bias additions, two score products, their sum, the
// softmax and an outer product) pays a barrier per node for almost no work. This node takes per
// head h, with q the frame's query, u and b the two position biases, k, p and v the keys,
// projected positions and values:
//   s_j = scale * ((q + u_h) . k_j + (q + b_h) . p_j) + mask_j,  out_h = sum_j softmax(s)_j v_j
// reading keys, positions and values where they lie (views of the caches and of the position
// table), and writes the heads side by side. A stream's step may also hand the keys and values
// over as its caches plus the new frame's row, and have the node move the caches on by that frame.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace vocrit {

// Keys one node takes at most (a score row and the open keys' indices stay on the stack).
constexpr int64_t kRelposStepKeysMax = 4096;

// Whether relpos_step_attention can run here (x86-64 with AVX2 or wider, as kernel_isa allows: a
// 16-lane node at AVX-512, an 8-lane one at AVX2) and takes these operands: q F32 [d, H] (one
// frame), bias_u and bias_v F32 [d, H]; k and v [d, n_kv, H], both F32 or both F16; p F32
// [d, >= n_kv, H] (rows j < n_kv are read); every row of d values contiguous, any position and
// head strides; d at most 256, n_kv in [1, kRelposStepKeysMax]; mask null or an F32/F16 row of
// >= n_kv values shared by every head ([>= n_kv, 1]). Check before building the node.
bool relpos_step_attention_fits(const ggml_tensor * q, const ggml_tensor * bias_u, const ggml_tensor * bias_v,
                                const ggml_tensor * k, const ggml_tensor * v, const ggml_tensor * p,
                                const ggml_tensor * mask);

// F32 [d * H, 1]: head h's output at [h * d, (h + 1) * d). Within rounding of ggml's nodes for
// the same sums (the query is rounded to half precision against half-float keys, as ggml's
// product rounds it). Each head is computed by one thread in a fixed order, so the result does
// not depend on the thread count. Masked keys (-inf) weigh exactly zero; a head whose keys are
// all masked gives zeros. A CPU-backend node only.
ggml_tensor * relpos_step_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * bias_u, ggml_tensor * bias_v,
                                    ggml_tensor * k, ggml_tensor * v, ggml_tensor * p, ggml_tensor * mask,
                                    float scale);

// A stream step's keys or values as they lie, n_kv = L + 1 of them: the cache's rows (keys
// 0..L-1, [d, L, H] with L >= 1) and the new frame's row (key L, [d, H], of the cache's type).
struct StepRows {
    ggml_tensor * k_cache = nullptr;
    ggml_tensor * v_cache = nullptr;
    ggml_tensor * k_new = nullptr;
    ggml_tensor * v_new = nullptr;
};

// As relpos_step_attention_fits for the L + 1 keys and values of kv. With write_back, each cache
// must also hold its heads side by side within a row (head stride at least a row of d values,
// row stride at least H heads), so that no two heads share a byte.
bool relpos_step_attention_fits(const ggml_tensor * q, const ggml_tensor * bias_u, const ggml_tensor * bias_v,
                                const StepRows & kv, const ggml_tensor * p, const ggml_tensor * mask,
                                bool write_back);

// The node over kv's caches and new rows: the bits the keys and values joined into [d, L + 1, H]
// give. With write_back it also moves each cache on by the frame, as a copy of the joined rows'
// last L would, head by head once the head is done: head h's slice of row j takes row j + 1's
// (j < L - 1) and row L - 1 the new row's. Nothing else in the graph may then read the caches:
// after the node they hold the next rows, and ggml's CPU graph may start the node without a
// barrier after a plain copy that writes nothing the node reads (it does not ask what the copy
// reads).
ggml_tensor * relpos_step_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * bias_u, ggml_tensor * bias_v,
                                    const StepRows & kv, ggml_tensor * p, ggml_tensor * mask, float scale,
                                    bool write_back);

}  // namespace vocrit
