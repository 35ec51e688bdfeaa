// The tables of the Mel front-end, built once per model.
#include "audio/mel_frontend.h"
#include "audio/too_short.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vocrit {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Generous bounds that every real front-end sits far below; they keep a corrupt model file
// from asking for gigabytes of tables.
constexpr int32_t kMaxFft = 65536;
constexpr int32_t kMaxMels = 2048;
constexpr int32_t kMaxSampleRate = 192000;

// Clearing the lowest set bit leaves zero only for a power of two: 512 & 511 is 0, 400 & 399 is
// 384. Zero would pass the mask alone, hence the lower bound.
bool is_power_of_two(int32_t n) {
    return n >= 1 && (n & (n - 1)) == 0;
}

// Slaney Mel scale: linear below 1000 Hz, logarithmic above.
constexpr double kMelLinearStep = 200.0 / 3.0;
// The knee lies at mel 15, where both branches give 1000 Hz.
const double kMelKnee = 1000.0 / kMelLinearStep;
// 27 mels above the knee multiply the frequency by 6.4, so 6400 Hz is mel 42.
const double kMelLogStep = std::log(6.4) / 27.0;

double hz_to_mel(double f) {
    if (f < 1000.0) {
        return f / kMelLinearStep;
    }
    return kMelKnee + std::log(f / 1000.0) / kMelLogStep;
}

double mel_to_hz(double m) {
    if (m < kMelKnee) {
        return m * kMelLinearStep;
    }
    return 1000.0 * std::exp((m - kMelKnee) * kMelLogStep);
}

vocrit_status refuse(std::string * problem, const std::string & why) {
    if (problem != nullptr) {
        *problem = why;
    }
    return VOCRIT_ERR_GGUF_LOAD;
}

}  // namespace

// Stops at the first violation. The order matters: n_fft is bounded before win_length is measured
// against it, and n_fft and n_mels before their product gives the filterbank size.
vocrit_status check_mel_config(const MelConfig & c, std::string * problem) {
    // Models size positional tables and audio buffers by the rate; a corrupt one must not
    // ask for gigabytes.
    if (c.sample_rate < 1 || c.sample_rate > kMaxSampleRate) {
        return refuse(problem, "sample_rate " + std::to_string(c.sample_rate) + " outside 1.." +
                                   std::to_string(kMaxSampleRate));
    }
    if (c.n_fft < 1 || c.n_fft > kMaxFft) {
        return refuse(problem, "n_fft " + std::to_string(c.n_fft) + " outside 1.." + std::to_string(kMaxFft));
    }
    // A window no longer than the frame keeps the constructor's centring offset from going
    // negative, so its writes stay inside window_table.
    if (c.win_length < 1 || c.win_length > c.n_fft) {
        return refuse(problem, "win_length " + std::to_string(c.win_length) + " outside 1..n_fft (" +
                                   std::to_string(c.n_fft) + ")");
    }
    if (c.hop_length < 1 || c.hop_length > kMaxFft) {
        return refuse(problem, "hop_length " + std::to_string(c.hop_length) + " outside 1.." + std::to_string(kMaxFft));
    }
    // A non-finite coefficient turns every feature into NaN, and every decode after it into
    // a search that never meets its end.
    if (!std::isfinite(c.pre_emphasis)) {
        return refuse(problem, "pre_emphasis " + std::to_string(c.pre_emphasis) + " not finite");
    }
    if (c.n_mels < 1 || c.n_mels > kMaxMels) {
        return refuse(problem, "n_mels " + std::to_string(c.n_mels) + " outside 1.." + std::to_string(kMaxMels));
    }
    // Equal edges are refused too: all triangle edges would coincide and the constructor would
    // divide by zero widths.
    if (!std::isfinite(c.f_min) || !std::isfinite(c.f_max) || !(c.f_min < c.f_max)) {
        return refuse(problem, "f_min " + std::to_string(c.f_min) + " not below f_max " + std::to_string(c.f_max));
    }
    // A real FFT of n_fft points has n_fft/2 + 1 distinct bins: 512 gives 257, so 128 Mel rows
    // need 32896 values.
    const size_t n_bins = (size_t) (c.n_fft / 2 + 1);
    if (!c.mel_filterbank.empty() && c.mel_filterbank.size() != (size_t) c.n_mels * n_bins) {
        return refuse(problem, "filterbank holds " + std::to_string(c.mel_filterbank.size()) + " values, expected " +
                                   std::to_string((size_t) c.n_mels * n_bins));
    }
    if (!c.window_values.empty() && c.window_values.size() != (size_t) c.win_length) {
        return refuse(problem, "window holds " + std::to_string(c.window_values.size()) + " values, expected " +
                                   std::to_string(c.win_length));
    }
    return VOCRIT_OK;
}

