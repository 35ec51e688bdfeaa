// The granite weight catalogue: every tensor of the encoder, the Q-Former projector and the
// decoder, with its name, shape and allowed types.
#pragma once

#include <vector>

#include "arch/granite/hparams.h"
#include "nn/granite/encoder.h"
#include "nn/granite/lm.h"
#include "ggml.h"
#include "vocrit.h"

namespace vocrit::granite {

using GraniteEncBlock = granite_common::EncBlock;
using GraniteDecBlock = granite_common::LmLayer;

struct GraniteProjBlock {
    ggml_tensor * self_q_w = nullptr;
    ggml_tensor * self_q_b = nullptr;
    ggml_tensor * self_k_w = nullptr;
    ggml_tensor * self_k_b = nullptr;
    ggml_tensor * self_v_w = nullptr;
    ggml_tensor * self_v_b = nullptr;
    ggml_tensor * self_out_w = nullptr;
    ggml_tensor * self_out_b = nullptr;
    ggml_tensor * self_norm_w = nullptr;
    ggml_tensor * self_norm_b = nullptr;
    ggml_tensor * cross_q_w = nullptr;
    ggml_tensor * cross_q_b = nullptr;
    ggml_tensor * cross_k_w = nullptr;
    ggml_tensor * cross_k_b = nullptr;
    ggml_tensor * cross_v_w = nullptr;
    ggml_tensor * cross_v_b = nullptr;
    ggml_tensor * cross_out_w = nullptr;
    ggml_tensor * cross_out_b = nullptr;
    ggml_tensor * cross_norm_w = nullptr;
    ggml_tensor * cross_norm_b = nullptr;
    ggml_tensor * ffn_up_w = nullptr;
    ggml_tensor * ffn_up_b = nullptr;
    ggml_tensor * ffn_down_w = nullptr;
    ggml_tensor * ffn_down_b = nullptr;
    ggml_tensor * ffn_norm_w = nullptr;
    ggml_tensor * ffn_norm_b = nullptr;
};

struct GraniteWeights {
    ggml_tensor * input_linear_w = nullptr;
    ggml_tensor * input_linear_b = nullptr;
    granite_common::CtcConditioning ctc;
    std::vector<GraniteEncBlock> enc_blocks;
    ggml_tensor * proj_query = nullptr;  // [P, 3, 1]
    ggml_tensor * proj_linear_w = nullptr;
    ggml_tensor * proj_linear_b = nullptr;
    ggml_tensor * qformer_norm_w = nullptr;
    ggml_tensor * qformer_norm_b = nullptr;
    std::vector<GraniteProjBlock> proj_blocks;
    ggml_tensor * token_embd = nullptr;
    std::vector<GraniteDecBlock> dec_blocks;
    ggml_tensor * output_norm = nullptr;
    ggml_tensor * output = nullptr;  // null when the embedding is tied
};

// 1 for a null context, 4 (logged by the lookup) for a missing tensor or one of another type
// or shape, else 0.
vocrit_status build_granite_weights(ggml_context * ctx, const GraniteHParams & hp, GraniteWeights & w);

// The output head: the output weight, or the token embedding when tied.
inline ggml_tensor * output_head(const GraniteWeights & w) { return w.output != nullptr ? w.output : w.token_embd; }

}  // namespace vocrit::granite
