// Kaldi-style log filterbank front-end with low-frame-rate stacking and CMVN.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vocrit.h"

namespace vocrit {

struct KaldiFbankParams {
    int32_t n_mels = 80;
    int32_t sample_rate = 16000;
    int32_t frame_length = 400;  // samples per frame
    int32_t frame_shift = 160;   // samples between frame starts
    int32_t lfr_m = 1;           // frames stacked into one output row
    int32_t lfr_n = 1;           // stride of the stacking, in frames
    int32_t out_dim = 80;        // width of an output row, at least lfr_m × n_mels
    bool scale_int16 = false;    // multiply the samples by 32768 first
    bool apply_cmvn = false;
    std::vector<float> cmvn_shift;  // out_dim entries
    std::vector<float> cmvn_scale;  // out_dim entries
};

// Checks what the front-end relies on: 1 <= n_mels <= 2048, sample_rate >= 1,
// 1 <= frame_length <= 65536, frame_shift >= 0, lfr_m >= 1, lfr_n >= 0,
// out_dim >= lfr_m × n_mels, and with CMVN on, shift and scale tables of at least out_dim
// entries. Returns VOCRIT_OK, or VOCRIT_ERR_GGUF_LOAD with the reason in *problem (when given).
vocrit_status check_kaldi_fbank_params(const KaldiFbankParams & params, std::string * problem = nullptr);

class KaldiFbankFrontend {
  public:
    // Throws std::invalid_argument for parameters check_kaldi_fbank_params refuses, which would
    // otherwise write past the output rows or read past the CMVN tables.
    explicit KaldiFbankFrontend(KaldiFbankParams params);

    // Stacked features of n_samples mono samples into out (T_lfr × out_dim, row-major);
    // returns T_lfr. A null input or fewer samples than frame_length leave out empty and
    // return 0. Only reads the object, so several threads may call it at once.
    int compute(const float * samples, size_t n_samples, std::vector<float> & out) const;

    // The T_lfr compute returns for n_samples samples, without computing them.
    int n_frames_for(size_t n_samples) const;

    // Whether n samples are fewer than one frame (frame_length); if so, logs "<who>: audio too
    // short: ..." with both lengths in ms first.
    bool too_short(const char * who, size_t n) const;

    KaldiFbankParams params;
    int32_t fft_size = 1;           // smallest power of two >= frame_length
    std::vector<float> filterbank;  // n_mels × (fft_size/2 + 1)
    std::vector<float> window;      // frame_length values, symmetric Hamming
};

// The front-end of a model file's filterbank parameters; 4 after "<tag>: unusable filterbank
// front-end: <reason>" for parameters check_kaldi_fbank_params refuses (the key checks leave
// room for sizes the filterbank cannot frame).
vocrit_status make_kaldi_fbank_frontend(KaldiFbankParams params, const char * tag,
                                        std::unique_ptr<KaldiFbankFrontend> & out);

}  // namespace vocrit
