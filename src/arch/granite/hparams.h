// The granite model's hyper-parameters: every key of the model file, its checks, and what is
// derived from them (maximum audio, context limits).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/mel_fields.h"
#include "core/model/model.h"
#include "gguf.h"
#include "nn/granite/hparams.h"
#include "vocrit.h"

namespace vocrit::granite {

struct GraniteHParams : MelBandFields, granite_common::EncHParams, granite_common::LmHParams {
    std::string variant;

    // encoder (beyond the shared sizes)
    std::vector<int32_t> enc_cat_hidden_layers;

    // projector
    int32_t prj_n_layers = 0;
    int32_t prj_hidden = 0;
    int32_t prj_intermediate = 0;
    int32_t prj_n_heads = 0;
    int32_t prj_encoder_hidden_size = 0;
    int32_t prj_cross_attn_frequency = 0;
    std::string prj_hidden_act;
    float prj_layer_norm_eps = 0.0f;
    int32_t prj_max_pos_emb = 0;
    std::string prj_position_embedding_type;

    // decoder (beyond the shared settings)
    int32_t dec_hidden_size = 0;
    int32_t dec_intermediate_size = 0;
    bool dec_tie_word_embeddings = false;

    int32_t audio_token_id = 0;
    int32_t downsample_rate = 0;
    int32_t window_size = 0;
    // Filled at load from the tokenizer and the chat tokens, not from keys.
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;  // ends decoding
    int32_t pad_token_id = -1;
    int32_t n_vocab = 0;

    // front-end (beyond the shared fields)
    std::string pad_mode = "reflect";
    bool center = true;
    std::string mel_norm = "htk";
};

// Reads and checks every key. 1 for a null context, 4 (logged) at the first missing,
// mistyped or invalid key, else 0.
vocrit_status read_granite_hparams(const gguf_context * g, GraniteHParams & hp);

// Audio tokens one projector window yields, or 0 when the sizes give none.
int32_t tokens_per_window(const GraniteHParams & hp);

// Longest audio in milliseconds whose audio tokens leave the decoder 320 positions for the
// prompt and the output; 0 when unknown.
uint64_t granite_max_audio_ms(const GraniteHParams & hp);

// Sets the model's context limits when they can be computed.
void set_context_limits(const GraniteHParams & hp, vocrit_model & model);

// Sample rate, word timestamps, translation and feature bit 3.
void apply_family_invariants(vocrit_model & model);

}  // namespace vocrit::granite
