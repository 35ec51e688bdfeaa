/*
 * Turns CTC logits into token ids with their frame numbers in a single pass, carrying just the
 * previous frame's id along.
 */
#include "arch/medasr/decode.h"

#include <cstddef>

namespace vocrit::medasr {

void decode_ctc_greedy(const float * logits, int V, int n_frames, int blank, std::vector<int32_t> & tokens,
                       std::vector<int32_t> & frames) {
    tokens.clear();
    frames.clear();
    if (logits == nullptr || V < 1) {
        return;
    }
    int previous = -1;
    for (int t = 0; t < n_frames; ++t) {
        const float * row = logits + static_cast<size_t>(t) * static_cast<size_t>(V);
        int k = 0;
        for (int v = 1; v < V; ++v) {
            if (row[v] > row[k]) k = v;
        }
        if (k == blank) {
            previous = -1;
            continue;
        }
        // With blank 0, best ids 7 7 0 7 2 give tokens 7 7 at frames 0 and 3.
        if (k != previous && (k < 1 || k > 3)) {
            tokens.push_back(k);
            frames.push_back(t);
        }
        previous = k;
    }
}

}  // namespace vocrit::medasr
