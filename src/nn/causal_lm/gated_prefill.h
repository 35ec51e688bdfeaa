// The inputs of a gated batched prefill: each sequence's prompt ids, with audio rows taking the
// place of some prompt positions through a dense input and a keep gate.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace vocrit::causal_lm {

// One sequence of a gated batched prefill, where audio rows replace the embeddings of prompt
// positions through a dense input and a keep gate.
struct GatedPrompt {
    bool active = false;
    const std::vector<int> * ids = nullptr;
    const std::vector<float> * audio = nullptr;  // rows of hidden values
    int n_audio = 0;
    const std::vector<int64_t> * audio_at = nullptr;  // the position of each audio row; null: first_audio on
    int first_audio = 0;
};

// The graph's input tensors, for n sequences.
struct GatedPrefillInputs {
    ggml_tensor *ids, *audio, *keep;  // I32 [T_max, n]; F32 [hidden, T_max * n]; F32 [1, T_max * n]
    ggml_tensor *positions, *mask;    // I32 [T_max]; causal F16 [T_max, T_max]
    ggml_tensor *rows, *last;         // cache rows I64 [T_max, n]; last prompt row I32 [1, n]
};

// Uploads the inputs of a gated batched prefill over seqs.size() sequences padded to T_max
// positions; ids past T_max, and audio rows from the first one outside the prompt or beyond the
// rows given, are left out. False when the mask cannot be made (the rest is uploaded all the
// same).
bool upload_gated_prefill(const GatedPrefillInputs & in, int T_max, int hidden, const std::vector<GatedPrompt> & seqs);

}  // namespace vocrit::causal_lm
