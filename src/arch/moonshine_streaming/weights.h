// The moonshine_streaming tensor catalogue: handles into the model's weight context.
#pragma once

#include <vector>

#include "arch/moonshine_streaming/hparams.h"
#include "ggml.h"
#include "nn/moonshine/block_weights.h"
#include "vocrit.h"

namespace vocrit::moonshine_streaming {

using MoonshineStreamingEncBlock = moonshine::MoonshineEncBlock;
using MoonshineStreamingDecBlock = moonshine::MoonshineDecBlock;

struct MoonshineStreamingWeights {
    ggml_tensor * comp_log_k = nullptr;
    ggml_tensor * frame_embed = nullptr;
    ggml_tensor * conv1_w = nullptr;
    ggml_tensor * conv1_b = nullptr;
    ggml_tensor * conv2_w = nullptr;
    ggml_tensor * conv2_b = nullptr;
    ggml_tensor * enc_final_norm = nullptr;
    std::vector<MoonshineStreamingEncBlock> enc_blocks;
    ggml_tensor * adapter_pos_emb = nullptr;
    ggml_tensor * adapter_proj = nullptr;  // null unless adapter_has_proj
    ggml_tensor * token_embd = nullptr;
    ggml_tensor * dec_final_norm = nullptr;
    ggml_tensor * lm_head = nullptr;
    std::vector<MoonshineStreamingDecBlock> dec_blocks;
};

// 0; 1 for a null context; 4 at the first tensor the catalogue refuses (logged).
vocrit_status build_moonshine_streaming_weights(ggml_context * ctx, const MoonshineStreamingHParams & hp,
                                                MoonshineStreamingWeights & w);

}  // namespace vocrit::moonshine_streaming
