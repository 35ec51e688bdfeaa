// The granite_nar weight catalogue: the encoder with its character and BPE CTC heads, the
// windowed Q-Former projector and the language model whose token embedding is also its head.
#pragma once

#include <vector>

#include "arch/granite_nar/hparams.h"
#include "ggml.h"
#include "nn/granite/encoder.h"
#include "nn/granite/lm.h"
#include "vocrit.h"

namespace vocrit::granite_nar {

using GraniteNarEncBlock = granite_common::EncBlock;
using GraniteNarDecBlock = granite_common::LmLayer;

struct GraniteNarProjBlock {
    ggml_tensor * norm_attn_w = nullptr;
    ggml_tensor * norm_attn_b = nullptr;
    ggml_tensor * q_w = nullptr;
    ggml_tensor * q_b = nullptr;
    ggml_tensor * k_w = nullptr;
    ggml_tensor * k_b = nullptr;
    ggml_tensor * v_w = nullptr;
    ggml_tensor * v_b = nullptr;
    ggml_tensor * o_w = nullptr;
    ggml_tensor * o_b = nullptr;
    ggml_tensor * norm_ffn_w = nullptr;
    ggml_tensor * norm_ffn_b = nullptr;
    ggml_tensor * fc1_w = nullptr;
    ggml_tensor * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr;
    ggml_tensor * fc2_b = nullptr;
};

struct GraniteNarWeights {
    ggml_tensor * input_linear_w = nullptr;
    ggml_tensor * input_linear_b = nullptr;
    granite_common::CtcConditioning ctc;  // the character head and its bypass
    ggml_tensor * ctc_bpe_w = nullptr;    // null without a BPE head
    ggml_tensor * ctc_bpe_b = nullptr;
    std::vector<GraniteNarEncBlock> enc_blocks;
    std::vector<ggml_tensor *> layer_norm_w;  // one per encoder layer read by the projector
    std::vector<ggml_tensor *> layer_norm_b;
    ggml_tensor * layer_projector_w = nullptr;
    ggml_tensor * layer_projector_b = nullptr;
    ggml_tensor * out_norm_w = nullptr;
    ggml_tensor * out_norm_b = nullptr;
    ggml_tensor * out_linear_w = nullptr;
    ggml_tensor * out_linear_b = nullptr;
    ggml_tensor * query = nullptr;             // [P, q, 1]
    ggml_tensor * window_positions = nullptr;  // [P, w, 1]
    std::vector<GraniteNarProjBlock> proj_blocks;
    ggml_tensor * token_embd = nullptr;
    std::vector<GraniteNarDecBlock> dec_blocks;
    ggml_tensor * output_norm = nullptr;
};

// 1 for a null context, 4 (logged by the lookup) for a missing tensor or one of another type
// or shape, else 0.
vocrit_status build_granite_nar_weights(ggml_context * ctx, const GraniteNarHParams & hp, GraniteNarWeights & w);

}  // namespace vocrit::granite_nar
