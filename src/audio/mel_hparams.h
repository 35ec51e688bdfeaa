// The Mel front-end's "stt.frontend.*" keys as the recognisers that compute Mel features on
// the host record them, one reader for them and the Mel configuration they make.
#pragma once

#include <cstdint>
#include <string>

#include "audio/mel_fields.h"
#include "audio/mel_frontend.h"
#include "gguf.h"
#include "vocrit.h"

namespace vocrit {

// An architecture's hyper-parameter record derives from this one; the fields keep the keys'
// names after "fe_". The same keys as MelBandFields under the audio-language-model families'
// names: both stay, since their readers, graphs and tests name the fields their own way.
struct MelHParams {
    std::string fe_type;
    int32_t fe_num_mels = 0;
    int32_t fe_sample_rate = 0;
    int32_t fe_n_fft = 0;
    int32_t fe_win_length = 0;
    int32_t fe_hop_length = 0;
    std::string fe_window;
    std::string fe_normalize;
    float fe_global_log_mel_max = 1.5f;
    float fe_dither = 0.0f;
    float fe_pre_emphasis = 0.0f;
    float fe_f_min = 0.0f;
    float fe_f_max = 0.0f;
    std::string fe_pad_mode = "reflect";
    std::string fe_mel_norm = "slaney";
    bool fe_center = true;
    int32_t fe_chunk_length = 0;
    int32_t fe_n_samples = 0;
    int32_t fe_nb_max_frames = 0;
};

// How the reader treats "stt.frontend.mel_norm" and "stt.frontend.center", which change
// nothing the front-end computes.
enum class MelNormCenter {
    checked,  // a value of another type fails the load
    inert,    // a value of another type draws a warning and the default stays
};

// Reads the type, the sizes, the window and normalisation names, the dither, pre-emphasis and
// band edges (all required), then the optional padding mode, Mel norm, centring and the three
// chunk sizes, in that order; 0 or the status (4) of the first failure, logged under `tag`.
vocrit_status read_mel_hparams(const gguf_context * g, const char * tag, MelHParams & hp,
                               MelNormCenter norm_center = MelNormCenter::checked);

// The record's shared fields under their bare names.
MelBandFields mel_band_fields(const MelHParams & hp);

// The front-end's configuration from the record: mel_config_of its shared fields, then the
// padding and the global log-Mel ceiling.
MelConfig mel_config(const MelHParams & hp);

}  // namespace vocrit
