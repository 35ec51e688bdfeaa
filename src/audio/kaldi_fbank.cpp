/*
 * Turns mono samples into rows of log Mel energies, computing one spectrum per frame and then
 * stacking neighbouring frames into wider rows. The constructor refuses bad parameters, then
 * builds the Mel triangles and the window once; compute only reads these, using the FFT above for
 * each frame. The factory runs the same parameter check beforehand, so a bad set ends in a logged
 * status instead of an exception. Frame and row counts come from two shared helpers, which keeps
 * the predicted row count equal to what compute returns for non-null input.
 */
#include "audio/kaldi_fbank.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "audio/too_short.h"
#include "core/base/log.h"

namespace vocrit {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kMaxFrameLength = 65536;
constexpr int32_t kMaxMels = 2048;
constexpr float kPreEmphasis = 0.97f;
constexpr float kEnergyFloor = 1.1920929e-07f;  // 2^-23

double mel_of(double f) {
    // Natural-log Mel scale, on which 1000 Hz lands at about 1000; hz_of is its exact inverse.
    return 1127.0 * std::log(1.0 + f / 700.0);
}

double hz_of(double m) {
    return 700.0 * (std::exp(m / 1127.0) - 1.0);
}

// Always returns the error status, so a check can store its reason and leave in one statement.
vocrit_status refuse(std::string * problem, const std::string & why) {
    if (problem != nullptr) {
        *problem = why;
    }
    return VOCRIT_ERR_GGUF_LOAD;
}

// In-place iterative radix-2 forward FFT of n (a power of two) complex doubles.
void fft_radix2(double * re, double * im, int n) {
    // Bit-reversal reordering, which the in-place butterflies need first. j is the bit-reversed i,
    // advanced by carrying from the top bit downwards. With n = 8, i = 1 gives j = 4 and swaps; i
    // = 4 gives j = 1 and does not, since a second swap would undo the first.
    for (int i = 1, j = 0; i < n; ++i) {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1) {
            j ^= bit;
        }
        j |= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    // Each pass merges pairs of half-length transforms into transforms of length len. For n = 1
    // neither loop runs and the single value is already its own transform.
    for (int len = 2; len <= n; len <<= 1) {
        const double angle = -2.0 * kPi / len;
        const double step_re = std::cos(angle);
        const double step_im = std::sin(angle);
        const int half = len / 2;
        for (int start = 0; start < n; start += len) {
            double w_re = 1.0;
            double w_im = 0.0;
            for (int k = 0; k < half; ++k) {
                const int a = start + k;
                const int b = a + half;
                const double tr = re[b] * w_re - im[b] * w_im;
                const double ti = re[b] * w_im + im[b] * w_re;
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
                // The twiddle factor advances by one complex multiplication per step; next_re is
                // held back because w_im still needs the old w_re.
                const double next_re = w_re * step_re - w_im * step_im;
                w_im = w_re * step_im + w_im * step_re;
                w_re = next_re;
            }
        }
    }
}

}  // namespace

vocrit_status check_kaldi_fbank_params(const KaldiFbankParams & p, std::string * problem) {
    if (p.n_mels < 1 || p.n_mels > kMaxMels) {
        return refuse(problem, "n_mels " + std::to_string(p.n_mels) + " outside 1.." + std::to_string(kMaxMels));
    }
    if (p.sample_rate < 1) {
        return refuse(problem, "sample_rate " + std::to_string(p.sample_rate) + " below 1");
    }
    // The upper bound also keeps the FFT size at 65536 or less, so the doubling in the constructor
    // cannot overflow.
    if (p.frame_length < 1 || p.frame_length > kMaxFrameLength) {
        return refuse(problem, "frame_length " + std::to_string(p.frame_length) + " outside 1.." +
                                   std::to_string(kMaxFrameLength));
    }
    // A shift of 0 is accepted and means a single frame per input.
    if (p.frame_shift < 0) {
        return refuse(problem, "frame_shift " + std::to_string(p.frame_shift) + " below 0");
    }
    if (p.lfr_m < 1 || p.lfr_n < 0) {
        return refuse(problem, "LFR window " + std::to_string(p.lfr_m) + " / stride " + std::to_string(p.lfr_n) +
                                   " out of range");
    }
    // Widened before multiplying, as a large lfr_m times n_mels can exceed 32 bits.
    const int64_t stacked = (int64_t) p.lfr_m * p.n_mels;
    if ((int64_t) p.out_dim < stacked) {
        return refuse(problem, "out_dim " + std::to_string(p.out_dim) + " below lfr_m x n_mels (" +
                                   std::to_string(stacked) + ")");
    }
    // Longer tables pass; compute uses only their first out_dim entries.
    if (p.apply_cmvn && (p.cmvn_shift.size() < (size_t) p.out_dim || p.cmvn_scale.size() < (size_t) p.out_dim)) {
        return refuse(problem, "CMVN tables of " + std::to_string(p.cmvn_shift.size()) + " / " +
                                   std::to_string(p.cmvn_scale.size()) + " entries, expected " +
                                   std::to_string(p.out_dim));
    }
    return VOCRIT_OK;
}

