// The striding subsampling front of a FastConformer encoder.
#pragma once

#include "ggml.h"
#include "nn/conformer/types.h"

namespace vocrit::conformer {

// Three stride-2 convolution stages over the (Mel x time) plane, then a flattening linear
// layer to the model width. mel [T, M, 1, B] (time fastest) -> [D, T', B], or null.
// With `masks`, the builder creates the stage masks (graph inputs the caller fills): valid
// masks for the three stages, and with policy.extent_masks also the two extent masks.
// `name_prefix` names the intermediates "<prefix>.<step>"; `arch_name` tags the error line
// (default "conformer").
ggml_tensor * build_pre_encode(ggml_context * ctx, const PreEncodeView & view, ggml_tensor * mel,
                               const ConvPolicy & policy, const char * name_prefix = nullptr,
                               const char * arch_name = nullptr, PreEncodeValidMasks * masks = nullptr);

}  // namespace vocrit::conformer
