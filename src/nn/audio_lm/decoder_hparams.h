// The language-model half of an audio-language-model recogniser's hyper-parameters: the
// Qwen-style decoder's geometry and the tokenizer's begin and end ids, and what the load makes
// of them (the decoder geometry and the view the graphs read).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nn/qwen_decoder/decoder_weights.h"
#include "nn/qwen_decoder/qwen_decoder.h"

namespace vocrit::audio_lm {

// An architecture's hyper-parameter record derives from this one.
struct DecoderHParams {
    int32_t dec_n_layers = 0;
    int32_t dec_hidden_size = 0;
    int32_t dec_intermediate_size = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float dec_rms_norm_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    int32_t dec_max_position_embeddings = 0;
    bool dec_tie_word_embeddings = true;
    int32_t dec_vocab_size = 0;
    int32_t bos_token_id = -1;  // from the tokenizer at load
    int32_t eos_token_id = -1;  // from the tokenizer at load
};

qwen_decoder::DecoderGeometry decoder_geometry(const DecoderHParams & hp);

// The graphs' view of packed blocks under the record's sizes, rope and norm constants.
qwen_decoder::DecoderView make_view(ggml_tensor * token_embd, ggml_tensor * output_norm,
                                    const std::vector<qwen_decoder::DecoderBlock> & blocks, const DecoderHParams & hp);

}  // namespace vocrit::audio_lm
