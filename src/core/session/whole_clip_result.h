// A result with no timestamps: the clip's text as one segment over the whole clip.
#pragma once

#include <cstdint>
#include <string>

#include "core/session/session.h"

namespace vocrit {

// Sets r's full text to text, with one segment from 0 to the clip's end (n_samples at
// sample_rate; 0 without a rate), no timestamps, and status 0.
void set_whole_clip_text(vocrit_session::ResultSet & r, const std::string & text, int64_t n_samples,
                         int sample_rate);

}  // namespace vocrit
