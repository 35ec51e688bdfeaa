// Host-side decoding of the CTC log-probabilities into the session's result.
#pragma once

#include <cstdint>
#include <vector>

#include "vocrit.h"

namespace vocrit::sensevoice {

struct SenseVoiceModel;
struct SenseVoiceSession;

// Greedy CTC over T frames of V values (frame-major): the arg-max of each frame (the lowest
// index wins a tie) is emitted when it is not the blank (0) and differs from the previous
// frame's. Fewer than two classes emit nothing.
std::vector<int32_t> ctc_greedy_ids(const float * log_probs, int T, int V);

// Decodes T frames of `log_probs` into the session's result: the tokens, the text without
// control tokens (unless the run keeps special tokens), one segment over the whole audio of
// n_samples samples and, when `language` is null, empty or "auto", the language of a leading
// language tag.
vocrit_status decode_and_populate(SenseVoiceSession * session, const SenseVoiceModel * model,
                                  const vocrit_run_params * params, const float * log_probs, int T, int V,
                                  const char * language, int n_samples);

}  // namespace vocrit::sensevoice
