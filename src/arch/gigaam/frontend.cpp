/*
 * Converts audio samples to log-Mel features with a window and filterbank taken from the model.
 * init must come before compute, as it sets the geometry and fills both tables. compute then
 * windows each frame, transforms it, stores its power spectrum in a frame-by-bin matrix, and
 * multiplies the filterbank by that matrix in a single product before taking logarithms. Frames
 * are spread over threads, while the tables are only read.
 */
#include "arch/gigaam/frontend.h"

#include <algorithm>
#include <cmath>

#include "core/exec/threads.h"
#include "ggml-backend.h"
#include "platform/blas.h"

namespace vocrit::gigaam {
namespace {

constexpr double k_two_pi = 6.283185307179586476925286766559;

// Whole tensor into `out` (already sized with zeros); an absent or mis-sized one keeps them.
void read_table(const ggml_tensor * t, std::vector<float> & out) {
    if (t == nullptr || t->buffer == nullptr || t->type != GGML_TYPE_F32 ||
        ggml_nelements(t) != static_cast<int64_t>(out.size())) {
        return;
    }
    ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
}

// Unscaled forward DFT of the first n reals of x (x holds 2n floats, the upper half is work
// space) into out[2k], out[2k+1] (out holds 8n floats): radix 2 while the length is even,
// one direct transform of the odd remainder.
void mixed_radix_fft(float * x, int n, float * out) {
    if (n == 1) {
        out[0] = x[0];
        out[1] = 0.0f;
        return;
    }
    if (n % 2 == 1) {
        for (int k = 0; k < n; ++k) {
            double re = 0.0;
            double im = 0.0;
            for (int j = 0; j < n; ++j) {
                const double theta = (static_cast<double>(k) * -k_two_pi * j) / n;
                re += x[j] * std::cos(theta);
                im += x[j] * std::sin(theta);
            }
            out[2 * k] = static_cast<float>(re);
            out[2 * k + 1] = static_cast<float>(im);
        }
        return;
    }
    // Splits into even and odd samples until the length is odd: 320 goes through 160, 80, 40, 20
    // and 10 to a direct transform of 5.
    const int half = n / 2;
    float * work = x + n;
    for (int j = 0; j < half; ++j) work[j] = x[2 * j];
    // The even half must be transformed first. Its result fills out[2n..3n), while its scratch
    // runs past 3n, where the odd half's result goes next. In the reverse order that scratch would
    // overwrite the odd result.
    mixed_radix_fft(work, half, out + 2 * n);
    for (int j = 0; j < half; ++j) work[j] = x[2 * j + 1];
    mixed_radix_fft(work, half, out + 3 * n);
    const float * even = out + 2 * n;
    const float * odd = out + 3 * n;
    // Each pass yields two bins, because the twiddle factor of bin k + half is the negative of
    // that of bin k.
    for (int k = 0; k < half; ++k) {
        const double phi = -k_two_pi * k / n;
        const float wr = static_cast<float>(std::cos(phi));
        const float wi = static_cast<float>(std::sin(phi));
        const float er = even[2 * k], ei = even[2 * k + 1];
        const float or_ = odd[2 * k], oi = odd[2 * k + 1];
        const float tr = std::fma(wr, or_, -wi * oi);
        const float ti = std::fma(wr, oi, wi * or_);
        out[2 * k] = er + tr;
        out[2 * k + 1] = ei + ti;
        out[2 * (k + half)] = er - tr;
        out[2 * (k + half) + 1] = ei - ti;
    }
}

}  // namespace

void GigaamMelFrontend::init(const GigaamHParams & hp, const GigaamWeights & w) {
    // The spectrum of real input is symmetric, so n_fft / 2 + 1 bins are enough: 320 gives 161.
    n_bins = hp.n_fft / 2 + 1;
    n_mels = hp.num_mels;
    n_fft = hp.n_fft;
    win_length = hp.win_length;
    hop_length = hp.hop_length;
    window.assign(static_cast<size_t>(std::max(win_length, 0)), 0.0f);
    filterbank.assign(static_cast<size_t>(std::max(n_mels, 0)) * static_cast<size_t>(std::max(n_bins, 0)), 0.0f);
    read_table(w.window, window);
    read_table(w.mel_filterbank, filterbank);
}

int GigaamMelFrontend::n_frames_for(uint64_t n) const {
    // The subtraction below is unsigned and would wrap for input shorter than a window. With a
    // window of 320 and a hop of 160, 16000 samples give 15680 / 160 + 1 = 99 frames.
    if (win_length < 1 || hop_length < 1 || n < static_cast<uint64_t>(win_length)) {
        return 0;
    }
    return static_cast<int>((n - static_cast<uint64_t>(win_length)) / static_cast<uint64_t>(hop_length) + 1);
}

vocrit_status GigaamMelFrontend::compute(const float * samples, uint64_t n, std::vector<float> & out, int & n_frames,
                                         int n_threads) const {
    if (samples == nullptr || win_length < 1 || hop_length < 1 || n_fft < win_length ||
        n < static_cast<uint64_t>(win_length)) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    const int T = n_frames_for(n);
    n_frames = T;
    out.assign(static_cast<size_t>(n_mels) * static_cast<size_t>(T), 0.0f);
    std::vector<float> power(static_cast<size_t>(T) * static_cast<size_t>(n_bins));

    const int workers = threads_for_items(n_threads >= 1 ? n_threads : default_n_threads(8), T, k_frames_per_thread);
    auto frame_worker = [&](int s) {
        std::vector<float> frame(2 * static_cast<size_t>(n_fft));
        std::vector<float> spectrum(8 * static_cast<size_t>(n_fft));
        // Worker s takes frames s, s + workers and so on. Each frame has its own row in `power`
        // and each worker its own buffers, so no locking is needed.
        for (int f = s; f < T; f += workers) {
            std::fill(frame.begin(), frame.begin() + n_fft, 0.0f);
            const float * src = samples + static_cast<size_t>(f) * static_cast<size_t>(hop_length);
            // Only win_length samples are filled, and the rest of the FFT frame stays zero.
            for (int i = 0; i < win_length; ++i) frame[static_cast<size_t>(i)] = src[i] * window[static_cast<size_t>(i)];
            mixed_radix_fft(frame.data(), n_fft, spectrum.data());
            float * row = power.data() + static_cast<size_t>(f) * n_bins;
            for (int k = 0; k < n_bins; ++k) {
                const float re = spectrum[2 * static_cast<size_t>(k)];
                const float im = spectrum[2 * static_cast<size_t>(k) + 1];
                row[k] = re * re + im * im;
            }
        }
    };
    if (workers > 1) {
        run_on_threads(workers, frame_worker);
    } else {
        frame_worker(0);
    }

    // (n_mels × n_bins) · (T × n_bins)ᵀ
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n_mels, T, n_bins, 1.0f, filterbank.data(), n_bins,
                power.data(), n_bins, 0.0f, out.data(), T);
    for (float & v : out) {
        // The clamp keeps the logarithm finite: a silent channel of 0 becomes log(1e-9), about
        // -20.72. NaN is passed through unchanged.
        v = std::isnan(v) ? v : std::log(std::min(std::max(v, 1e-9f), 1e9f));
    }
    return VOCRIT_OK;
}

}  // namespace vocrit::gigaam
