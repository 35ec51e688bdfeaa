// The cohere encoder graph over this model's tensors; the decoder's graphs are built by the
// shared encoder-decoder run bodies from the model's view.
#pragma once

#include <cstdint>

#include "arch/cohere/hparams.h"
#include "arch/cohere/weights.h"
#include "nn/enc_dec/graphs.h"

namespace vocrit::cohere {

// attn_type: the conformer's flash key/value type (F32, F16 or the automatic marker).
enc_dec::EncoderGraph build_encoder_graph(ggml_context * ctx, const CohereWeights & w, const CohereHParams & hp,
                                          int n_mel_frames, uint32_t attn_type, bool flash, const char * backend_name);

}  // namespace vocrit::cohere
