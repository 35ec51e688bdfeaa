// The line a recogniser logs, ahead of its own refusal, for audio shorter than it can take.
#pragma once

#include <cstddef>

namespace vocrit {

// "<who>: audio too short: ..." with the length given and the minimum, both in ms (the
// minimum rounded up, so that audio of that many ms is always enough) and in samples.
void log_audio_too_short(const char * who, size_t n_samples, size_t min_samples, int sample_rate);

}  // namespace vocrit
