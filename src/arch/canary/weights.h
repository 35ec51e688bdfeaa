// The canary tensor catalogue.
#pragma once

#include <vector>

#include "arch/canary/hparams.h"
#include "ggml.h"
#include "nn/enc_dec/catalogue.h"
#include "nn/enc_dec/graphs.h"
#include "vocrit.h"

namespace vocrit::canary {

// The encoder's tensors come first; the decoder's follow.
struct CanaryWeights : enc_dec::EncoderWeights {
    ggml_tensor * tok_emb = nullptr;
    ggml_tensor * pos_enc = nullptr;
    ggml_tensor *emb_norm_w = nullptr, *emb_norm_b = nullptr;
    std::vector<enc_dec::DecoderLayerView> dec_blocks;
    ggml_tensor *dec_norm_w = nullptr, *dec_norm_b = nullptr;
    ggml_tensor *head_w = nullptr, *head_b = nullptr;
};

// 0; 1 for a null context; 4 at the first tensor that is missing or rejected (logged).
vocrit_status build_canary_weights(ggml_context * ctx, const CanaryHParams & hp, CanaryWeights & w);

// The view of the tensors for the shared decoder builders (enc_dec::encoder_view serves the
// encoder).
enc_dec::DecoderView decoder_view(const CanaryWeights & w, const CanaryHParams & hp);

}  // namespace vocrit::canary
