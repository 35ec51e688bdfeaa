/*
 * Fills the Mel front-end's configuration: one function loads the two stored tables, the other
 * sets the values the CTC encoders fix. The table sizes come from n_mels, n_fft and win_length, so
 * these must be set before the tables are read.
 */
#include "nn/granite/mel_setup.h"

#include "core/model/weights.h"

namespace vocrit::granite_common {

bool read_mel_tables(const gguf_context * g, const std::string & path, const char * tag, bool required,
                     MelConfig & c) {
    const int worst = required ? load_common::F32_TENSOR_READ : load_common::F32_TENSOR_ABSENT;
    // A real transform of n_fft samples has n_fft/2+1 distinct bins: 400 gives 201.
    const size_t n_bins = static_cast<size_t>(c.n_fft / 2 + 1);
    return load_common::read_f32_tensor_checked(g, path, "frontend.mel_filterbank",
                                                static_cast<size_t>(c.n_mels) * n_bins, tag,
                                                c.mel_filterbank) <= worst &&
           load_common::read_f32_tensor_checked(g, path, "frontend.window", static_cast<size_t>(c.win_length), tag,
                                                c.window_values) <= worst;
}

MelConfig ctc_mel_config(const CtcMelFields & f) {
    MelConfig c = mel_config_of(f);
    c.pre_emphasis = 0.0f;
    c.f_min = 0.0f;
    // Half the sample rate is the highest frequency present: 16000 gives 8000.
    c.f_max = static_cast<float>(f.sample_rate) * 0.5f;
    c.pad_mode = f.pad_mode;
    c.global_log_mel_max = 1.5f;
    c.frames_ceil = false;
    return c;
}

}  // namespace vocrit::granite_common
