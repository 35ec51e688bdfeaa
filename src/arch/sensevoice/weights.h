// The sensevoice tensor catalogue: CMVN tables, the query rows, the SAN-M encoder stacks and
// the CTC head.
#pragma once

#include <string>

#include "arch/sensevoice/hparams.h"
#include "ggml.h"
#include "nn/sanm/encoder.h"
#include "vocrit.h"

namespace vocrit::sensevoice {

// One SAN-M block: its thirteen handles in the order the SAN-M blocks take them.
using SenseVoiceBlock = sanm::SanmBlockView;

// Non-owning pointers into the model's weight context.
struct SenseVoiceWeights {
    ggml_tensor * cmvn_shift = nullptr;  // [d_input]
    ggml_tensor * cmvn_scale = nullptr;  // [d_input]
    ggml_tensor * embed = nullptr;       // [d_input, 16]: the query rows
    // "enc.encoders0.0", "enc.encoders.%d", "enc.after_norm", "enc.tp_encoders.%d", "enc.tp_norm"
    sanm::SanmEncoderView encoder;
    ggml_tensor * ctc_w = nullptr;  // [d_model, vocab_size]
    ggml_tensor * ctc_b = nullptr;  // [vocab_size]
};

// Binds the thirteen tensors of the block named `prefix`; 4 at the first failure.
vocrit_status load_block(ggml_context * ctx, const std::string & prefix, int64_t d_in, int64_t d_out, int64_t d_ff,
                         int64_t kernel, SenseVoiceBlock & block);

// Looks the catalogue up in order; 1 for a null context, 4 before the vocabulary size is
// known and at the first tensor that is missing or wrong.
vocrit_status build_sensevoice_weights(ggml_context * ctx, const SenseVoiceHParams & hp, SenseVoiceWeights & w);

}  // namespace vocrit::sensevoice