// With a hop of 160, 3000 frames allow at most 480000 samples; the product is 64-bit because
// frames is.
vocrit_status check_window_samples(int64_t samples, int64_t frames, int32_t hop_length, std::string * problem) {
    if (samples < 1 || frames < 1 || hop_length < 1 || samples > frames * hop_length) {
        return refuse(problem, "window of " + std::to_string(samples) + " samples outside 1.." +
                                   std::to_string(frames) + " Mel frames of " + std::to_string(hop_length) +
                                   " samples");
    }
    return VOCRIT_OK;
}

MelFrontend::MelFrontend(const MelConfig & cfg) : config(cfg) {
    std::string problem;
    if (check_mel_config(config, &problem) != VOCRIT_OK) {
        throw std::invalid_argument("Mel front-end: " + problem);
    }
    const int32_t F = config.n_fft;
    n_bins = F / 2 + 1;

    // Window, centred in the frame (an explicit window starts at 0 when frames are not padded).
    window_table.assign((size_t) F, 0.0);
    const int32_t N = config.win_length;
    // A 400-sample window in a 512-sample frame starts at 56; when the difference is odd, the
    // extra zero falls on the right.
    const int32_t offset = (F - N) / 2;
    if (!config.window_values.empty()) {
        // At base 0 the window covers samples 0 to win_length - 1, the span n_frames_for counts
        // for an unpadded frame.
        const int32_t base = config.pad_mode == "none" ? 0 : offset;
        const size_t count = std::min((size_t) N, config.window_values.size());
        for (size_t i = 0; i < count; ++i) {
            window_table[base + i] = (double) config.window_values[i];
        }
    } else {
        for (int32_t i = 0; i < N; ++i) {
            double w;
            // The periodic forms divide by N, so the value that repeats the first falls just past
            // the end; the symmetric form reaches zero at both ends.
            if (config.window == "hamming_periodic") {
                w = 0.54 - 0.46 * std::cos(2.0 * kPi * i / N);
            } else if (config.window == "hann_periodic") {
                w = 0.5 - 0.5 * std::cos(2.0 * kPi * i / N);
            } else {
                // A one-sample symmetric window would divide by zero; its single value is 1.
                w = N > 1 ? 0.5 - 0.5 * std::cos(2.0 * kPi * i / (N - 1)) : 1.0;
            }
            window_table[offset + i] = w;
        }
    }

    // Filterbank: explicit, or Slaney-scale triangles normalised to unit area.
    if (!config.mel_filterbank.empty()) {
        filterbank = config.mel_filterbank;
    } else {
        const int32_t M = config.n_mels;
        filterbank.assign((size_t) M * n_bins, 0.0f);
        const double mel_lo = hz_to_mel(config.f_min);
        const double mel_hi = hz_to_mel(config.f_max);
        std::vector<double> edges((size_t) M + 2);
        for (int32_t i = 0; i < M + 2; ++i) {
            // M + 2 points evenly spaced in mel: filter i rises from edge i to its peak at i + 1
            // and falls to i + 2, so neighbours overlap.
            edges[i] = mel_to_hz(mel_lo + (mel_hi - mel_lo) * i / (M + 1));
        }
        for (int32_t i = 0; i < M; ++i) {
            const double d_lo = edges[i + 1] - edges[i];
            const double d_hi = edges[i + 2] - edges[i + 1];
            // A triangle of height 2 / base width has area 1, measured in Hz.
            const double norm = 2.0 / (edges[i + 2] - edges[i]);
            for (int32_t k = 0; k < n_bins; ++k) {
                // Frequency of bin k: at 16000 Hz and 512 points the bins lie 31.25 Hz apart.
                const double f = (double) k * config.sample_rate / F;
                const double lower = (f - edges[i]) / d_lo;
                const double upper = (edges[i + 2] - f) / d_hi;
                // The lower of the two slopes is the triangle; outside the edges it is negative
                // and clipped to zero.
                const double w = std::max(0.0, std::min(lower, upper)) * norm;
                filterbank[(size_t) i * n_bins + k] = (float) w;
            }
        }
    }

    // Sparse ranges: the own-FFT projection only visits each filter's non-zero span.
    const size_t rows = filterbank.size() / (size_t) n_bins;
    // A row of zeros, such as a narrow filter that falls between two bins, keeps the empty range
    // 0..0.
    filter_first.assign(rows, 0);
    filter_last.assign(rows, 0);
    for (size_t r = 0; r < rows; ++r) {
        const float * row = filterbank.data() + r * n_bins;
        int32_t first = -1;
        int32_t last = -1;
        for (int32_t k = 0; k < n_bins; ++k) {
            if (row[k] != 0.0f) {
                if (first < 0) {
                    first = k;
                }
                last = k + 1;
            }
        }
        if (first >= 0) {
            // A first bin of 7 becomes 4; the bins added carry zero weight, so the filter's sum is
            // unchanged.
            filter_first[r] = first - first % 4;
            filter_last[r] = last;
        }
    }

    // Trigonometric tables of the own FFT; power-of-two sizes use the platform FFT instead.
    if (!is_power_of_two(F)) {
        fft_cos.resize((size_t) F);
        fft_sin.resize((size_t) F);
        for (int32_t i = 0; i < F; ++i) {
            const double angle = 2.0 * kPi * i / F;
            fft_cos[i] = (float) std::cos(angle);
            fft_sin[i] = (float) std::sin(angle);
        }
    }
}

