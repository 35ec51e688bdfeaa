// MedASR hyper-parameters: the "stt.medasr.*" and "stt.frontend.*" keys of a model file, read
// and validated into one record. Every key is required.
#pragma once

#include <cstdint>
#include <string>

#include "audio/mel_fields.h"
#include "vocrit.h"

struct gguf_context;

namespace vocrit::medasr {

// The front-end sizes and names are the shared Mel fields.
struct MedAsrHParams : MelFields {
    int32_t n_layers = 0;
    int32_t hidden = 0;  // D
    int32_t n_heads = 0;
    int32_t n_kv_heads = 0;  // kept; keys and values use n_heads
    int32_t head_dim = 0;    // kept; the head width is hidden / n_heads
    int32_t intermediate = 0;
    std::string hidden_act;  // kept; the feed-forwards use SiLU
    int32_t conv_kernel = 0;
    float conv_residual_w0 = 0.0f;
    float conv_residual_w1 = 0.0f;
    float ff_residual_w0 = 0.0f;
    float ff_residual_w1 = 0.0f;
    float layer_norm_eps = 1e-6f;
    int32_t max_pos_emb = 0;
    float batch_norm_momentum = 0.01f;  // kept
    float rope_theta = 10000.0f;
    std::string rope_type;
    int32_t num_mel_bins = 0;
    int32_t sub_kernel = 0;
    int32_t sub_stride = 0;
    int32_t subsampling_channels = 0;
    int32_t sub_n_layers = 0;
    int32_t vocab_size = 0;
    int32_t blank_id = 0;
    // The window and normalisation names, with these two, are kept; the front-end does not use them.
    std::string pad_mode;
    std::string mel_norm;
    float log_clamp_min = 1e-5f;
    float mel_lower_hz = 125.0f;
    float mel_upper_hz = 7500.0f;
};

// Reads and validates every key in its fixed order: 1 for a null context, the key reader's
// status for a missing or mistyped key, 4 (after one error line) for a rejected file.
vocrit_status read_medasr_hparams(const gguf_context * gguf, MedAsrHParams & hp);

}  // namespace vocrit::medasr
