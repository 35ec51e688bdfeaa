/*
 * Turns hyper-parameter records into a MelConfig field by field; the front-end type and the dither
 * have no counterpart there and are dropped.
 */
#include "audio/mel_fields.h"

namespace vocrit {

MelConfig mel_config_of(const MelFields & f) {
    MelConfig c;
    c.sample_rate = f.sample_rate;
    c.n_mels = f.num_mels;
    c.n_fft = f.n_fft;
    c.win_length = f.win_length;
    c.hop_length = f.hop_length;
    c.window = f.window;
    c.normalize = f.normalize;
    return c;
}

MelConfig mel_config_of(const MelBandFields & f) {
    // Without the cast this overload would call itself without end.
    MelConfig c = mel_config_of(static_cast<const MelFields &>(f));
    c.pre_emphasis = f.pre_emphasis;
    c.f_min = f.f_min;
    c.f_max = f.f_max;
    return c;
}

}  // namespace vocrit
