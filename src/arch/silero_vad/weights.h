// The Silero tensor catalogue and the weights derived from it at load.
#pragma once

#include "arch/silero_vad/hparams.h"
#include "ggml.h"
#include "vocrit.h"

namespace vocrit::silero_vad {

struct Model;

// The fifteen weight tensors, all F32, in the model's weight context.
struct Weights {
    ggml_tensor * stft_basis = nullptr;    // [n_fft, 2 n_freq]
    ggml_tensor * conv_weight[4] = {};     // [3, C_d, C_d+1]
    ggml_tensor * conv_bias[4] = {};       // [C_d+1]
    ggml_tensor * lstm_weight_ih = nullptr;  // [C4, 4H]
    ggml_tensor * lstm_weight_hh = nullptr;  // [H, 4H]
    ggml_tensor * lstm_bias_ih = nullptr;    // [4H]
    ggml_tensor * lstm_bias_hh = nullptr;    // [4H]
    ggml_tensor * head_weight = nullptr;     // [H]
    ggml_tensor * head_bias = nullptr;       // [1]
};

// Looks the fifteen tensors up by their names, F32 and of the shapes `hp` gives; 4 (after
// the lookup's own error line) on the first one missing or different.
vocrit_status bind_weights(ggml_context * ctx, const HParams & hp, Weights & w);

// From the uploaded weights: the padded STFT basis, one dense matrix and bias per convolution
// layer, the summed LSTM bias (all in a buffer of their own on the primary backend), the
// transposed recurrent matrix and the head on the host. 7 when memory runs out.
vocrit_status build_derived_weights(Model & model);

}  // namespace vocrit::silero_vad
