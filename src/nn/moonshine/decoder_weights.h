// The decoder-block catalogue both Moonshine recognisers share: self-attention,
// cross-attention and a SwiGLU feed-forward per block, looked up in the model's weight context.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace vocrit::moonshine {

struct MoonshineDecBlock {
    ggml_tensor * self_norm = nullptr;
    ggml_tensor * self_q = nullptr;
    ggml_tensor * self_k = nullptr;
    ggml_tensor * self_v = nullptr;
    ggml_tensor * self_out = nullptr;
    ggml_tensor * cross_norm = nullptr;
    ggml_tensor * cross_q = nullptr;
    ggml_tensor * cross_k = nullptr;
    ggml_tensor * cross_v = nullptr;
    ggml_tensor * cross_out = nullptr;
    ggml_tensor * ffn_norm = nullptr;
    ggml_tensor * fc1_w = nullptr;
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr;
    ggml_tensor * fc2_b = nullptr;
};

// Sizes `blocks` to n_layers and, while `ok` holds, looks up each block's "dec.blocks.<i>.*"
// tensors (width d, feed-forward width ffn); the first tensor the catalogue refuses is logged
// under the tag and clears `ok`, and nothing is looked up after it.
void find_decoder_blocks(ggml_context * ctx, int n_layers, int64_t d, int64_t ffn, const char * tag, bool & ok,
                         std::vector<MoonshineDecBlock> & blocks);

}  // namespace vocrit::moonshine
