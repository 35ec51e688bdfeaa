// A read-only view of one result: the session's current result or one batch result set,
// so the single and batch getters share their code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/session/session.h"

namespace vocrit::results {

struct View {
    const std::vector<vocrit_session::TokenEntry> * tokens = nullptr;
    const std::vector<vocrit_session::WordEntry> * words = nullptr;
    const std::vector<vocrit_session::SegmentEntry> * segments = nullptr;
    const std::vector<SpeakerSegmentEntry> * speaker_segments = nullptr;
    const std::string * full_text = nullptr;
    const std::string * raw_text = nullptr;
    const std::string * detected_language = nullptr;
    int32_t timestamp_kind = 0;
    bool usable = false;  // the result is present (`has_result`)
    int32_t status = 0;
    int64_t mel_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
};

// The session's current result; `usable` false for a null session or no result.
View current(const vocrit_session * s);

// Result `i` of the last batch: with no batch results, index 0 is the current result.
// `found` is false for a null session or an index that names nothing.
View batch(const vocrit_session * s, int i, bool & found);

// The public speaker-turn struct of an entry; diarization runs hand out the same struct.
void fill_speaker_segment(vocrit_speaker_segment & o, const SpeakerSegmentEntry & e);

}  // namespace vocrit::results
