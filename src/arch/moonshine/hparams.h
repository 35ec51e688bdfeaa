// The moonshine hyper-parameters: GGUF keys → one validated record, with the values derived
// from it (head widths, rotary width, encoder length, maximum audio length).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gguf.h"
#include "nn/moonshine/keys.h"
#include "vocrit.h"

namespace vocrit::moonshine {

struct MoonshineHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_ffn_dim = 0;
    int32_t max_position_embeddings = 0;
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t pad_token_id = -1;
    int32_t decoder_start_token_id = -1;
    float partial_rotary_factor = 0.9f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;
    std::vector<int> conv_channels;
    std::vector<int> conv_kernel_sizes;
    std::vector<int> conv_strides;
    int32_t groupnorm_num_groups = 1;
    float groupnorm_eps = 1e-5f;
    std::string frontend_type;
    int32_t sample_rate = 0;
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;

    int enc_head_dim() const { return enc_d_model / enc_n_heads; }
    int dec_head_dim() const { return dec_d_model / dec_n_heads; }
    // The head width the attention runs at: head_dim rounded up to the padding multiple.
    int padded_head_dim(int head_dim) const;
    // Rotated channels per head: head_dim × factor, truncated, rounded down to even.
    int n_rot(int head_dim) const;
};

vocrit_status read_moonshine_hparams(const gguf_context * g, MoonshineHParams & hp);

// max_position_embeddings × 250 ms (0 when not positive).
int64_t moonshine_max_audio_ms(const MoonshineHParams & hp);
// Encoder frames of n samples through the three convolutions; 0 when too short.
int32_t encoder_t_enc(const MoonshineHParams & hp, int n_samples);
// The fewest samples that give one encoder frame (0 for unusable convolution lists).
int64_t encoder_min_samples(const MoonshineHParams & hp);

}  // namespace vocrit::moonshine
