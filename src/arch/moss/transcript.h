// The moss diarized transcript: bracket tags in the model's text mark speaker turns ([S1])
// and times in seconds ([2.5]); this turns the text into timed speaker segments and applies
// the request's diarization and timestamp settings to them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/session/session.h"
#include "vocrit.h"

namespace vocrit::moss {

// A turn being assembled; start and end are -1 when the text does not give them.
struct Turn {
    int64_t start = -1;
    int64_t end = -1;
    int32_t speaker = 0;
    std::string text;
};

// True when at least one turn was found; the outputs are then replaced (segments, speaker
// turns, full text). audio_ms closes a last turn without an end time.
bool parse_diarized_transcript(const std::string & text, int64_t audio_ms,
                               std::vector<vocrit_session::SegmentEntry> & segments,
                               std::vector<SpeakerSegmentEntry> & speakers, std::string & full_text);

// A time tag at position i: its milliseconds and the position after it.
bool try_time(const std::string & s, size_t i, int64_t & ms, size_t & end);

// Keeps or clears speakers and times by the request's diarize and timestamps settings.
void apply_result_policy(const vocrit_run_params * p, std::vector<vocrit_session::SegmentEntry> & segments,
                         std::vector<SpeakerSegmentEntry> & speakers);

bool diarize_resolves_on(const vocrit_run_params * p);
int returned_timestamp_kind(const vocrit_run_params * p);

}  // namespace vocrit::moss
