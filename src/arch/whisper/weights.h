// The whisper tensor catalogue: every tensor of the file by name, type and shape.
#pragma once

#include <vector>

#include "arch/whisper/hparams.h"
#include "ggml.h"
#include "nn/whisper_encoder/encoder.h"
#include "vocrit.h"

namespace vocrit::whisper {

// The encoder block is the shared Whisper-style block; its key has no bias (k_b stays null).
using WhisperEncBlock = whisper_encoder::BlockView;

struct WhisperDecBlock {
    ggml_tensor * norm_self_w = nullptr;
    ggml_tensor * norm_self_b = nullptr;
    ggml_tensor * self_q_w = nullptr;
    ggml_tensor * self_q_b = nullptr;
    ggml_tensor * self_k_w = nullptr;
    ggml_tensor * self_v_w = nullptr;
    ggml_tensor * self_v_b = nullptr;
    // q, k and v as the rows of one [d, 3 d] matrix when the load fused them (the three are then
    // views of its rows): one product for the three. Null when they stay apart.
    ggml_tensor * self_qkv_w = nullptr;
    // [q_b; 0; v_b] as one [d, 3] table beside self_qkv_w (k has no bias): one addition over the
    // fused product's output in place of two, which the one-row product takes in as it goes.
    // Null when the product is not fused or the biases cannot be stacked.
    ggml_tensor * self_qkv_b = nullptr;
    ggml_tensor * self_out_w = nullptr;
    ggml_tensor * self_out_b = nullptr;
    ggml_tensor * norm_cross_w = nullptr;
    ggml_tensor * norm_cross_b = nullptr;
    ggml_tensor * cross_q_w = nullptr;
    ggml_tensor * cross_q_b = nullptr;
    ggml_tensor * cross_k_w = nullptr;
    ggml_tensor * cross_v_w = nullptr;
    ggml_tensor * cross_v_b = nullptr;
    ggml_tensor * cross_out_w = nullptr;
    ggml_tensor * cross_out_b = nullptr;
    ggml_tensor * norm_ffn_w = nullptr;
    ggml_tensor * norm_ffn_b = nullptr;
    ggml_tensor * fc1_w = nullptr;
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr;
    ggml_tensor * fc2_b = nullptr;
};

struct WhisperWeights {
    ggml_tensor * mel_filterbank = nullptr;
    ggml_tensor * window = nullptr;
    ggml_tensor * conv0_w = nullptr;
    ggml_tensor * conv0_b = nullptr;
    ggml_tensor * conv1_w = nullptr;
    ggml_tensor * conv1_b = nullptr;
    ggml_tensor * enc_pos_emb = nullptr;
    ggml_tensor * enc_final_norm_w = nullptr;
    ggml_tensor * enc_final_norm_b = nullptr;
    std::vector<WhisperEncBlock> enc_blocks;
    ggml_tensor * token_embd = nullptr;  // also the output projection (tied)
    ggml_tensor * dec_pos_emb = nullptr;
    ggml_tensor * dec_final_norm_w = nullptr;
    ggml_tensor * dec_final_norm_b = nullptr;
    std::vector<WhisperDecBlock> dec_blocks;
};

// Tensors per encoder / decoder layer.
constexpr long long k_whisper_enc_block_tensors = 15;
constexpr long long k_whisper_dec_block_tensors = 24;

// Looks every catalogue tensor up in `ctx` (type and shape checked): 0, 1 for a null
// context, 4 at the first tensor that is missing or wrong, or when the layer counts need
// more tensors than the context holds.
vocrit_status build_whisper_weights(ggml_context * ctx, const WhisperHParams & hp, WhisperWeights & w);

}  // namespace vocrit::whisper
