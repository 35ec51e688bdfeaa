// Batch normalisation folded into a per-channel scale and shift, once at load:
// scale = gamma / sqrt(var + eps), shift = beta - mean * scale.
#pragma once

#include <cstdint>

namespace vocrit::conformer {

// Folds n channels. Returns -1 on success, else the first channel whose variance is negative
// or NaN (that channel would silently turn into NaN); the outputs are then incomplete.
int64_t fold_batch_norm(const float * gamma, const float * beta, const float * mean, const float * var, int64_t n,
                        float eps, float * scale, float * shift);

}  // namespace vocrit::conformer
