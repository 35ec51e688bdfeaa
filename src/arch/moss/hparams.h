// Moss hyper-parameters: the "stt.moss.*" and "stt.frontend.*" keys of the model file, read
// and validated into one record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/mel_hparams.h"
#include "gguf.h"
#include "nn/audio_lm/decoder_hparams.h"
#include "vocrit.h"

namespace vocrit::moss {

// The decoder and front-end fields come from the shared records.
struct MossHParams : audio_lm::DecoderHParams, MelHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_max_source_positions = 0;
    std::string enc_activation;
    int32_t adaptor_input_dim = 0;
    int32_t audio_merge_size = 0;
    int32_t audio_token_id = 0;
    float audio_tokens_per_second = 0.0f;
    int32_t time_marker_every_seconds = 0;
    bool enable_time_marker = true;
    std::vector<int32_t> prompt_prefix_tokens;
    std::vector<int32_t> prompt_suffix_tokens;
    std::vector<int32_t> digit_tokens;
    std::string prompt_instruction;
    std::vector<int32_t> instruction_head_tokens;
    std::vector<int32_t> instruction_tail_tokens;
    int32_t tokenizer_vocab_size = 0;
};

// Reads the keys in file-format order and validates them; 1 for a null context, else 0 or 4.
vocrit_status read_moss_hparams(const gguf_context * g, MossHParams & hp);

// The encoder chunk in samples: "stt.frontend.n_samples", or 30 s at the front-end's rate.
int encoder_chunk_samples(const MossHParams & hp);

}  // namespace vocrit::moss
