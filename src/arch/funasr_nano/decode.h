// funasr_nano host-side decoding: the encoder and adaptor stages, the single-utterance run and
// the pieces the batched run shares with it.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/funasr_nano/funasr_nano.h"
#include "vocrit.h"

namespace vocrit::funasr_nano {

using audio_lm::usable_ctx;

// Generation budget: twelve tokens per second of audio, at least 256, within the room left.
int generation_budget(const FunAsrNanoModel & m, int T_audio, int T_prompt, int n_ctx);

// Runs the encoder, then the adaptor, over the session's features (T frames); the adaptor
// output lands in s.adaptor_out (T × llm_dim). Adds the compute time to *encode_us.
vocrit_status encode_audio(FunAsrNanoSession & s, const FunAsrNanoModel & m, int T, int64_t * encode_us);

// One utterance's result: drops one trailing end token, decodes, one segment over the clip.
vocrit_session::ResultSet finalize_utterance(const FunAsrNanoModel & m, std::vector<int> tokens, int n_samples);

}  // namespace vocrit::funasr_nano
