// Hyper-parameters of the Silero voice-activity network: read from the model file's keys
// and checked in one place, with the geometry derived from them.
#pragma once

#include <cstdint>

#include "gguf.h"
#include "vocrit.h"

namespace vocrit::silero_vad {

struct HParams {
    // Read from the model file.
    int32_t sample_rate = 16000;
    int32_t n_fft = 256;
    int32_t hop_length = 128;
    int32_t frame_samples = 512;
    int32_t context_samples = 64;   // tail of the previous frame put in front of each frame
    int32_t reflect_pad = 64;       // reflected samples after each window
    int32_t encoder_channels[5] = {0, 0, 0, 0, 0};  // STFT bins entering layer 0, then C1..C4
    int32_t encoder_strides[4] = {0, 0, 0, 0};
    int32_t lstm_hidden = 128;
    // Derived.
    int32_t n_freq = 0;          // n_fft / 2 + 1
    int32_t n_freq_pad = 0;      // n_freq rounded up to a multiple of 8
    int32_t window_samples = 0;  // context_samples + frame_samples
    int32_t padded_samples = 0;  // window_samples + reflect_pad
    int32_t n_steps[5] = {0, 0, 0, 0, 0};  // STFT frames of one window, then each layer's output steps
};

// Reads the "stt.*" keys, checks them and fills the derived fields; 4 with one error line on
// the first missing, mistyped or invalid value.
vocrit_status read_hparams(const gguf_context * gguf, HParams & hp);

}  // namespace vocrit::silero_vad
