// The ECAPA-TDNN network written out plainly in double precision, straight from its
// description: direct dilated convolutions with reflect padding, the feature aggregation as
// one product over the concatenated block outputs, the pooling's weighted variance as
// Σ α (z − μ_w)², and the attention bias inside the softmax (where it cannot matter).
#pragma once

#include <vector>

#include "arch/ecapa_tdnn/fixture.h"

namespace vocrit::testing {

// Logits for T frames of features, frame-major (T rows of n_mels values), from the values the
// fixture's tensors hold once stored in their types.
std::vector<double> reference_logits(const TinyEcapa & m, const std::vector<float> & frames, int T);

}  // namespace vocrit::testing
