// The FastConformer encoder record shared by parakeet and the sortformer diarizer: the
// "stt.parakeet.*" and "stt.frontend.*" keys of a model
// file, read and validated into one record that the encoder graphs, the host decoders and
// the sortformer diarizer (whose encoder is a parakeet encoder) all read.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "audio/mel_fields.h"
#include "core/model/family_invariants.h"
#include "vocrit.h"

struct gguf_context;
struct vocrit_model;

namespace vocrit::parakeet {

enum HeadKind : int32_t {
    k_head_tdt = 0,
    k_head_rnnt = 1,
    k_head_ctc = 2,
};

enum AttContextStyle : int32_t {
    k_att_regular = 0,
    k_att_chunked_limited = 1,
    k_att_chunked_limited_with_rc = 2,
};

enum ConvNormType : int32_t {
    k_conv_norm_batch = 0,
    k_conv_norm_layer = 1,
};

// The front-end keys are the shared Mel fields.
struct ParakeetHParams : MelBandFields {
    int32_t head_kind = k_head_tdt;
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;  // recorded only; graphs size their tables from the input
    bool use_bias = false;
    bool xscaling = false;
    int32_t att_context_left = -1;  // encoder frames; -1 = unlimited
    int32_t att_context_right = -1;
    std::vector<std::pair<int32_t, int32_t>> att_context_size_choices;
    std::vector<int32_t> att_chunk_left_choices;
    std::vector<int32_t> att_chunk_chunk_choices;
    std::vector<int32_t> att_chunk_right_choices;
    int32_t att_context_style = k_att_regular;
    int32_t conv_context_left = -1;  // either negative: symmetric (conv_kernel - 1) / 2
    int32_t conv_context_right = -1;
    int32_t conv_norm_type = k_conv_norm_batch;
    int32_t pre_encode_cache_size = 0;
    int32_t drop_extra_pre_encoded = 0;
    int32_t sampling_frames_first = 0;
    int32_t pred_hidden = 0;
    int32_t pred_n_layers = 0;
    int32_t pred_vocab = 0;  // the blank is its last id
    int32_t joint_hidden = 0;
    int32_t num_extra_outputs = 0;  // TDT duration logits after the token logits
    std::string joint_activation;
    std::vector<int32_t> durations;
    int32_t max_symbols = 10;
    bool symbol_budget_global = false;
    bool quorvel_masking = false;
    bool has_vad = false;
    int32_t vad_hidden = 0;
    int32_t vad_context_kernel = 0;
    float speech_threshold = 0.5f;
    float min_speech_seconds = 0.1f;
    float min_gap_seconds = 0.1f;
    float max_segment_seconds = 30.0f;
    float min_segment_seconds = 1.0f;
    float min_pause_seconds = 0.2f;
    float scan_block_seconds = 120.0f;
    int32_t ctc_classes = 0;  // vocabulary plus blank (blank last); set by build_parakeet_weights
    bool has_prompt = false;
    int32_t num_prompts = 0;
    int32_t prompt_hidden = 0;
    std::string prompt_field;  // not interpreted
    std::string prompt_activation;
    std::vector<std::string> prompt_locales;
    std::vector<int32_t> prompt_indices;  // parallel to prompt_locales
    int32_t prompt_auto_id = -1;          // -1 = none
    bool has_spk_kernel = false;
    std::string spk_kernel_type;
    std::vector<int32_t> spk_kernel_layers;
    bool add_bg_spk_kernel = false;
};

// Reads and validates every key in its fixed order. 1 for a null context, 4 (after one
// error line) for a rejected file, 0 otherwise. On failure the record is partly filled.
vocrit_status read_parakeet_hparams(const gguf_context * gguf, ParakeetHParams & hp);

// Frequency (or time) size after one stride-2 pre-encoder stage: chunked_limited models pad
// causally, so a stage maps n to n / 2 + 1; the others map n to (n - 1) / 2 + 1.
int64_t pre_encode_stage_size(const ParakeetHParams & hp, int64_t n);

// The pre-encoder's frequency size after its three stages (M3), from num_mels.
int64_t pre_encode_freq_size(const ParakeetHParams & hp);

// The capabilities every parakeet-family model announces whatever its file says: 16 kHz
// input, token timestamps, no translation, and feature bit 3 (one body with gigaam's).
using transducer_family::apply_family_invariants;

}  // namespace vocrit::parakeet
