// Reading a granite answer into result records: timestamp tags after words, speaker tags
// before turns, or plain text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/granite/prompt.h"
#include "core/session/session.h"
#include "vocrit.h"

namespace vocrit::granite {

using WordList = std::vector<vocrit_session::WordEntry>;
using SegmentList = std::vector<vocrit_session::SegmentEntry>;
using SpeakerList = std::vector<SpeakerSegmentEntry>;

// Reads "[T:n]" tags (centiseconds, wrapping after 999) into words and at most one segment;
// returns the words joined with single blanks.
std::string parse_granite_word_timestamps(const std::string & text, int64_t audio_ms, WordList & words,
                                          SegmentList & segments);

// Reads "[Speaker n]" tags into turn segments and speaker segments; false (all three untouched)
// when the text holds no valid tag.
bool split_speaker_turns(const std::string & text, SegmentList & segments, SpeakerList & speakers,
                         std::string & full_text);

// Fills the session's current result or one batch record (both have the same members).
template <typename Target>
void finalize_granite_result(const vocrit_model * m, const vocrit_run_params * params, const std::string & text,
                             int64_t audio_ms, Target & out) {
    out.raw_text = text;
    if (word_timestamps_requested(m, params)) {
        out.full_text = parse_granite_word_timestamps(text, audio_ms, out.words, out.segments);
        if (!out.words.empty()) {
            out.timestamp_kind = 3;
            return;
        }
    }
    if (diarize_requested(m, params) && split_speaker_turns(text, out.segments, out.speaker_segments, out.full_text)) {
        out.timestamp_kind = 0;
        return;
    }
    out.full_text = text;
    out.timestamp_kind = 0;
    vocrit_session::SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = 0;
    seg.t1_ms = audio_ms;
    out.segments.push_back(seg);
}

}  // namespace vocrit::granite
