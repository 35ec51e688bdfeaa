// The cohere_asr hyper-parameters: GGUF keys, defaults and validation.
#pragma once

#include <cstdint>
#include <string>

#include "gguf.h"
#include "vocrit.h"

namespace vocrit::cohere {

struct CohereHParams {
    int enc_n_layers = 0;
    int enc_d_model = 0;
    int enc_n_heads = 0;
    int enc_d_ff = 0;
    int conv_kernel = 0;
    int subsampling_factor = 0;
    int subsampling_channels = 0;
    int pos_emb_max_len = 0;
    bool use_bias = true;
    int dec_n_layers = 0;
    int dec_hidden = 0;
    int dec_n_heads = 0;
    int dec_inner = 0;
    int dec_max_seq_len = 0;
    std::string activation;
    int decoder_start_token_id = 0;
    int eos = -1;  // the tokenizer's end token, set by load
    bool log_softmax = true;
    bool tied_weights = true;
    std::string fe_type;
    int fe_num_mels = 0;
    int fe_sample_rate = 0;
    int fe_n_fft = 0;
    int fe_win_length = 0;
    int fe_hop_length = 0;
    std::string fe_window;
    std::string fe_normalize;
    float fe_dither = 0.0f;
    float fe_pre_emphasis = 0.0f;
    float fe_f_min = 0.0f;
    float fe_f_max = 0.0f;
    std::string fe_pad_mode = "reflect";
};

// 1 for a null context; the first failing key reader's status; 4 for a broken rule; else 0.
vocrit_status read_cohere_hparams(const gguf_context * g, CohereHParams & hp);

// Longest audio the encoder's positions cover, in milliseconds (0: no limit known).
uint64_t cohere_max_audio_ms(const CohereHParams & hp);

}  // namespace vocrit::cohere
