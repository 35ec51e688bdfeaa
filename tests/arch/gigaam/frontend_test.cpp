// The gigaam Mel front-end: frame counts, the fixed clamps, and its FFT against a plain DFT.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "arch/gigaam/frontend.h"

namespace vocrit::gigaam {
namespace {

// A front-end built by hand: window and filterbank given, no model needed.
GigaamMelFrontend make(int n_fft, int win, int hop, int n_mels, std::vector<float> window,
                       std::vector<float> filterbank) {
    GigaamMelFrontend fe;
    fe.n_fft = n_fft;
    fe.n_bins = n_fft / 2 + 1;
    fe.win_length = win;
    fe.hop_length = hop;
    fe.n_mels = n_mels;
    fe.window = std::move(window);
    fe.filterbank = std::move(filterbank);
    return fe;
}

TEST(GigaamFrontend, FrameCountsFollowTheUnpaddedWindow) {
    const GigaamMelFrontend fe = make(320, 320, 160, 2, std::vector<float>(320, 1.0f), std::vector<float>(2 * 161, 1.0f));
    struct Row {
        int samples;
        vocrit_status status;
        int frames;
    };
    for (const Row & r : {Row{319, VOCRIT_ERR_INVALID_ARG, 0}, Row{320, VOCRIT_OK, 1}, Row{479, VOCRIT_OK, 1},
                          Row{480, VOCRIT_OK, 2}, Row{1000, VOCRIT_OK, 5}}) {
        SCOPED_TRACE(r.samples);
        std::vector<float> x(static_cast<size_t>(r.samples), 0.1f);
        std::vector<float> out = {42.0f};
        int T = -1;
        EXPECT_EQ(fe.compute(x.data(), x.size(), out, T, 2), r.status);
        EXPECT_EQ(fe.n_frames_for(x.size()), r.frames);
        if (r.status == VOCRIT_OK) {
            EXPECT_EQ(T, r.frames);
            EXPECT_EQ(out.size(), static_cast<size_t>(2 * r.frames));
        } else {
            EXPECT_EQ(T, -1);  // nothing written
            EXPECT_EQ(out.size(), 1u);
        }
    }
    std::vector<float> out;
    int T = 0;
    EXPECT_EQ(fe.compute(nullptr, 480, out, T, 1), VOCRIT_ERR_INVALID_ARG);
}

TEST(GigaamFrontend, LogarithmClampsAtFixedBounds) {
    const GigaamMelFrontend fe = make(320, 320, 160, 3, std::vector<float>(320, 1.0f), std::vector<float>(3 * 161, 1.0f));
    std::vector<float> silence(800, 0.0f);
    std::vector<float> out;
    int T = 0;
    ASSERT_EQ(fe.compute(silence.data(), silence.size(), out, T, 3), VOCRIT_OK);
    ASSERT_EQ(T, 4);
    for (float v : out) EXPECT_FLOAT_EQ(v, std::log(1e-9f));
    // A loud input is clamped at 1e9 before the logarithm.
    std::vector<float> loud(320, 1000.0f);
    ASSERT_EQ(fe.compute(loud.data(), loud.size(), out, T, 1), VOCRIT_OK);
    for (float v : out) EXPECT_FLOAT_EQ(v, std::log(1e9f));
}

// With an identity filterbank (one "Mel" row per bin) the features are the log power
// spectrum; compared with a plain double-precision DFT of the windowed frame.
void check_against_dft(int n_fft, int win, int threads) {
    SCOPED_TRACE(n_fft);
    const int bins = n_fft / 2 + 1;
    std::vector<float> fb(static_cast<size_t>(bins) * bins, 0.0f);
    for (int k = 0; k < bins; ++k) fb[static_cast<size_t>(k) * bins + k] = 1.0f;
    std::vector<float> window(static_cast<size_t>(win));
    for (int i = 0; i < win; ++i) window[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(6.2831853f * i / win);
    const GigaamMelFrontend fe = make(n_fft, win, 97, bins, window, fb);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(win + 3 * 97));
    for (float & v : x) v = u(rng);
    std::vector<float> out;
    int T = 0;
    ASSERT_EQ(fe.compute(x.data(), x.size(), out, T, threads), VOCRIT_OK);
    ASSERT_EQ(T, 4);
    for (int f = 0; f < T; ++f) {
        for (int k = 0; k < bins; ++k) {
            double re = 0.0, im = 0.0;
            for (int j = 0; j < win; ++j) {
                const double s = static_cast<double>(x[static_cast<size_t>(f * 97 + j)]) * window[static_cast<size_t>(j)];
                const double theta = -2.0 * M_PI * static_cast<double>(j) * k / n_fft;
                re += s * std::cos(theta);
                im += s * std::sin(theta);
            }
            const double p = std::max(re * re + im * im, 1e-9);
            const double got = out[static_cast<size_t>(k) * T + f];
            // Relative error of the power, read through the logarithm.
            ASSERT_NEAR(got, std::log(p), p > 1e-3 ? 2e-3 : 5e-2) << "frame " << f << " bin " << k;
        }
    }
}

TEST(GigaamFrontend, FftMatchesAPlainDft) {
    check_against_dft(320, 320, 1);  // 2^6 · 5
    check_against_dft(400, 400, 2);  // 2^4 · 25
    check_against_dft(512, 400, 3);  // radix 2 only, window shorter than the frame
    check_against_dft(45, 45, 1);    // odd: one direct transform
    check_against_dft(1, 1, 1);
}

}  // namespace
}  // namespace vocrit::gigaam
