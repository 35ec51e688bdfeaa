// A plain host implementation of one decoder layer over a whole prompt (causal attention),
// written from the layer's definition, for checking the graph builders' arithmetic.
#pragma once

#include <vector>

#include "nn/causal_lm/tiny_decoder.h"

namespace causal_lm_test {

// x: T columns of kHidden values; returns the layer output in the same layout. Reads the
// layer's weights (F32 or F16) back from the backend.
std::vector<float> reference_layer(const vocrit::causal_lm::BlockView & w, const vocrit::causal_lm::BlockParams & hp,
                                   const std::vector<float> & x, int T);

}  // namespace causal_lm_test
