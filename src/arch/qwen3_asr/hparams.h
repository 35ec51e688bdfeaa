// Qwen3-ASR hyper-parameters: the "stt.qwen3_asr.*" and "stt.frontend.*" keys of the model
// file, read and validated into one record.
#pragma once

#include <cstdint>
#include <string>

#include "gguf.h"
#include "vocrit.h"

namespace vocrit::qwen3_asr {

struct QwenAsrHParams {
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
    int32_t dec_n_layers = 0;
    int32_t dec_hidden_size = 0;
    int32_t dec_intermediate_size = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act;
    float dec_rms_norm_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    int32_t dec_mrope_section_t = 0;
    int32_t dec_mrope_section_h = 0;
    int32_t dec_mrope_section_w = 0;
    bool dec_mrope_interleaved = true;
    int32_t dec_max_position_embeddings = 0;
    bool dec_tie_word_embeddings = true;
    int32_t dec_vocab_size = 0;
    int32_t audio_token_id = 0;
    int32_t audio_start_token_id = 0;
    int32_t audio_end_token_id = 0;
    int32_t eos_token_id = -1;  // set by the load from the tokenizer
    std::string fe_type;
    int32_t fe_num_mels = 0;
    int32_t fe_sample_rate = 0;
    int32_t fe_n_fft = 0;
    int32_t fe_win_length = 0;
    int32_t fe_hop_length = 0;
    std::string fe_window;
    std::string fe_normalize;
    float fe_dither = 0.0f;
    float fe_pre_emphasis = 0.0f;
    float fe_f_min = 0.0f;
    float fe_f_max = 0.0f;
    std::string fe_pad_mode = "reflect";
    bool fe_center = true;
    std::string fe_mel_norm = "slaney";
    int32_t fe_chunk_length = 0;
    int32_t fe_n_samples = 0;
    int32_t fe_nb_max_frames = 0;
};

// The largest encoder window: two windows make one chunk of Mel frames, which stays far
// from overflowing the chunk arithmetic.
constexpr int32_t k_max_enc_n_window = 1 << 20;

// Reads the keys in file-format order and validates them; 1 for a null context, else 0 or
// the status (4) of the first failure, logged.
vocrit_status read_qwen3_asr_hparams(const gguf_context * g, QwenAsrHParams & hp);

}  // namespace vocrit::qwen3_asr
