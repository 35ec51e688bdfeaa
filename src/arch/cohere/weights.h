// The cohere_asr tensor catalogue: the shared encoder-decoder catalogue under cohere_asr's
// names, the projection "enc_dec_proj" always present, the head's weight the token embedding.
#pragma once

#include "arch/cohere/hparams.h"
#include "ggml.h"
#include "nn/enc_dec/catalogue.h"
#include "nn/enc_dec/graphs.h"
#include "vocrit.h"

namespace vocrit::cohere {

struct CohereWeights : enc_dec::EncDecWeights {};

// 0; 1 for a null context; 4 at the first tensor that is missing or rejected (logged).
vocrit_status build_cohere_weights(ggml_context * ctx, const CohereHParams & hp, CohereWeights & w);

// The view of the tensors for the shared decoder builders (enc_dec::encoder_view serves the
// encoder).
enc_dec::DecoderView decoder_view(const CohereWeights & w, const CohereHParams & hp);

}  // namespace vocrit::cohere
