// GigaAM hyper-parameters: the "stt.gigaam.*" and "stt.frontend.*" keys of a model file, read
// and validated into one record.
#pragma once

#include <cstdint>
#include <string>

#include "audio/mel_fields.h"
#include "core/model/family_invariants.h"
#include "vocrit.h"

struct gguf_context;

namespace vocrit::gigaam {

// The front-end keys are the shared Mel fields (the window name is kept; the window is the
// tensor "frontend.window").
struct GigaamHParams : MelBandFields {
    bool is_ctc = false;
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;  // kept; the graph subsamples by 4
    int32_t subs_kernel_size = 0;
    int32_t pos_emb_max_len = 0;  // kept; not used
    int32_t feat_in = 0;
    std::string self_attention_model;
    std::string conv_norm_type;
    int32_t pred_hidden = 0;
    int32_t pred_n_layers = 0;
    int32_t pred_vocab = 0;  // blank included
    int32_t joint_hidden = 0;
    int32_t joint_num_classes = 0;  // blank last
    std::string joint_activation;   // kept; the decoder applies ReLU
    int32_t head_feat_in = 0;
    int32_t head_num_classes = 0;  // blank last
    bool center = false;
    std::string mel_norm;
    float log_clamp_min = 1e-9f;  // kept; the front-end clamps at the fixed 1e-9 ...
    float log_clamp_max = 1e9f;   // ... and 1e9
};

// Reads and validates every key in its fixed order: 1 for a null context, the key reader's
// status for a missing or mistyped key, 4 (after one error line) for a rejected file.
vocrit_status read_gigaam_hparams(const gguf_context * gguf, GigaamHParams & hp);

// One body with parakeet's: 16 kHz, token timestamps, no translation, feature bit 3.
using transducer_family::apply_family_invariants;

}  // namespace vocrit::gigaam
