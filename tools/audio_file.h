// The audio files vocrit-send reads: mono WAV (16-bit PCM or 32-bit float, in the plain or
// the extensible format) and raw little-endian f32 samples in a file named *.f32.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vocrit_send {

struct Audio {
    int sample_rate = 16000;
    std::vector<float> samples;
    bool raw = false;  // headerless f32 samples, taken to be at 16 kHz
    // Set when the data chunk claims more bytes than the file holds (a streaming writer's
    // 0xFFFFFFFF, a cut recording): what the chunk claimed and what was there.
    bool cut = false;
    uint64_t claimed_bytes = 0;
    uint64_t present_bytes = 0;
};

// A file that cannot be read as audio; the message names the file and says what is wrong.
struct NotAudio : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads `path`; throws NotAudio.
Audio read_audio(const std::string & path);

}  // namespace vocrit_send
