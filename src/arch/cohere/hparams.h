// The cohere_asr hyper-parameters: GGUF keys, defaults and validation.
#pragma once

#include <cstdint>
#include <string>

#include "gguf.h"
#include "nn/enc_dec/hparams.h"
#include "vocrit.h"

namespace vocrit::cohere {

// The encoder and front-end fields come from the shared record ("use_bias" on by default).
struct CohereHParams : enc_dec::EncoderFrontendHParams {
    CohereHParams() { use_bias = true; }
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
};

// 1 for a null context; the first failing key reader's status; 4 for a broken rule; else 0.
vocrit_status read_cohere_hparams(const gguf_context * g, CohereHParams & hp);

// Longest audio the encoder's positions cover, in milliseconds (0: no limit known).
uint64_t cohere_max_audio_ms(const CohereHParams & hp);

}  // namespace vocrit::cohere
