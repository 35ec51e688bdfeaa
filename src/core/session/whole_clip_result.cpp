/*
 * Fills a result set from plain text, appending one segment to those already there.
 */
#include "core/session/whole_clip_result.h"

namespace vocrit {

void set_whole_clip_text(vocrit_session::ResultSet & r, const std::string & text, int64_t n_samples,
                         int sample_rate) {
    r.full_text = text;
    r.timestamp_kind = 0;
    r.has_result = true;
    r.status = 0;
    vocrit_session::SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = 0;
    // Multiplying before dividing keeps fractions of a second: 24000 samples at 16000 Hz give
    // 1500.
    seg.t1_ms = sample_rate > 0 ? n_samples * 1000 / sample_rate : 0;
    r.segments.push_back(seg);
}

}  // namespace vocrit
