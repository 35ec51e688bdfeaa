// The cohere_asr hyper-parameters: GGUF keys, defaults and validation.
#pragma once

#include <cstdint>
#include <string>

#include "gguf.h"
#include "nn/enc_dec/hparams.h"
#include "vocrit.h"

namespace vocrit::cohere {

// The encoder, front-end and decoder sizes come from the shared record ("use_bias" on by
// default); the vocabulary is the token embedding's row count.
struct CohereHParams : enc_dec::EncDecHParams {
    CohereHParams() { use_bias = true; }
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
