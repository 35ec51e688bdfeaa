// The softmax behind language-identification ranking, optionally restricted to a mask.
#include <cmath>
#include <cstddef>
#include <limits>

#include "core/roles/langid.h"

namespace vocrit {

// Turns logits into probabilities in three passes over the allowed entries: find the largest, sum
// the exponentials relative to it, divide by the sum.
void masked_softmax(const std::vector<float> & logits, const std::vector<uint8_t> * mask, std::vector<float> & out) {
    const size_t n = logits.size();
    out.assign(n, 0.0f);
    auto allowed = [&](size_t i) { return mask == nullptr || (i < mask->size() && (*mask)[i] != 0); };
    double m = -std::numeric_limits<double>::infinity();
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
        if (allowed(i)) {
            m = any ? std::fmax(m, static_cast<double>(logits[i])) : static_cast<double>(logits[i]);
            any = true;
        }
    }
    // With nothing allowed the zeros stand, and a division by a zero sum is avoided.
    if (!any) {
        return;
    }
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        if (allowed(i)) {
            // Subtracting the maximum keeps exp from overflowing: 1000 and 999 become 1 and about
            // 0.368. The largest term is 1, so the sum is at least 1.
            const double e = std::exp(static_cast<double>(logits[i]) - m);
            out[i] = static_cast<float>(e);
            sum += e;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        if (allowed(i)) {
            out[i] = static_cast<float>(static_cast<double>(out[i]) / sum);
        }
    }
}

}  // namespace vocrit
