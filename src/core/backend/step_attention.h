// A decoding step's attention: one query per head over a decoder's cache, as two CPU nodes. The
// first reads only the positions the mask leaves open, in chunks of kStepChunk positions, and
// writes each head's partial softmax of each chunk (its maximum, its total and its weighted sum
// of the value rows); the second joins every head's partials in chunk order. The chunks are fixed,
// so the result does not depend on the thread count. The cache is read position by position,
// every head's row of a position at once (the heads of a position lie side by side in the
// decoders' caches; a pass over one head at a time jumps a whole row from one position to the
// next, a stride the hardware prefetchers do not follow).
#pragma once

#include <cstdint>

#include "ggml.h"

namespace vocrit {

// Positions of one chunk of the step attention.
constexpr int64_t kStepChunk = 64;

// Whether step_attention can run here (x86-64 with AVX2 or wider, as kernel_isa allows: 16-lane
// nodes at AVX-512, 8-lane ones at AVX2) and takes these operands, as ggml_flash_attn_ext would
// take them: q F32 [hd_k, 1, H, 1], each row contiguous;
// k [hd_k, n_kv, H_kv, 1] and v [hd_v, n_kv, H_kv, 1], both F32 or both F16, each row contiguous
// (any position and head strides: views of a cache as it lies), n_kv at least kStepChunk; H a
// multiple of H_kv by at most 8; head sizes at most 256; mask null or F16 [>= n_kv, >= 1, H_m, 1]
// with H a multiple of H_m, contiguous. Check before building the nodes.
bool step_attention_fits(const ggml_tensor * q, const ggml_tensor * k, const ggml_tensor * v,
                         const ggml_tensor * mask);

// softmax(scale * q.k + mask) . v per head: F32 [hd_v, H, 1, 1], ggml_flash_attn_ext's result
// for these operands within rounding (each width takes its sums in an order of its own, the same
// on any thread count, so the result does not depend on the threads). CPU-backend nodes only.
ggml_tensor * step_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                             ggml_tensor * mask, float scale);

// The fused attention every decoder's graphs build: ggml_flash_attn_ext(ctx, q, k, v, mask, scale,
// 0, 0), taken by step_attention where the graph computes on the CPU backend (`cpu`: the builder's
// knowledge, as for the encoders' CPU forms) and the operands fit it (a decoding step's self- and
// cross-attention), else ggml's own node unchanged.
ggml_tensor * fused_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                              ggml_tensor * mask, float scale, bool cpu);

}  // namespace vocrit