KaldiFbankFrontend::KaldiFbankFrontend(KaldiFbankParams p) : params(std::move(p)) {
    std::string problem;
    // Checked before any table is sized, since the sizes below rely on these ranges.
    if (check_kaldi_fbank_params(params, &problem) != VOCRIT_OK) {
        throw std::invalid_argument("Kaldi filterbank front-end: " + problem);
    }
    const int32_t L = params.frame_length;
    fft_size = 1;
    while (fft_size < L) {
        fft_size <<= 1;
    }

    // Triangles linear in Hz between edges equally spaced in Mel, from 20 Hz to Nyquist.
    const int32_t n_bins = fft_size / 2 + 1;
    // M triangles need M + 2 edges, hence the division by M + 1 below; neighbours share edges, so
    // one filter's centre is the next one's left edge.
    const int32_t M = params.n_mels;
    filterbank.assign((size_t) M * n_bins, 0.0f);
    const double mel_low = mel_of(20.0);
    const double mel_high = mel_of(params.sample_rate * 0.5);
    for (int32_t j = 0; j < M; ++j) {
        const double left = hz_of(mel_low + j * (mel_high - mel_low) / (M + 1));
        const double centre = hz_of(mel_low + (j + 1) * (mel_high - mel_low) / (M + 1));
        const double right = hz_of(mel_low + (j + 2) * (mel_high - mel_low) / (M + 1));
        for (int32_t k = 0; k < n_bins; ++k) {
            // Bin k's frequency: at 16000 Hz with a 400-sample frame, the FFT size is 512 and bins
            // lie 31.25 Hz apart.
            const double f = (double) k * params.sample_rate / fft_size;
            double w = 0.0;
            // Each branch can only be entered when its two edges differ, so neither division is by
            // zero. A sample rate of 40 or less leaves no band above 20 Hz and all weights stay 0.
            if (f > left && f <= centre) {
                w = (f - left) / (centre - left);
            } else if (f > centre && f < right) {
                w = (right - f) / (right - centre);
            }
            filterbank[(size_t) j * n_bins + k] = (float) std::max(w, 0.0);
        }
    }

    window.resize((size_t) L);
    for (int32_t i = 0; i < L; ++i) {
        // A one-sample window is set directly because L - 1 would divide by zero. Longer windows
        // run from 0.08 at both ends.
        window[i] = L == 1 ? 1.0f : (float) (0.54 - 0.46 * std::cos(2.0 * kPi * i / (L - 1)));
    }
}

namespace {

// Filterbank frames of n samples: 0 when fewer than one frame (or more than an int counts).
int fbank_frames(const KaldiFbankParams & p, size_t n) {
    const size_t L = (size_t) p.frame_length;
    // Must come before n - L, which is unsigned and would wrap.
    if (n < L) {
        return 0;
    }
    const size_t shift = (size_t) p.frame_shift;
    // Only whole frames count and leftover samples are dropped: 16000 samples with length 400 and
    // shift 160 give 15600 / 160 + 1 = 98.
    const size_t frames = shift == 0 ? 1 : (n - L) / shift + 1;
    return frames > (size_t) INT_MAX ? 0 : (int) frames;
}

// Stacked rows of T filterbank frames.
int lfr_rows(const KaldiFbankParams & p, int T) {
    // T / lfr_n rounded up, so 98 frames at stride 6 give 17 rows; a stride of 0 gives none.
    return p.lfr_n == 0 ? 0 : (int) (((int64_t) T - 1 + p.lfr_n) / p.lfr_n);
}

}  // namespace

int KaldiFbankFrontend::n_frames_for(size_t n_samples) const {
    const int T = fbank_frames(params, n_samples);
    return T < 1 ? 0 : lfr_rows(params, T);
}

bool KaldiFbankFrontend::too_short(const char * who, size_t n) const {
    const size_t least = (size_t) params.frame_length;
    if (n >= least) {
        return false;
    }
    log_audio_too_short(who, n, least, params.sample_rate);
    return true;
}

