// Whisper hyper-parameters: the GGUF keys read into one record and the rules a model must
// meet before anything is built from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gguf.h"
#include "vocrit.h"
#include "audio/mel_hparams.h"

namespace vocrit::whisper {

// The front-end fields come from the shared Mel record; whisper's upper band edge defaults to 8 kHz.
struct WhisperHParams : MelHParams {
    WhisperHParams() { fe_f_max = 8000.0f; }

    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_max_source_positions = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_ffn_dim = 0;
    int32_t dec_max_target_positions = 0;
    int32_t dec_vocab_size = 0;
    std::string dec_activation;
    bool tie_word_embeddings = true;
    bool scale_embedding = false;
    int32_t decoder_start_token_id = -1;
    int32_t no_timestamps_token_id = -1;
    int32_t sot_token_id = -1;
    int32_t asr_token_id = -1;
    int32_t translate_token_id = -1;
    int32_t prev_sot_token_id = -1;
    std::vector<int32_t> suppress_tokens;
    std::vector<int32_t> begin_suppress_tokens;
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;
};

// Window of a run in Mel frames when the file leaves it open.
constexpr int32_t k_default_window_frames = 3000;
// Samples per window when the file gives none.
constexpr int32_t k_default_window_samples = 480000;

// Reads every key and validates the record: 0, 1 for a null context, 4 for a missing or
// mistyped key or a failed rule (one error line each).
vocrit_status read_whisper_hparams(const gguf_context * gguf, WhisperHParams & hp);

// The nineteen rules over a record read from keys, then check_whisper_geometry.
vocrit_status validate_whisper_hparams(const WhisperHParams & hp);

// What every run relies on, whichever file the record came from: the encoder and decoder
// widths agree, the Mel window is even and fits the encoder's positions, and the prompt
// tokens the decoder looks up lie inside the vocabulary. 0 or 4 after one error line.
vocrit_status check_whisper_geometry(const WhisperHParams & hp);

// 0, or 4 after an error line when `id` (named `what`) lies outside [0, vocab).
vocrit_status check_token_in_vocab(const char * what, long long id, int32_t vocab);

// The file's local optional readers (tag "whisper"): absent keys leave `out` as it was
// (the f32 reader stores `def`); a mistyped key gives 4.
vocrit_status read_optional_u32_kv(const gguf_context * gguf, const char * key, int & out);
vocrit_status read_optional_i32_array_kv(const gguf_context * gguf, const char * key, std::vector<int> & out);
vocrit_status read_optional_f32_kv(const gguf_context * gguf, const char * key, float def, float & out);

}  // namespace vocrit::whisper
