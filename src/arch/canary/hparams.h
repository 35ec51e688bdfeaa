// The canary hyper-parameters: GGUF keys, defaults, token tables and validation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gguf.h"
#include "nn/enc_dec/hparams.h"
#include "vocrit.h"

namespace vocrit::canary {

// The encoder, front-end and decoder sizes come from the shared record.
struct CanaryHParams : enc_dec::EncDecHParams {
    bool pre_ln = true;
    bool learn_positional_encodings = false;
    bool encoder_decoder_proj = false;
    bool single_sp = false;
    std::vector<std::string> lang_codes;
    std::vector<int32_t> lang_offsets;
    std::vector<int32_t> lang_sizes;
    int eos_id = -1;
    std::string prompt_format;
    int startoftranscript_id = -1;
    int startofcontext_id = -1;
    int endoftext_id = -1;
    int pad_id = -1;
    int nospeech_id = -1;
    int pnc_id = -1;
    int nopnc_id = -1;
    int itn_id = -1;
    int noitn_id = -1;
    int timestamp_id = -1;
    int notimestamp_id = -1;
    int diarize_id = -1;
    int nodiarize_id = -1;
    int spkchange_id = -1;
    int audioseparator_id = -1;
    int asr_token_id = -1;
    int translate_token_id = -1;
    std::vector<std::string> lang_token_codes;
    std::vector<int32_t> lang_token_ids;
    std::vector<std::string> translation_pairs;

    int enc_head_dim() const { return enc_d_model / enc_n_heads; }
    int dec_head_dim() const { return dec_d_model / dec_n_heads; }
};

// 0; 1 for a null context; 4 on the first missing or mistyped key or failed rule (logged).
vocrit_status read_canary_hparams(const gguf_context * g, CanaryHParams & hp);

// pos_emb_max_len × factor × hop × 1000 / sample rate (unsigned 64-bit); 0 when any is <= 0.
int64_t canary_max_audio_ms(const CanaryHParams & hp);

// Milliseconds per encoder frame, 0 unless factor, hop and rate are all >= 1.
double canary_ms_per_frame(const CanaryHParams & hp);

}  // namespace vocrit::canary