// Inverts n_frames_for, with one more frame for the modes that drop their last. With hop 160,
// n_fft 512 and reflection, one frame first becomes two, giving 160 samples, which is then raised
// to 257; ten frames under "per_utterance" need eleven, so 1600 samples.
size_t MelFrontend::min_samples(int frames) const {
    const size_t S = (size_t) config.hop_length;
    const bool drops_last = config.normalize == "per_utterance" || config.normalize == "global";
    size_t want = (size_t) std::max(frames, 1) + (drops_last ? 1 : 0);
    if (config.pad_mode == "none") {
        return (size_t) config.win_length + (want - 1) * S;
    }
    want = std::max<size_t>(want, 2);
    // When the count rounds up, one sample past (want - 1) hops opens the last frame; otherwise n
    // / S + 1 reaches want at exactly (want - 1) hops.
    size_t n = config.frames_ceil ? (want - 1) * S + 1 : (want - 1) * S;
    if (config.pad_mode != "constant") {
        n = std::max(n, (size_t) config.n_fft / 2 + 1);  // reflection mirrors n_fft/2 samples
    }
    return n;
}

bool MelFrontend::too_short(const char * who, size_t n, int frames) const {
    const size_t least = min_samples(frames);
    if (n >= least) {
        return false;
    }
    log_audio_too_short(who, n, least, config.sample_rate);
    return true;
}

// For 16000 samples and hop 160: 101 frames when padded, 100 with frames_ceil, 98 unpadded with a
// 400-sample window.
int MelFrontend::n_frames_for(size_t n) const {
    const size_t S = (size_t) config.hop_length;
    size_t frames;
    if (config.pad_mode == "none") {
        const size_t W = (size_t) config.win_length;
        // The test guards the unsigned subtraction, which would wrap to a huge count for input
        // shorter than the window.
        frames = n < W ? 0 : (n - W) / S + 1;
    } else if (config.frames_ceil) {
        frames = n / S + (n % S != 0 ? 1 : 0);
    } else {
        frames = n / S + 1;
    }
    return frames > (size_t) INT32_MAX ? INT32_MAX : (int) frames;
}

}  // namespace vocrit
