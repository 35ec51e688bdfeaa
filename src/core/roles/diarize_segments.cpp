// Speaker turns from frame-wise speaker probabilities.
#include <cmath>
#include <cstddef>
#include <limits>

#include "core/roles/diarize.h"

namespace vocrit {

// Walks the frame-major probabilities one speaker at a time and appends a turn whenever a run of
// active frames ends, keeping what `out` already holds.
void probs_to_segments(const float * probs, int n_frames, int n_speakers, double frame_ms,
                       std::vector<SpeakerSegmentEntry> & out) {
    if (n_speakers <= 0 || n_frames < 0 || (n_frames > 0 && probs == nullptr)) {
        return;
    }
    const auto stride = static_cast<size_t>(n_speakers);
    for (int s = 0; s < n_speakers; ++s) {
        bool open = false;
        int f0 = 0;
        // Frame n_frames is an inactive sentinel, so a turn open at the end closes there.
        for (int f = 0; f <= n_frames; ++f) {
            // The bound is tested first, since the sentinel frame has no value to read.
            const bool active = f < n_frames && probs[static_cast<size_t>(f) * stride + static_cast<size_t>(s)] > 0.5f;
            if (active && !open) {
                open = true;
                f0 = f;
            } else if (!active && open) {
                open = false;
                SpeakerSegmentEntry e;
                e.t0_ms = std::llround(frame_ms * static_cast<double>(f0));
                // `f` is the first inactive frame, so the end is exclusive: with 80 ms frames,
                // activity in frames 3 to 5 gives 240 to 480.
                e.t1_ms = std::llround(frame_ms * static_cast<double>(f));
                // Speakers are numbered from 1 in the turns, though columns count from 0.
                e.speaker = s + 1;
                e.confidence = std::numeric_limits<float>::quiet_NaN();
                out.push_back(e);
            }
        }
    }
}

}  // namespace vocrit
