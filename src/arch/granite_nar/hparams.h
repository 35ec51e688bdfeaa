// The granite_nar model's hyper-parameters: every key of the model file with its checks, and
// what is derived from them (the longest audio the language model's context takes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/model/model.h"
#include "gguf.h"
#include "nn/granite/hparams.h"
#include "nn/granite/mel_setup.h"
#include "vocrit.h"

namespace vocrit::granite_nar {

struct GraniteNarHParams : granite_common::CtcMelFields, granite_common::EncHParams, granite_common::LmHParams {
    // encoder (beyond the shared sizes)
    int32_t enc_bpe_output_dim = 0;  // 0: no BPE head
    int32_t enc_bpe_pool_window = 0;
    int32_t enc_bpe_blank_id = 0;
    int32_t enc_self_cond_layer = 0;  // kept; conditioning follows block L/2 - 1
    std::vector<int32_t> enc_layer_indices;
    // projector
    int32_t prj_n_layers = 0;
    int32_t prj_hidden = 0;
    int32_t prj_mlp_ratio = 0;
    int32_t prj_n_heads = 0;
    int32_t prj_encoder_dim = 0;
    int32_t prj_num_encoder_layers = 0;
    int32_t prj_block_size = 0;
    int32_t prj_downsample_rate = 0;
    int32_t prj_llm_dim = 0;
    float prj_layernorm_eps = 0.0f;
    bool prj_attn_bias = true;
    bool prj_mlp_bias = true;
    bool scale_projected_embeddings = true;
    // language model (beyond the shared settings)
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    bool dec_tie_word_embeddings = true;
    int32_t bos_id = 0;  // replaced at load by the tokenizer's
    int32_t eos_id = 0;  // replaced at load by the tokenizer's: the slot and stop id
    int32_t pad_id = 0;
    // front-end: the shared fields
    std::vector<std::string> ctc_chars;
};

// Reads and checks every key. 1 for a null context, 4 (logged) at the first missing,
// mistyped, invalid or inconsistent key, else 0.
vocrit_status read_granite_nar_hparams(const gguf_context * g, GraniteNarHParams & hp);

// Longest audio in milliseconds the language-model context takes with 256 positions left for
// the text, 0 when it cannot be computed.
int64_t granite_nar_max_audio_ms(const GraniteNarHParams & hp);

// Sets the model's context limits when they can be computed.
void set_context_limits(const GraniteNarHParams & hp, vocrit_model & model);

// Encoder block of a layer_indices entry: e - 1 for e >= 1, 0 for 0, L + e below 0.
int layer_block(int entry, int n_layers);

}  // namespace vocrit::granite_nar
