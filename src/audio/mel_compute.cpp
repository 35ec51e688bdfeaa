// Per-call half of the Mel front-end: framing, power spectra, Mel projection, logarithm and
// normalisation. Power-of-two FFT sizes use the platform's packed real FFT and one matrix
// product; other sizes use the mixed-radix FFT below and a sparse projection.
#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <new>

#include "audio/mel_frontend.h"
#include "core/exec/call_stop.h"
#include "core/exec/threads.h"
#include "platform/blas.h"
#include "platform/fft.h"

namespace vocrit {

namespace {

enum class Norm { per_feature, per_utterance, global, sentence_mean, none };

Norm norm_of(const std::string & name) {
    if (name == "per_utterance") {
        return Norm::per_utterance;
    }
    if (name == "global") {
        return Norm::global;
    }
    if (name == "sentence_mean") {
        return Norm::sentence_mean;
    }
    if (name == "none") {
        return Norm::none;
    }
    return Norm::per_feature;
}

bool is_power_of_two(int32_t n) {
    return n >= 1 && (n & (n - 1)) == 0;
}

int log2_of(int32_t n) {
    int r = 0;
    while ((1 << r) < n) {
        ++r;
    }
    return r;
}

// Power-of-two frames a thread takes at least (see compute).
constexpr int64_t k_fft_frames_per_thread = 512;
// A thread's frames between two looks at the caller's stop (a millisecond or so of work).
constexpr int k_frames_per_stop_check = 256;
// Values of a large buffer zeroed between two looks at the caller's stop (a few megabytes).
constexpr size_t k_zeros_per_stop_check = size_t{1} << 20;

constexpr float kLogGuardF32 = 5.9604644775390625e-08f;  // 2^-24
constexpr double kLogGuardF64 = 5.9604644775390625e-08;

// Unscaled forward DFT of the first n values of x (x holds 2n floats, the upper half is work
// space) into out[2k], out[2k+1] (out holds 8n floats, the rest is work space). Radix 2 while
// the length is even, then a direct DFT of the odd remainder. The tables hold cos and sin of
// 2πi/L; L must be a multiple of every length the recursion reaches.
void mixed_radix_fft_f32(float * x, int n, const float * cos_t, const float * sin_t, int L, float * out) {
    if (n == 1) {
        out[0] = x[0];
        out[1] = 0.0f;
        return;
    }
    const int64_t step = L / n;
    if (n % 2 != 0) {
        for (int k = 0; k < n; ++k) {
            const int64_t inc = ((int64_t) k * step) % L;
            int64_t idx = 0;
            float re = 0.0f;
            float im = 0.0f;
            for (int j = 0; j < n; ++j) {
                re += x[j] * cos_t[idx];
                im -= x[j] * sin_t[idx];
                idx += inc;
                if (idx >= L) {
                    idx -= L;
                }
            }
            out[2 * k] = re;
            out[2 * k + 1] = im;
        }
        return;
    }
    const int half = n / 2;
    float * sub = x + n;
    for (int i = 0; i < half; ++i) {
        sub[i] = x[2 * i];
    }
    mixed_radix_fft_f32(sub, half, cos_t, sin_t, L, out + 2 * n);
    for (int i = 0; i < half; ++i) {
        sub[i] = x[2 * i + 1];
    }
    mixed_radix_fft_f32(sub, half, cos_t, sin_t, L, out + 3 * n);
    const float * even = out + 2 * n;
    const float * odd = out + 3 * n;
    for (int k = 0; k < half; ++k) {
        const float c = cos_t[(int64_t) k * step];
        const float s = sin_t[(int64_t) k * step];
        const float er = even[2 * k];
        const float ei = even[2 * k + 1];
        const float orr = odd[2 * k];
        const float oi = odd[2 * k + 1];
        const float tr = c * orr + s * oi;
        const float ti = c * oi - s * orr;
        out[2 * k] = er + tr;
        out[2 * k + 1] = ei + ti;
        out[2 * (k + half)] = er - tr;
        out[2 * (k + half) + 1] = ei - ti;
    }
}

struct FftSetupDeleter {
    void operator()(OpaqueFFTSetupD * s) const { vDSP_destroy_fftsetupD(s); }
};

}  // namespace

bool MelFrontend::frame_counts(size_t n, int max_frames, int & T, int & K) const {
    const size_t H = (size_t) config.n_fft / 2;
    const size_t W = (size_t) config.win_length;
    const size_t S = (size_t) config.hop_length;
    const bool pad_none = config.pad_mode == "none";
    const bool pad_reflect = !pad_none && config.pad_mode != "constant";
    size_t frames;
    if (pad_none) {
        if (n < W) {
            return false;
        }
        frames = (n - W) / S + 1;
    } else {
        frames = config.frames_ceil ? n / S + (n % S != 0 ? 1 : 0) : n / S + 1;
        if (frames < 2 || (pad_reflect && n < H + 1)) {
            return false;
        }
    }
    if (frames > (size_t) INT_MAX) {
        return false;
    }
    T = (int) frames;

    // Frames kept: "per_utterance" and "global" drop the last frame unless told otherwise; a
    // positive limit asks every mode for exactly that many frames.
    const Norm mode = norm_of(config.normalize);
    K = T;
    if (mode == Norm::per_utterance || mode == Norm::global) {
        K = max_frames >= 1 ? max_frames : T - 1;
        if (K < 1 || K > T) {
            return false;
        }
    } else if (max_frames >= 1) {
        if (max_frames > T) {
            return false;
        }
        K = max_frames;
    }
    return true;
}

int MelFrontend::frames_out_for(size_t n) const {
    int T = 0, K = 0;
    return frame_counts(n, 0, T, K) ? K : 0;
}

vocrit_status MelFrontend::compute(const float * samples, size_t n, std::vector<float> & features, int & n_mels_out,
                                   int & n_frames_out, int n_threads, int max_frames, CallStop * stop) const {
    if (samples == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const size_t F = (size_t) config.n_fft;
    const size_t H = F / 2;
    const size_t W = (size_t) config.win_length;
    const size_t S = (size_t) config.hop_length;
    const int M = config.n_mels;
    const size_t B = (size_t) n_bins;
    const bool pad_none = config.pad_mode == "none";
    const bool pad_constant = config.pad_mode == "constant";
    const bool pad_reflect = !pad_none && !pad_constant;
    const Norm mode = norm_of(config.normalize);

    // 1. Frame count.
    int T = 0, K = 0;
    if (!frame_counts(n, max_frames, T, K)) {
        return VOCRIT_ERR_INVALID_ARG;
    }

    // A power-of-two frame is only its FFT (about 2 µs; the Mel projection runs after, as one
    // product), a seventh of an own-FFT frame's work, and a thread's start costs several hundred
    // microseconds before the thread takes its first frame on a virtual machine: a thread takes
    // hundreds of such frames at least (a 10 s request's cost less on one thread than on eight).
    const int workers = threads_for_items(n_threads, T,
                                          is_power_of_two(config.n_fft) ? k_fft_frames_per_thread : k_frames_per_thread);
    auto run_frames = [&](auto && frame_worker) {
        if (workers < 2) {
            frame_worker(0);
        } else {
            run_on_threads(workers, frame_worker);
        }
    };
    // The caller's stop: asked on the calling thread (worker 0) between blocks of its frames and
    // between the steps below, read by the other workers.
    auto stopped_at = [&](int w, int t) {
        if (stop == nullptr || (t / workers) % k_frames_per_stop_check != 0) {
            return false;
        }
        return w == 0 ? stop->poll() : stop->stopped();
    };
    auto stopped = [&] { return stop != nullptr && stop->poll(); };
    if (stopped()) {
        return VOCRIT_ERR_ABORTED;
    }
    // `v` as n zeros, made a block at a time with the stop asked between blocks: an hour's
    // buffers are gigabytes, and the host gives their pages one at a time as they are first
    // written. False once stopped.
    auto zeros_asking = [&](auto & v, size_t count) {
        if (stop == nullptr) {
            v.assign(count, 0);
            return true;
        }
        v.reserve(count);
        while (v.size() < count) {
            v.resize(std::min(count, v.size() + k_zeros_per_stop_check));
            if (stopped()) {
                return false;
            }
        }
        return true;
    };

    // Padded-signal length: the layout's own length, stretched so the last frame always fits
    // (odd FFT sizes and a one-point FFT would otherwise read one value past the end).
    const size_t last_end = (size_t) (T - 1) * S + F;
    const float p = config.pre_emphasis;
    const float * x = samples;

    std::vector<float> feat;
    if (!zeros_asking(feat, (size_t) M * (size_t) T)) {
        return VOCRIT_ERR_ABORTED;
    }

    const double sm_floor = config.log_clamp_min > 0.0f ? (double) config.log_clamp_min : (double) 1e-10f;
    auto log_f64 = [&](double e) -> double {
        switch (mode) {
            case Norm::sentence_mean:
                return 10.0 * std::log10(std::max(e, sm_floor));
            case Norm::per_utterance:
            case Norm::global:
                return std::log10(std::max(e, 1e-10));
            default:
                return std::log(e + kLogGuardF64);
        }
    };

    if (is_power_of_two(config.n_fft)) {
        // 3. Padded signal in double precision.
        const size_t base = pad_none ? 0 : H;
        const size_t len = std::max(pad_none ? n + (F - W) : n + 2 * H, last_end);
        std::vector<double> padded;
        if (!zeros_asking(padded, len)) {
            return VOCRIT_ERR_ABORTED;
        }
        double * y = padded.data() + base;
        if (n > 0) {
            y[0] = (double) x[0];
        }
        for (size_t i = 1; i < n; ++i) {
            y[i] = p != 0.0f ? (double) x[i] - (double) p * (double) x[i - 1] : (double) x[i];
        }
        if (pad_reflect) {
            for (size_t k = 0; k < H; ++k) {
                padded[k] = y[H - k];
                padded[H + n + k] = y[n - 2 - k];
            }
        }

        // 4. Power spectra, T × B, each bin |X_k|² of the unscaled DFT.
        std::vector<float> spectrum;
        if (!zeros_asking(spectrum, (size_t) T * B)) {
            return VOCRIT_ERR_ABORTED;
        }
        const int log2F = log2_of(config.n_fft);
        std::unique_ptr<OpaqueFFTSetupD, FftSetupDeleter> setup;
        if (F >= 2) {
            setup.reset(vDSP_create_fftsetupD((vDSP_Length) log2F, kFFTRadix2));
            if (!setup) {
                throw std::bad_alloc();
            }
        }
        const double * win = window_table.data();
        auto frame_worker = [&](int w) {
            std::vector<double> re(std::max<size_t>(H, 1));
            std::vector<double> im(std::max<size_t>(H, 1));
            DSPDoubleSplitComplex split{re.data(), im.data()};
            for (int t = w; t < T; t += workers) {
                if (stopped_at(w, t)) {
                    break;
                }
                const double * src = padded.data() + (size_t) t * S;
                float * row = spectrum.data() + (size_t) t * B;
                if (F == 1) {
                    const double v = src[0] * win[0];
                    row[0] = (float) (v * v);
                    continue;
                }
                for (size_t j = 0; j < H; ++j) {
                    re[j] = src[2 * j] * win[2 * j];
                    im[j] = src[2 * j + 1] * win[2 * j + 1];
                }
                vDSP_fft_zripD(setup.get(), &split, 1, (vDSP_Length) log2F, kFFTDirection_Forward);
                // The packed transform is twice the DFT: divide the powers by 4.
                row[0] = (float) (re[0] * re[0] / 4.0);
                row[H] = (float) (im[0] * im[0] / 4.0);
                for (size_t k = 1; k < H; ++k) {
                    row[k] = (float) ((re[k] * re[k] + im[k] * im[k]) / 4.0);
                }
            }
        };
        run_frames(frame_worker);
        setup.reset();
        if (stopped()) {
            return VOCRIT_ERR_ABORTED;
        }

        // 5. Mel projection: feat (M × T) = filterbank (M × B) · spectrumᵀ.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, M, T, (int) B, 1.0f, filterbank.data(), (int) B,
                    spectrum.data(), (int) B, 0.0f, feat.data(), T);
        if (stopped()) {
            return VOCRIT_ERR_ABORTED;
        }

        // 6. Logarithm.
        if (mode == Norm::per_feature || mode == Norm::none) {
            const float clamp = config.log_clamp_min;
            for (float & v : feat) {
                v = clamp > 0.0f ? std::log(std::max(v, clamp)) : std::log(v + kLogGuardF32);
            }
        } else {
            for (float & v : feat) {
                v = (float) log_f64((double) v);
            }
        }
    } else {
        // 3. Padded signal in single precision, the signal always centred.
        const size_t len = std::max(n + 2 * H, last_end);
        std::vector<float> padded;
        if (!zeros_asking(padded, len)) {
            return VOCRIT_ERR_ABORTED;
        }
        float * y = padded.data() + H;
        if (n > 0) {
            y[0] = x[0];
        }
        for (size_t i = 1; i < n; ++i) {
            y[i] = p != 0.0f ? x[i] - p * x[i - 1] : x[i];
        }
        if (pad_reflect && F >= 2) {
            for (size_t k = 0; k < H; ++k) {
                padded[k] = y[H - k];
                padded[H + n + k] = y[n - 2 - k];
            }
        }
        std::vector<float> win(F);
        for (size_t i = 0; i < F; ++i) {
            win[i] = (float) window_table[i];
        }

        // 4-6 per frame: spectrum, sparse projection accumulated in double, logarithm.
        auto frame_worker = [&](int w) {
            std::vector<float> frame(2 * F);
            std::vector<float> work(8 * F);
            std::vector<float> power(B);
            for (int t = w; t < T; t += workers) {
                if (stopped_at(w, t)) {
                    break;
                }
                const float * src = padded.data() + (size_t) t * S;
                for (size_t i = 0; i < F; ++i) {
                    frame[i] = src[i] * win[i];
                }
                mixed_radix_fft_f32(frame.data(), (int) F, fft_cos.data(), fft_sin.data(), (int) F, work.data());
                for (size_t k = 0; k < B; ++k) {
                    power[k] = work[2 * k] * work[2 * k] + work[2 * k + 1] * work[2 * k + 1];
                }
                for (int m = 0; m < M; ++m) {
                    const float * row = filterbank.data() + (size_t) m * B;
                    double e = 0.0;
                    for (int32_t k = filter_first[m]; k < filter_last[m]; ++k) {
                        e += (double) row[k] * (double) power[k];
                    }
                    feat[(size_t) m * T + t] = (float) log_f64(e);
                }
            }
        };
        run_frames(frame_worker);
    }
    if (stopped()) {
        return VOCRIT_ERR_ABORTED;
    }

    // 7. Normalisation.
    std::vector<float> result;
    const size_t Tz = (size_t) T;
    switch (mode) {
        case Norm::sentence_mean: {
            if (config.top_db > 0.0f) {
                const float top = *std::max_element(feat.begin(), feat.end());
                const float floor = top - config.top_db;
                for (float & v : feat) {
                    v = std::max(v, floor);
                }
            }
            for (int m = 0; m < M; ++m) {
                float * row = feat.data() + (size_t) m * Tz;
                double sum = 0.0;
                for (size_t t = 0; t < Tz; ++t) {
                    sum += row[t];
                }
                const float mean = (float) (sum / (double) Tz);
                for (size_t t = 0; t < Tz; ++t) {
                    row[t] -= mean;
                }
            }
            break;
        }
        case Norm::none: {
            if (!pad_none) {
                const size_t first_zero = std::min(n / S, Tz);
                for (int m = 0; m < M; ++m) {
                    std::fill(feat.begin() + (ptrdiff_t) ((size_t) m * Tz + first_zero),
                              feat.begin() + (ptrdiff_t) ((size_t) (m + 1) * Tz), 0.0f);
                }
            }
            break;
        }
        case Norm::per_utterance:
        case Norm::global: {
            double floor;
            if (mode == Norm::global) {
                floor = (double) config.global_log_mel_max - 8.0;
            } else {
                float top = -INFINITY;
                for (int m = 0; m < M; ++m) {
                    const float * row = feat.data() + (size_t) m * Tz;
                    top = std::max(top, *std::max_element(row, row + K));
                }
                floor = (double) top - 8.0;
            }
            result.resize((size_t) M * (size_t) K);
            for (int m = 0; m < M; ++m) {
                const float * row = feat.data() + (size_t) m * Tz;
                float * dst = result.data() + (size_t) m * (size_t) K;
                for (int t = 0; t < K; ++t) {
                    dst[t] = (float) ((std::max((double) row[t], floor) + 4.0) * 0.25);
                }
            }
            break;
        }
        case Norm::per_feature: {
            // With constant padding the last frame is padding only: left out of the statistics
            // and set to 0.
            const size_t V = pad_constant ? Tz - 1 : Tz;
            for (int m = 0; m < M; ++m) {
                float * row = feat.data() + (size_t) m * Tz;
                double sum = 0.0;
                for (size_t t = 0; t < V; ++t) {
                    sum += row[t];
                }
                const double mean = sum / (double) V;
                // One counted frame has no spread; taking it as 0 (rather than 0/0) gives that
                // frame the value 0 instead of NaN.
                double var = 0.0;
                if (V > 1) {
                    double sq = 0.0;
                    for (size_t t = 0; t < V; ++t) {
                        const double d = (double) row[t] - mean;
                        sq += d * d;
                    }
                    var = sq / (double) (V - 1);
                }
                const double scale = 1.0 / (std::sqrt(var) + 1e-5);
                for (size_t t = 0; t < V; ++t) {
                    row[t] = (float) (((double) row[t] - mean) * scale);
                }
                if (pad_constant) {
                    row[V] = 0.0f;
                }
            }
            break;
        }
    }

    // 8. Keep the first K frames (all of them unless a limit was asked for).
    if (result.empty()) {
        if (K == T) {
            result = std::move(feat);
        } else {
            result.resize((size_t) M * (size_t) K);
            for (int m = 0; m < M; ++m) {
                std::copy(feat.begin() + (ptrdiff_t) ((size_t) m * Tz),
                          feat.begin() + (ptrdiff_t) ((size_t) m * Tz + (size_t) K),
                          result.begin() + (ptrdiff_t) ((size_t) m * (size_t) K));
            }
        }
    }
    features = std::move(result);
    n_mels_out = M;
    n_frames_out = K;
    return VOCRIT_OK;
}

}  // namespace vocrit
