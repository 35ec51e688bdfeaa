// The canary tensor catalogue: the shared encoder-decoder catalogue under canary's names, the
// projection "enc.proj" only when the file asks for it, the head "dec.head" of its own.
#pragma once

#include "arch/canary/hparams.h"
#include "ggml.h"
#include "nn/enc_dec/catalogue.h"
#include "nn/enc_dec/graphs.h"
#include "vocrit.h"

namespace vocrit::canary {

struct CanaryWeights : enc_dec::EncDecWeights {};

// 0; 1 for a null context; 4 at the first tensor that is missing or rejected (logged).
vocrit_status build_canary_weights(ggml_context * ctx, const CanaryHParams & hp, CanaryWeights & w);

// The view of the tensors for the shared decoder builders (enc_dec::encoder_view serves the
// encoder).
enc_dec::DecoderView decoder_view(const CanaryWeights & w, const CanaryHParams & hp);

}  // namespace vocrit::canary