int KaldiFbankFrontend::compute(const float * samples, size_t n_samples, std::vector<float> & out) const {
    // Cleared first, so the early return never leaves an earlier call's rows behind.
    out.clear();
    const int T = samples == nullptr ? 0 : fbank_frames(params, n_samples);
    if (T < 1) {
        return 0;
    }
    const size_t L = (size_t) params.frame_length;
    const size_t shift = (size_t) params.frame_shift;
    const int M = params.n_mels;
    const size_t n_bins = (size_t) fft_size / 2 + 1;

    std::vector<float> frame(L);
    std::vector<double> re((size_t) fft_size);
    std::vector<double> im((size_t) fft_size);
    std::vector<float> power(n_bins);
    std::vector<float> feats((size_t) T * (size_t) M);

    for (int t = 0; t < T; ++t) {
        const float * src = samples + (size_t) t * shift;
        const float gain = params.scale_int16 ? 32768.0f : 1.0f;
        float sum = 0.0f;
        for (size_t i = 0; i < L; ++i) {
            frame[i] = src[i] * gain;
            sum += frame[i];
        }
        // The frame's mean is removed before pre-emphasis and windowing, so a constant offset does
        // not leak into the low bins.
        const float mean = sum / (float) L;
        for (size_t i = 0; i < L; ++i) {
            frame[i] -= mean;
        }
        // Runs backwards because each value needs its predecessor before that one is changed.
        for (size_t i = L - 1; i >= 1; --i) {
            frame[i] -= kPreEmphasis * frame[i - 1];
        }
        // The first sample has no predecessor in the frame and stands in for its own.
        frame[0] *= 1.0f - kPreEmphasis;
        for (size_t i = 0; i < L; ++i) {
            frame[i] *= window[i];
        }

        // The FFT overwrote both arrays on the previous frame; clearing them also zero-pads the
        // frame from L up to fft_size.
        std::fill(re.begin(), re.end(), 0.0);
        std::fill(im.begin(), im.end(), 0.0);
        for (size_t i = 0; i < L; ++i) {
            re[i] = frame[i];
        }
        fft_radix2(re.data(), im.data(), fft_size);
        // For real input the upper half of the spectrum mirrors the lower, so bins 0 to fft_size /
        // 2 suffice.
        for (size_t k = 0; k < n_bins; ++k) {
            power[k] = (float) (re[k] * re[k] + im[k] * im[k]);
        }

        float * row = feats.data() + (size_t) t * M;
        for (int j = 0; j < M; ++j) {
            const float * w = filterbank.data() + (size_t) j * n_bins;
            float e = 0.0f;
            for (size_t k = 0; k < n_bins; ++k) {
                e += w[k] * power[k];
            }
            // The floor also catches NaN energies.
            if (!(e >= kEnergyFloor)) {
                e = kEnergyFloor;
            }
            // With the floor applied, no value falls below about -15.94.
            row[j] = std::log(e);
        }
    }

    // Low-frame-rate stacking: row i holds lfr_m frames centred on frame i·lfr_n, edges repeated.
    const int lfr_m = params.lfr_m;
    const int lfr_n = params.lfr_n;
    const int T_lfr = lfr_rows(params, T);
    const size_t D = (size_t) params.out_dim;
    // When out_dim exceeds lfr_m × n_mels, the extra columns keep this 0 until CMVN, which covers
    // them too.
    out.assign((size_t) T_lfr * D, 0.0f);
    for (int i = 0; i < T_lfr; ++i) {
        float * dst = out.data() + (size_t) i * D;
        for (int k = 0; k < lfr_m; ++k) {
            // With lfr_m = 7, row 0 asks for frames -3 to 3 and gets 0, 0, 0, 0, 1, 2, 3. The last
            // rows repeat frame T - 1 in the same way.
            const int64_t s = std::clamp<int64_t>((int64_t) i * lfr_n - (lfr_m - 1) / 2 + k, 0, T - 1);
            std::copy(feats.begin() + (ptrdiff_t) ((size_t) s * M), feats.begin() + (ptrdiff_t) ((size_t) (s + 1) * M),
                      dst + (size_t) k * M);
        }
        if (params.apply_cmvn) {
            for (size_t j = 0; j < D; ++j) {
                // The shift is added before scaling, so removing a mean takes a table of negated
                // means.
                dst[j] = (dst[j] + params.cmvn_shift[j]) * params.cmvn_scale[j];
            }
        }
    }
    return T_lfr;
}

vocrit_status make_kaldi_fbank_frontend(KaldiFbankParams params, const char * tag,
                                        std::unique_ptr<KaldiFbankFrontend> & out) {
    std::string problem;
    // On refusal, out keeps whatever it held before.
    if (check_kaldi_fbank_params(params, &problem) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "%s: unusable filterbank front-end: %s", tag, problem.c_str());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    out = std::make_unique<KaldiFbankFrontend>(std::move(params));
    return VOCRIT_OK;
}

}  // namespace vocrit
