// The GigaAM tensor catalogue: non-owning pointers into the model's weight context.
#pragma once

#include <vector>

#include "arch/gigaam/hparams.h"
#include "ggml.h"
#include "nn/conformer/slots.h"
#include "vocrit.h"

namespace vocrit::gigaam {

// One conformer block: the shared feed-forward halves and closing norm, then the convolution
// and the attention, each weight followed by its bias (record order, not data flow).
struct GigaamBlock : conformer::MacaronSlots {
    ggml_tensor * norm_conv_w = nullptr;
    ggml_tensor * norm_conv_b = nullptr;
    ggml_tensor * conv_pointwise1_w = nullptr;
    ggml_tensor * conv_pointwise1_b = nullptr;
    ggml_tensor * conv_depthwise_w = nullptr;
    ggml_tensor * conv_depthwise_b = nullptr;
    ggml_tensor * conv_ln_w = nullptr;
    ggml_tensor * conv_ln_b = nullptr;
    ggml_tensor * conv_pointwise2_w = nullptr;
    ggml_tensor * conv_pointwise2_b = nullptr;
    ggml_tensor * norm_attn_w = nullptr;
    ggml_tensor * norm_attn_b = nullptr;
    ggml_tensor * attn_linear_q_w = nullptr;
    ggml_tensor * attn_linear_q_b = nullptr;
    ggml_tensor * attn_linear_k_w = nullptr;
    ggml_tensor * attn_linear_k_b = nullptr;
    ggml_tensor * attn_linear_v_w = nullptr;
    ggml_tensor * attn_linear_v_b = nullptr;
    ggml_tensor * attn_linear_out_w = nullptr;
    ggml_tensor * attn_linear_out_b = nullptr;
};

struct GigaamPredictor {
    using LstmLayer = conformer::LstmSlots;
    ggml_tensor * embed = nullptr;  // [P, V]
    std::vector<LstmLayer> layers;
};

struct GigaamWeights : conformer::JointSlots {
    ggml_tensor * mel_filterbank = nullptr;  // [n_fft/2 + 1, M]
    ggml_tensor * window = nullptr;          // [W]
    ggml_tensor * pre_conv0_w = nullptr;     // [S, I, D]
    ggml_tensor * pre_conv0_b = nullptr;
    ggml_tensor * pre_conv2_w = nullptr;     // [S, D, D]
    ggml_tensor * pre_conv2_b = nullptr;
    std::vector<GigaamBlock> blocks;
    GigaamPredictor predictor;
    ggml_tensor * ctc_w = nullptr;  // [1, D, N]
    ggml_tensor * ctc_b = nullptr;
};

// Looks every catalogue entry up in order: 1 for a null context, 4 at the first tensor that
// is missing or of another type or shape, 0 otherwise.
vocrit_status build_gigaam_weights(ggml_context * ctx, const GigaamHParams & hp, GigaamWeights & w);

}  // namespace vocrit::gigaam
