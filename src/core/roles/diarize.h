// Speaker diarization: the session base every diarizing architecture derives from, the
// frame-wise speaker probabilities an architecture's run produces, and their conversion
// into speaker turns.
#pragma once

#include <cstdint>
#include <vector>

#include "core/session/session.h"
#include "vocrit.h"

namespace vocrit {

// What a diarization table's run produces.
struct DiarizeProbs {
    std::vector<float> probs;  // frame-major: speaker s of frame f is probs[f * n_speakers + s]
    int32_t n_frames = 0;
    int32_t n_speakers = 0;
    double frame_ms = 0.0;  // length of one frame in milliseconds
};

// Appends one turn per run of frames whose probability is strictly above 0.5, for each
// speaker in order (so the list is ordered by speaker, then by start). A turn ends at the
// first inactive frame; times are frame index x frame_ms, rounded half away from zero.
// No merging, minimum length or gap filling. `probs` holds n_frames x n_speakers values.
void probs_to_segments(const float * probs, int n_frames, int n_speakers, double frame_ms,
                       std::vector<SpeakerSegmentEntry> & out);

}  // namespace vocrit

struct vocrit_diarize_session : vocrit::SessionCore {
    ~vocrit_diarize_session() override = default;

    // The turns of the last successful run.
    std::vector<vocrit::SpeakerSegmentEntry> segments;
};
