// The voxtral_realtime tensor catalogue: handles into the model's weight context.
#pragma once

#include <vector>

#include "arch/voxtral_realtime/hparams.h"
#include "ggml.h"
#include "vocrit.h"

namespace vocrit::voxtral_realtime {

struct EncBlock {
    ggml_tensor * norm_attn = nullptr;
    ggml_tensor * q = nullptr;
    ggml_tensor * q_bias = nullptr;
    ggml_tensor * k = nullptr;  // no bias
    ggml_tensor * v = nullptr;
    ggml_tensor * v_bias = nullptr;
    ggml_tensor * out = nullptr;
    ggml_tensor * out_bias = nullptr;
    ggml_tensor * norm_ffn = nullptr;
    ggml_tensor * gate = nullptr;
    ggml_tensor * up = nullptr;
    ggml_tensor * down = nullptr;
    ggml_tensor * down_bias = nullptr;
    ggml_tensor * unused = nullptr;
};

struct DecBlock {
    ggml_tensor * norm_attn = nullptr;
    ggml_tensor * norm_ffn = nullptr;
    ggml_tensor * q = nullptr;
    ggml_tensor * k = nullptr;
    ggml_tensor * v = nullptr;
    ggml_tensor * o = nullptr;
    ggml_tensor * gate = nullptr;
    ggml_tensor * up = nullptr;
    ggml_tensor * down = nullptr;
    ggml_tensor * gate_up = nullptr;  // made at load: gate and up as one matrix
    ggml_tensor * qkv = nullptr;      // made at load when they fit: q, k and v as one matrix
    ggml_tensor * ada_1 = nullptr;
    ggml_tensor * ada_2 = nullptr;
};

struct Weights {
    ggml_tensor * conv0_w = nullptr;
    ggml_tensor * conv0_b = nullptr;
    ggml_tensor * conv1_w = nullptr;
    ggml_tensor * conv1_b = nullptr;
    ggml_tensor * enc_final_norm = nullptr;
    std::vector<EncBlock> enc;
    ggml_tensor * proj_1 = nullptr;
    ggml_tensor * proj_2 = nullptr;
    ggml_tensor * token_embd = nullptr;
    std::vector<DecBlock> dec;
    ggml_tensor * output_norm = nullptr;
    ggml_tensor * time_inv_freq = nullptr;
};

// Looks every tensor up with its types and extents; 1 for a null context, 4 (logged) at the
// first tensor that is missing or mistyped, or for gate and up weights of different types.
vocrit_status build_weights(ggml_context * ctx, const HParams & hp, Weights & w);

}  // namespace vocrit::voxtral_realtime
