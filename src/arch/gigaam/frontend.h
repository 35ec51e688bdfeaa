// GigaAM's own log-Mel front-end: the window and the filterbank are tensors of the model
// file, frames are not padded (the window sits at the start of each FFT frame), the FFT is a
// mixed-radix transform for any length, and the logarithm clamps at fixed bounds.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/gigaam/hparams.h"
#include "arch/gigaam/weights.h"
#include "vocrit.h"

namespace vocrit::gigaam {

class GigaamMelFrontend {
public:
    // Geometry from the hyper-parameters, window and filterbank read whole from their tensors
    // (zeros where a tensor is absent). The reader has checked 1 <= win_length <= n_fft and
    // hop_length >= 1.
    void init(const GigaamHParams & hp, const GigaamWeights & w);

    // Frames of `n` samples: 0 below one window, else (n - win_length) / hop_length + 1.
    int n_frames_for(uint64_t n) const;

    // n_mels × T log-Mel values, Mel-major (row m holds channel m over the T frames). 1 for
    // null samples or fewer samples than one window (nothing written), else 0. n_threads < 1:
    // default_n_threads(8).
    vocrit_status compute(const float * samples, uint64_t n, std::vector<float> & out, int & n_frames,
                          int n_threads) const;

    int32_t n_bins = 0;
    int32_t n_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::vector<float> window;      // win_length values
    std::vector<float> filterbank;  // n_mels rows of n_bins
};

}  // namespace vocrit::gigaam
