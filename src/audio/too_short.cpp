/*
 * Converts two sample counts to milliseconds in 64-bit integers and logs both as one error.
 */
#include "audio/too_short.h"

#include <cstdint>

#include "core/base/log.h"

namespace vocrit {

void log_audio_too_short(const char * who, size_t n_samples, size_t min_samples, int sample_rate) {
    // A zero rate would divide by zero below.
    const uint64_t rate = sample_rate > 0 ? static_cast<uint64_t>(sample_rate) : 16000;
    const uint64_t given_ms = static_cast<uint64_t>(n_samples) * 1000 / rate;
    // At 16000 Hz, 1600 samples given prints 100 ms and 1601 needed prints 101.
    const uint64_t min_ms = (static_cast<uint64_t>(min_samples) * 1000 + rate - 1) / rate;
    log_msg(VOCRIT_LOG_ERROR,
            "%s: audio too short: %llu ms (%zu samples) given, at least %llu ms (%zu samples) needed; pad it "
            "with silence to that length",
            who, static_cast<unsigned long long>(given_ms), n_samples, static_cast<unsigned long long>(min_ms),
            min_samples);
}

}  // namespace vocrit
