// One conformer layer.
#pragma once

#include "ggml.h"
#include "nn/conformer/types.h"

namespace vocrit::conformer {

// Half-step feed-forward, relative-position attention (with the attention-input or the
// key/value cache when the parameters carry one), convolution module, second half-step
// feed-forward and the final layer norm. x [D, T, B], pos_emb [D, P] -> [D, T, B]; null when
// any part rejects its geometry. The observer, when given, sees "after_ff1", "after_attn",
// "after_conv", "after_ff2" and "out".
ggml_tensor * build_conformer_block(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos_emb, const BlockView & view,
                                    const BlockParams & params, const BlockObserver * observer = nullptr);

}  // namespace vocrit::conformer
