// The voxtral_realtime hyper-parameters: GGUF keys → one validated record, with every rule
// and its message in one place.
#pragma once

#include <cstdint>
#include <string>

#include "audio/mel_hparams.h"
#include "gguf.h"
#include "nn/audio_lm/decoder_hparams.h"
#include "vocrit.h"

namespace vocrit::voxtral_realtime {

// The decoder and front-end fields come from the shared records; the band edge defaults to 8 kHz.
struct HParams : audio_lm::DecoderHParams, MelHParams {
    HParams() { fe_f_max = 8000.0f; }

    // Audio encoder.
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_max_position_embeddings = 0;
    int32_t enc_sliding_window = 0;
    float enc_rope_theta = 0.0f;
    float enc_rms_norm_eps = 0.0f;
    std::string enc_hidden_act;
    // Projector.
    int32_t proj_downsample_factor = 0;
    int32_t proj_input_dim = 0;
    std::string proj_hidden_act;
    int32_t proj_audio_length_per_tok = 0;
    int32_t dec_sliding_window = 0;  // of the language-model decoder
    // Delay conditioning.
    int32_t time_default_num_delay_tokens = 0;
    float time_embed_theta = 0.0f;
    int32_t time_embed_dim = 0;
    int32_t time_ada_hidden = 0;
    int32_t streaming_pad_token_id = 32;
    // Filled by the load hook from the tokenizer (as are the begin and end ids).
    int32_t unused_token_id = -1;
    int32_t tok_vocab_size = 0;
};

// Prompt positions before the delay: the begin-of-sequence token and 32 left-padding tokens.
constexpr int k_prompt_base = 33;
// Positions of the decoder cache a session starts with.
constexpr int k_initial_kv_ctx = 2048;
// Graph sizes the builders ask for; the layer counts are checked against them at load.
constexpr int k_encoder_graph_nodes = 8192;
constexpr int k_prefill_graph_nodes = 16384;
constexpr int k_step_graph_nodes = 8192;

// Reads every key in table order and runs the checks. 1 for a null context; 4 (logged) for a
// missing or mistyped required key or a failed check; else 0.
vocrit_status read_hparams(const gguf_context * g, HParams & hp);

}  // namespace vocrit::voxtral_realtime
