// Pieces shared by the whole-sequence and the chunk-window attention paths.
#pragma once

#include <cstdint>

#include "ggml.h"
#include "nn/conformer/types.h"

namespace vocrit::conformer::detail {

// The score of query i and key j is bd[i, n_q - 1 - i + j]: a strided view [n_kv, n_q, ...]
// of bd [W, n_q, ...] whose rows start one element earlier each (W = n_q + n_kv - 1).
ggml_tensor * shifted_scores(ggml_context * ctx, ggml_tensor * bd, int64_t n_kv, int64_t n_q, int64_t n_heads);

// [d, H, T, B] -> [d, T, H, B] (a view)
ggml_tensor * heads_outer(ggml_context * ctx, ggml_tensor * t);

// Everything the chunk-window path needs from the whole-sequence setup.
struct ChunkInputs {
    ggml_tensor * q_u = nullptr;  // [d, H, T, 1]
    ggml_tensor * q_v = nullptr;  // [d, H, T, 1]
    ggml_tensor * k = nullptr;    // [D, T, 1]
    ggml_tensor * v = nullptr;    // [D, T, 1]
    ggml_tensor * p = nullptr;    // projected positions [d, P, H, 1]
    int64_t d_head = 0;
    int64_t n_heads = 0;
    float scale = 1.0f;
    bool flash = false;
    ggml_type kv_type = GGML_TYPE_F32;  // of the key/value windows
    bool rectangular = false;           // not allowed with chunk windows
    int64_t batch = 1;                  // must be 1
};

// Chunk-window attention; returns the merged heads [D, T, 1] before the output projection,
// or null after the geometry message.
ggml_tensor * chunk_window_attention(ggml_context * ctx, const ChunkInputs & in, const BlockParams & params);

}  // namespace vocrit::conformer::detail
