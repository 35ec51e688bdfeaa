// canary_qwen prompting and decoding: the fixed chat prompt around the audio, the generation
// budget and cache sizing, the encoder pass shared by single and batch runs, and the result.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/canary_qwen/canary_qwen.h"
#include "core/session/session.h"
#include "vocrit.h"

namespace vocrit::canary_qwen {

// Encoder frames after the 8x striding subsampling of n_mel_frames.
int encoder_frames(int n_mel_frames);

using audio_lm::usable_ctx;

// The generation budget for T_audio audio frames and a prompt of T_prompt in an n_ctx context.
int generation_budget(const CanaryQwenModel & m, int T_audio, int T_prompt, int n_ctx);

// The smallest power of two from 1024 up that covers `need`, at most `cap`.
int kv_context(int need, int cap);

// prefix, T_audio audio locator ids, suffix.
std::vector<int32_t> prompt_ids(const CanaryQwenModel & m, int T_audio);

// The encoder over the session's mel features (n_frames frames) into s.audio_emb; T_audio
// receives the frame count and *encode_us the compute time. The messages and statuses of a
// run (7, 4, 8).
vocrit_status encode_audio(CanaryQwenSession & s, const CanaryQwenModel & m, int n_frames, int & T_audio,
                           int64_t * encode_us);

// One utterance's result from its generated tokens (a trailing end token is dropped).
vocrit_session::ResultSet finalize_utterance(const CanaryQwenModel & m, std::vector<int> tokens, int n_samples);

}  // namespace vocrit::canary_qwen
