// The granite5_ctc model's hyper-parameters: every key of the model file, read in file order,
// with the checks the encoder and the front-end rely on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gguf.h"
#include "nn/granite/mel_setup.h"
#include "vocrit.h"

namespace vocrit::granite5_ctc {

struct Granite5CtcHParams : granite_common::CtcMelFields {
    std::string variant;
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t n_heads = 0;
    int32_t head_dim = 0;
    int32_t intermediate = 0;
    int32_t input_dim = 0;
    int32_t output_dim = 0;
    int32_t conv_kernel_size = 0;
    int32_t conv_expansion = 0;
    int32_t context_size = 0;
    int32_t max_pos_emb = 0;
    int32_t self_cond_layer = 0;
    std::vector<int32_t> subsample_layers;  // sorted ascending
    int32_t blank_id = 0;
    // front-end (beyond the shared fields)
    float dither = 0.0f;
    bool deltas = true;
    int32_t delta_win_length = 0;
    float logmel_floor_db = 0.0f;
    int32_t stack_factor = 0;
};

// Reads and checks every key. 1 for a null context, 4 (logged) at the first missing,
// mistyped or invalid key, else 0.
vocrit_status read_granite5_ctc_hparams(const gguf_context * g, Granite5CtcHParams & hp);

// True when block b halves the time axis.
bool is_subsample_block(const Granite5CtcHParams & hp, int b);

}  // namespace vocrit::granite5_ctc
