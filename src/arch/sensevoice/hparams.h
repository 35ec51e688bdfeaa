// SenseVoice hyper-parameters: the "stt.sensevoice.*" and "stt.frontend.*" keys of a model
// file, read and validated into one record, and the rules that pick the query rows put in
// front of the frames.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vocrit.h"

struct gguf_context;
struct vocrit_model;

namespace vocrit::sensevoice {

// Rows of "enc.embed.weight": the learned query vectors.
constexpr int32_t k_query_rows = 16;

struct SenseVoiceHParams {
    int32_t n_blocks = 0;  // the first (projecting) block plus n_blocks - 1 main blocks
    int32_t tp_blocks = 0;
    int32_t d_model = 0;
    int32_t d_input = 0;  // num_mels × lfr_m
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t kernel_size = 0;  // FSMN kernel, odd
    int32_t sanm_shift = 0;   // recorded only
    std::string attention_type;
    bool normalize_before = true;  // recorded only
    int32_t vocab_size = 0;        // the tokenizer's token count, set by load
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;  // recorded only: the filterbank sizes its FFT from win_length
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    std::string fbank_style;
    float dither = 0.0f;  // recorded only
    bool upscale_samples = true;
    bool snip_edges = true;  // recorded only
    int32_t lfr_m = 0;
    int32_t lfr_n = 0;
    int32_t lang_auto = 0;
    int32_t lang_zh = 0;
    int32_t lang_en = 0;
    int32_t lang_yue = 0;
    int32_t lang_ja = 0;
    int32_t lang_ko = 0;
    int32_t lang_nospeech = 0;
    int32_t withitn = 0;
    int32_t woitn = 0;
};

// Reads the keys in their fixed order, then checks them. 1 for a null context, the key
// reader's status for a missing or mistyped key, 4 (after one error line) for a rejected
// value, 0 otherwise.
vocrit_status read_sensevoice_hparams(const gguf_context * gguf, SenseVoiceHParams & hp);

// The nine query-row keys with their fields, in reading order.
std::vector<std::pair<const char *, int32_t *>> query_row_keys(SenseVoiceHParams & hp);

// The language query row for a language code: "zh", "en", "yue", "ja", "ko" and "nospeech"
// have their own rows; null, "", "auto" and every other code take lang_auto.
int32_t resolve_lid_idx(const SenseVoiceHParams & hp, const char * language);

// The text-normalisation query row: woitn when inverse text normalisation is switched off
// (itn 1), withitn otherwise.
int32_t resolve_textnorm_idx(const SenseVoiceHParams & hp, const vocrit_run_params * params);

// What every sensevoice model announces whatever its file says: 16 kHz input, no
// translation, no timestamps, and feature bits 3 and ITN.
void apply_family_invariants(vocrit_model & model);

}  // namespace vocrit::sensevoice
