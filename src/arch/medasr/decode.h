// Greedy CTC decoding of medasr logits on the host.
#pragma once

#include <cstdint>
#include <vector>

namespace vocrit::medasr {

// logits: n_frames rows of V values. Clears both outputs, then per frame takes the largest
// logit (the first of equal maxima; 0 when V < 2): a blank emits nothing and resets the
// repeat suppression; ids 1, 2 and 3 are never emitted but still suppress an immediate
// repeat; any other id different from the previous one is appended with its frame.
void decode_ctc_greedy(const float * logits, int V, int n_frames, int blank, std::vector<int32_t> & tokens,
                       std::vector<int32_t> & frames);

}  // namespace vocrit::medasr
