/*
 * Reduces batch-norm statistics to one multiply and one add per channel, writing outputs in
 * channel order.
 */
#include "nn/conformer/bn_fold.h"

#include <cmath>

namespace vocrit::conformer {

int64_t fold_batch_norm(const float * gamma, const float * beta, const float * mean, const float * var, int64_t n,
                        float eps, float * scale, float * shift) {
    for (int64_t c = 0; c < n; ++c) {
        // The negated comparison also catches NaN, which fails any ordered test; zero passes.
        if (!(var[c] >= 0.0f)) {
            return c;
        }
        scale[c] = gamma[c] / std::sqrt(var[c] + eps);
        shift[c] = beta[c] - mean[c] * scale[c];
    }
    return -1;
}

}  // namespace vocrit::conformer
