// The moonshine_streaming hyper-parameters: GGUF keys → one validated record, with the
// encoder-length rule and the maximum audio length.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gguf.h"
#include "vocrit.h"

namespace vocrit::moonshine_streaming {

struct MoonshineStreamingHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    float frame_ms = 0.0f;
    int32_t frame_len = 0;
    std::vector<int> sliding_windows;  // (left, right) per encoder layer, clamped to P
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    int32_t dec_ffn_dim = 0;
    int32_t max_position_embeddings = 0;
    int32_t vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = false;
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t pad_token_id = -1;
    int32_t decoder_start_token_id = -1;
    float partial_rotary_factor = 0.8f;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;
    std::string frontend_type;
    int32_t sample_rate = 0;
    float cmvn_eps = 1e-6f;
    int32_t encoder_hidden_size = 0;
    bool adapter_has_proj = false;
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;
    bool cap_streaming = true;

    int window_left(int layer) const { return sliding_windows[static_cast<size_t>(2 * layer)]; }
    int window_right(int layer) const { return sliding_windows[static_cast<size_t>(2 * layer + 1)]; }
};

// 0; 1 for a null context; 4 for a missing, mistyped or invalid key (logged).
vocrit_status read_moonshine_streaming_hparams(const gguf_context * g, MoonshineStreamingHParams & hp);

// The smaller of P × 250 ms and the time of P encoder frames (frame_len × 4 samples each), so
// that no accepted audio reaches past the adapter's position table; 0 when P < 1.
int64_t moonshine_streaming_max_audio_ms(const MoonshineStreamingHParams & hp);
// Encoder frames of n samples: ⌈⌈⌊n / frame_len⌋ / 2⌉ / 2⌉; 0 when n < frame_len.
int32_t encoder_t_enc(const MoonshineStreamingHParams & hp, int n_samples);

}  // namespace vocrit::moonshine_streaming
