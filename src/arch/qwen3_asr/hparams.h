// Qwen3-ASR hyper-parameters: the "stt.qwen3_asr.*" and "stt.frontend.*" keys of the model
// file, read and validated into one record.
#pragma once

#include <cstdint>
#include <string>

#include "audio/mel_hparams.h"
#include "gguf.h"
#include "nn/audio_lm/decoder_hparams.h"
#include "vocrit.h"

namespace vocrit::qwen3_asr {

// The decoder and front-end fields come from the shared records.
struct QwenAsrHParams : audio_lm::DecoderHParams, MelHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_downsample_hidden = 0;
    int32_t enc_output_dim = 0;
    int32_t enc_max_source_positions = 0;
    int32_t enc_n_window = 0;
    int32_t enc_n_window_infer = 0;
    int32_t enc_conv_chunksize = 0;
    std::string enc_activation;
    int32_t dec_mrope_section_t = 0;
    int32_t dec_mrope_section_h = 0;
    int32_t dec_mrope_section_w = 0;
    bool dec_mrope_interleaved = true;
    int32_t audio_token_id = 0;
    int32_t audio_start_token_id = 0;
    int32_t audio_end_token_id = 0;
};

// The largest encoder window: two windows make one chunk of Mel frames, which stays far
// from overflowing the chunk arithmetic.
constexpr int32_t k_max_enc_n_window = 1 << 20;

// Reads the keys in file-format order and validates them; 1 for a null context, else 0 or
// the status (4) of the first failure, logged.
vocrit_status read_qwen3_asr_hparams(const gguf_context * g, QwenAsrHParams & hp);

}  // namespace vocrit::qwen3_asr
