// Pieces of multi-talker recognition that stand on their own: which encoder frames an
// offline gather pass keeps for a speaker, and how the pass's times on the gathered frame
// axis map back onto the recording.
#pragma once

#include <cstdint>
#include <vector>

namespace vocrit::parakeet {

// Chunks of chunk_len output frames; a chunk is kept when the speaker's probability exceeds
// 0.5 somewhere in it or in the chunk before it (the chunk after a turn keeps its tail), and
// the recording's last chunk, when kept, takes one frame more. `probs` is n_out x n_spk, frame-major.
std::vector<int32_t> multitalker_keep_frames(const std::vector<float> & probs, int n_out, int n_spk, int spk,
                                             int chunk_len);

// A start and an end time (ms) on the gathered axis of a pass, mapped onto the recording's
// frames of `frame_ms` (truncated to whole milliseconds). `keep` is non-empty.
int64_t gathered_start_ms(const std::vector<int32_t> & keep, int64_t t, int64_t frame_ms);
int64_t gathered_end_ms(const std::vector<int32_t> & keep, int64_t t, int64_t frame_ms);

}  // namespace vocrit::parakeet
