// The hyper-parameters the granite family's recognisers share: the conformer encoder's sizes
// and the Granite language model's settings apart from its widths and its tied-head default,
// which each member names or sets its own way. A member's record derives from these and reads
// its own keys in its own order.
#pragma once

#include <cstdint>
#include <string>

#include "nn/granite/encoder.h"
#include "nn/granite/lm.h"

namespace vocrit::granite_common {

struct EncHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_hidden = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_input_dim = 0;
    int32_t enc_output_dim = 0;
    int32_t enc_feedforward_mult = 0;
    int32_t enc_conv_kernel_size = 0;
    int32_t enc_conv_expansion = 0;
    int32_t enc_max_pos_emb = 0;
    int32_t enc_context_size = 0;
};

// Grouped by what reads them: the layer count, the attention, the block, then the embedding
// and the head.
struct LmHParams {
    int32_t dec_n_layers = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    float dec_rope_theta = 0.0f;
    int32_t dec_max_position_embeddings = 0;
    float dec_attention_multiplier = 0.0f;
    std::string dec_hidden_act;
    float dec_rms_norm_eps = 0.0f;
    float dec_residual_multiplier = 0.0f;
    int32_t dec_vocab_size = 0;
    float dec_embedding_multiplier = 0.0f;
    float dec_logits_scaling = 0.0f;
};

// The encoder blocks' geometry over T frames in n_blocks blocks of block_len.
EncGeometry enc_geometry(const EncHParams & hp, int block_len, int n_blocks, int T);

// The language-model layers' constants as the shared layer builders take them.
causal_lm::BlockParams lm_params(const LmHParams & hp);

}  // namespace vocrit::granite_common
