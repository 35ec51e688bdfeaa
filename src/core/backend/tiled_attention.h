// Self-attention of many queries over as many positions (an encoder's layer over a whole window)
// as one CPU node. ggml's forms either write the whole score matrix to memory between three nodes
// (its product over rows of one head's 64 values runs far below the vector units' rate) or go
// through every position once per query (the fused kernel). Here one thread takes a head and a
// tile of queries at a time: the head's keys are packed once into panels of sixteen positions, a
// tile's scores against every position stay in the second-level cache, their softmax runs in
// place, and the values product reads them from there.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace vocrit {

// Whether tiled_attention can run here (x86-64 at the AVX2 or AVX-512 width) and takes these
// operands: q F32 [hd, H, n_q] with each row of hd values contiguous; k and v F32 [hd, n_kv, H],
// each row of hd values contiguous (any position and head strides: views of a projection's
// output as it lies); hd from 1 to 128; no mask. Check before building the node.
bool tiled_attention_fits(const ggml_tensor * q, const ggml_tensor * k, const ggml_tensor * v);

// softmax(scale * q.k) . v per head and query: F32 [hd * H, n_q], query j's heads side by side
// (the layout of the other attention forms after their reshape). A CPU-backend node only. Each
// (head, query) is summed by one thread in a fixed order, so the result does not depend on the
// thread count.
ggml_tensor * tiled_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, float scale);

}  // namespace vocrit
