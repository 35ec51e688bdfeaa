// Block-wise self-attention with Shaw relative-position embeddings (granite encoders).
#pragma once

#include "ggml.h"

namespace vocrit::granite_conformer {

struct ShawAttnWeights {
    ggml_tensor * norm_w = nullptr;   // [D]
    ggml_tensor * norm_b = nullptr;   // [D], optional
    ggml_tensor * q_w = nullptr;      // [D, h], h = heads x head width
    ggml_tensor * kv_w = nullptr;     // [D, 2h]: keys in the first h outputs, values in the second
    ggml_tensor * rel_emb = nullptr;  // [head width, R]: one embedding per distance index
    ggml_tensor * out_w = nullptr;    // [h, D]
    ggml_tensor * out_b = nullptr;    // [D], optional
};

// Layer norm, padding of t_enc frames to n_blocks x block_size with zero_pad (the caller's
// zero tensor [D, T_pad - t_enc, B]), attention inside each block of block_size frames with
// relative-position scores, the block mask [f, f, 1, n_blocks·B] (any contiguous layout of
// that many values) added after scaling, output projection.
// Position scores come from rel_idx (distance-table rows, at least 2·block_size - 1; row k
// stands for the distance block_size - 1 - k) when given, otherwise from dist_idx (one row
// index per (query, key) pair of a block, query-major, block_size² entries).
// x [D, t_enc, B] -> [D, t_enc, B], or null after an error line.
ggml_tensor * shaw_block_attn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * zero_pad, ggml_tensor * dist_idx,
                              ggml_tensor * block_mask, const ShawAttnWeights & w, int n_heads, int head_width,
                              int block_size, int n_blocks, int t_enc, float eps, ggml_tensor * rel_idx = nullptr);

}  // namespace vocrit::granite_conformer
