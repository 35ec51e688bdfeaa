// The cohere_asr tensor catalogue.
#pragma once

#include <vector>

#include "arch/cohere/hparams.h"
#include "ggml.h"
#include "nn/enc_dec/catalogue.h"
#include "nn/enc_dec/graphs.h"
#include "vocrit.h"

namespace vocrit::cohere {

// The encoder's tensors (the projection "enc_dec_proj" always present) come first; the
// decoder's follow.
struct CohereWeights : enc_dec::EncoderWeights {
    ggml_tensor * tok_emb = nullptr;
    ggml_tensor * pos_enc = nullptr;
    ggml_tensor *emb_norm_w = nullptr, *emb_norm_b = nullptr;
    std::vector<enc_dec::DecoderLayerView> dec_blocks;
    ggml_tensor *dec_norm_w = nullptr, *dec_norm_b = nullptr;
    ggml_tensor * head_b = nullptr;  // the head's weight is the token embedding
};

// 0; 1 for a null context; 4 at the first tensor that is missing or rejected (logged).
vocrit_status build_cohere_weights(ggml_context * ctx, const CohereHParams & hp, CohereWeights & w);

// The view of the tensors for the shared decoder builders (enc_dec::encoder_view serves the
// encoder).
enc_dec::DecoderView decoder_view(const CohereWeights & w, const CohereHParams & hp);

}  // namespace vocrit::cohere
