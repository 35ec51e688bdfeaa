// The granite5_ctc weight catalogue: input projection, CTC head and bypass, the encoder
// blocks and the two front-end tables.
#pragma once

#include <vector>

#include "arch/granite5_ctc/hparams.h"
#include "ggml.h"
#include "nn/granite/encoder.h"
#include "vocrit.h"

namespace vocrit::granite5_ctc {

using Granite5CtcEncBlock = granite_common::EncBlock;

struct Granite5CtcWeights {
    ggml_tensor * input_linear_w = nullptr;
    ggml_tensor * input_linear_b = nullptr;
    granite_common::CtcConditioning ctc;  // the projection is also the output head
    std::vector<Granite5CtcEncBlock> blocks;
    ggml_tensor * mel_filterbank = nullptr;
    ggml_tensor * window = nullptr;
};

// 1 for a null context, 4 (logged by the lookup) for a missing tensor or one of another type
// or shape, else 0.
vocrit_status build_granite5_ctc_weights(ggml_context * ctx, const Granite5CtcHParams & hp, Granite5CtcWeights & w);

}  // namespace vocrit::granite5_ctc
