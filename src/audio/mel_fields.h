// The Mel front-end's "stt.frontend.*" keys as the recognisers' hyper-parameter records name
// them (the keys' own names, no prefix): an architecture's record derives from one of these,
// reads the keys in its own order with its own rules, and makes its configuration here.
#pragma once

#include <cstdint>
#include <string>

#include "audio/mel_frontend.h"

namespace vocrit {

// The type, the sizes, and the window and normalisation names.
struct MelFields {
    std::string frontend_type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
};

// The same with the dither, the pre-emphasis and the band edges.
struct MelBandFields : MelFields {
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
};

// A configuration of the record's sample rate, sizes, window and normalisation names; the
// rest keeps MelConfig's defaults.
MelConfig mel_config_of(const MelFields & f);

// The same with the record's pre-emphasis and band edges.
MelConfig mel_config_of(const MelBandFields & f);

}  // namespace vocrit
