// Moss hyper-parameters: the "stt.moss.*" and "stt.frontend.*" keys of the model file, read
// and validated into one record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gguf.h"
#include "vocrit.h"

namespace vocrit::moss {

struct MossHParams {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_max_source_positions = 0;
    std::string enc_activation;
    int32_t adaptor_input_dim = 0;
    int32_t audio_merge_size = 0;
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
    int32_t bos_token_id = -1;  // from the tokenizer after load
    int32_t eos_token_id = -1;
    int32_t tokenizer_vocab_size = 0;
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

// Reads the keys in file-format order and validates them; 1 for a null context, else 0 or 4.
vocrit_status read_moss_hparams(const gguf_context * g, MossHParams & hp);

// The encoder chunk in samples: "stt.frontend.n_samples", or 30 s at the front-end's rate.
int encoder_chunk_samples(const MossHParams & hp);

}  // namespace vocrit::moss
