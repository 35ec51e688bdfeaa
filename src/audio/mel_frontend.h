// Log-Mel front-end: configuration, the tables built once per model, and the per-call
// feature computation (mel_compute.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vocrit.h"

namespace vocrit {

class CallStop;

struct MelConfig {
    int32_t sample_rate = 16000;
    int32_t n_mels = 128;
    int32_t n_fft = 512;
    int32_t win_length = 400;
    int32_t hop_length = 160;
    float pre_emphasis = 0.97f;  // 0: off
    float f_min = 0.0f;
    float f_max = 8000.0f;
    std::string pad_mode = "reflect";        // "none", "constant", anything else: reflection
    std::string window = "hann_symmetric";   // "hamming_periodic", "hann_periodic", else symmetric Hann
    std::string normalize = "per_feature";   // "per_feature", "per_utterance", "global", "sentence_mean", "none"
    float global_log_mel_max = 1.5f;
    std::vector<float> mel_filterbank;       // n_mels rows of n_fft/2+1; empty: Slaney
    float log_clamp_min = 0.0f;
    float top_db = 0.0f;
    std::vector<float> window_values;        // win_length values; empty: by name
    bool frames_ceil = false;

    MelConfig() = default;
    MelConfig(const MelConfig &) = default;
    ~MelConfig() = default;
};

// Checks what the front-end's arithmetic relies on: 1 <= sample_rate <= 192000,
// 1 <= n_fft <= 65536, 1 <= win_length <= n_fft, 1 <= hop_length <= 65536, 1 <= n_mels <= 2048,
// a finite pre_emphasis, finite f_min < f_max,
// an explicit filterbank of exactly n_mels × (n_fft/2+1) values and an explicit window of
// exactly win_length values. Returns VOCRIT_OK, or VOCRIT_ERR_GGUF_LOAD with the reason in
// *problem (when given). Model readers call it before building a front-end.
vocrit_status check_mel_config(const MelConfig & config, std::string * problem = nullptr);

// Models that cut audio into fixed windows ("stt.frontend.n_samples") of a fixed count of Mel
// frames: a window is 1 to frames × hop_length samples, so its Mel frames cover it and no
// buffer is sized beyond what the encoder takes. Checked at load, before anything is sized
// from the file's values. VOCRIT_OK, or VOCRIT_ERR_GGUF_LOAD with the reason in *problem.
vocrit_status check_window_samples(int64_t samples, int64_t frames, int32_t hop_length, std::string * problem = nullptr);

class MelFrontend {
  public:
    // Builds the window, filterbank, sparse bin ranges and (non-power-of-two sizes only) the
    // trigonometric tables. Throws std::invalid_argument for a configuration that
    // check_mel_config refuses, so a reader that skipped the check cannot build a front-end
    // that reads out of bounds.
    explicit MelFrontend(const MelConfig & config);
    ~MelFrontend() = default;

    // Frames compute() yields for n samples before any trimming to a frame limit.
    int n_frames_for(size_t n) const;

    // Frames compute() returns for n samples without a frame limit ("per_utterance" and
    // "global" keep one fewer); 0 when it would refuse them. Lets a run that is refused for its
    // length be refused before the features are computed.
    int frames_out_for(size_t n) const;

    // The fewest samples compute() takes without a frame limit and answers with at least
    // `frames` frames: padded input always needs two frames (and, reflected, n_fft/2 + 1
    // samples to mirror), and the modes that drop the last frame need one more.
    size_t min_samples(int frames = 1) const;

    // Whether n samples are fewer than min_samples(frames); if so, logs "<who>: audio too short:
    // ..." with both lengths in ms first.
    bool too_short(const char * who, size_t n, int frames = 1) const;

    // Log-Mel features of n mono samples, channel-major: features[m·T + t].
    //
    // max_frames >= 1 asks for exactly that many frames: the first max_frames are kept (status 1
    // when fewer can be computed). For "per_utterance" and "global" the maximum is taken over the
    // kept frames; the other modes normalise over all frames and then keep the first max_frames.
    // max_frames <= 0: "per_utterance" and "global" keep T − 1 frames, the others all T.
    //
    // n_threads < 1: default_compute_threads(). Returns VOCRIT_OK, or VOCRIT_ERR_INVALID_ARG when the
    // input cannot be framed (outputs untouched). With `stop` (the calling owner's), the calling
    // thread asks it between blocks of frames and between the steps, and every thread leaves off
    // once it is raised: VOCRIT_ERR_ABORTED, outputs untouched (a long input's features take
    // a good part of a second).
    vocrit_status compute(const float * samples, size_t n, std::vector<float> & features, int & n_mels_out,
                          int & n_frames_out, int n_threads, int max_frames, CallStop * stop = nullptr) const;

    MelConfig config;
    int32_t n_bins = 0;
    std::vector<double> window_table;  // n_fft, the window placed inside the frame
    std::vector<float> filterbank;     // n_mels × n_bins
    std::vector<int32_t> filter_first; // per row, rounded down to a multiple of 4
    std::vector<int32_t> filter_last;  // per row, one past the last non-zero bin
    std::vector<float> fft_cos;        // n_fft entries, only when n_fft is not a power of two
    std::vector<float> fft_sin;

  private:
    // The frame count T of n samples and the count K kept with max_frames (see compute); false
    // when compute refuses them.
    bool frame_counts(size_t n, int max_frames, int & T, int & K) const;
};

}  // namespace vocrit
