// granite_nar decoding on the host: the initial hypothesis from the BPE CTC head, the
// insertion slots around it, the argmax collapse of the text positions, and the run hook.
#pragma once

#include <cstdint>
#include <vector>

#include "vocrit.h"

namespace vocrit::granite_nar {

// Pools the BPE logits over windows of `window` frames, each frame weighted by its importance
// (one minus its blank probability), and collapses the pooled argmaxes. With blank id 0 the
// ids shift down by one (the head's ids count the blank first).
void compute_bpe_ctc_initial_hypothesis(const std::vector<float> & importance, const float * logits, int Ob, int T,
                                        int window, int blank_id, std::vector<int32_t> & out);

// max(8, 2n + 1) slots of `slot_id`, hypothesis token i at position 2i + 1.
void add_insertion_slots(const std::vector<int32_t> & hyp, int32_t slot_id, std::vector<int32_t> & out);

// Per text position the first maximum of its V logits; end-of-text and repeats of the
// previous position dropped.
void argmax_collapse_drop_eos(const float * logits, int V, int nt, int32_t eot_id, std::vector<int32_t> & out);

}  // namespace vocrit::granite_nar
