// The moonshine tensor catalogue: handles into the model's weight context.
#pragma once

#include <vector>

#include "arch/moonshine/hparams.h"
#include "ggml.h"
#include "nn/moonshine/block_weights.h"
#include "vocrit.h"

namespace vocrit::moonshine {

struct MoonshineWeights {
    ggml_tensor * conv0_w = nullptr;
    ggml_tensor * conv1_w = nullptr;
    ggml_tensor * conv1_b = nullptr;
    ggml_tensor * conv2_w = nullptr;
    ggml_tensor * conv2_b = nullptr;
    ggml_tensor * groupnorm_w = nullptr;
    ggml_tensor * groupnorm_b = nullptr;
    ggml_tensor * enc_final_norm = nullptr;
    std::vector<MoonshineEncBlock> enc_blocks;
    ggml_tensor * token_embd = nullptr;  // also the output head
    ggml_tensor * dec_final_norm = nullptr;
    std::vector<MoonshineDecBlock> dec_blocks;
};

// 0; 1 for a null context; 4 at the first tensor the catalogue refuses (logged).
vocrit_status build_moonshine_weights(ggml_context * ctx, const MoonshineHParams & hp, MoonshineWeights & w);

}  // namespace vocrit::moonshine
