// Kaldi filterbank front-end: framing, floor, LFR stacking, CMVN, int16 scaling and the
// parameter check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "audio/kaldi_fbank.h"
#include "support/random_floats.h"

namespace {

using vocrit::KaldiFbankFrontend;
using vocrit::KaldiFbankParams;
using vocrit::testing::random_floats;

// Baseline for the tests here: with lfr_m and lfr_n at 1 a row is one frame, and out_dim equal to
// n_mels leaves no padding columns. A test that raises lfr_m has to raise out_dim to at least
// lfr_m x n_mels as well, or the constructor throws.
KaldiFbankParams plain(int n_mels = 80) {
    KaldiFbankParams p;
    p.n_mels = n_mels;
    p.lfr_m = 1;
    p.lfr_n = 1;
    p.out_dim = n_mels;
    return p;
}

TEST(KaldiFbank, Tables) {
    KaldiFbankFrontend fe(plain());
    EXPECT_EQ(fe.fft_size, 512);
    // One row of weights per mel filter, each over the 512 / 2 + 1 = 257 bins of a real-input FFT.
    EXPECT_EQ(fe.filterbank.size(), 80u * 257u);
    ASSERT_EQ(fe.window.size(), 400u);
    // Both ends of a symmetric Hamming window equal 0.54 - 0.46 = 0.08.
    EXPECT_NEAR(fe.window[0], 0.08f, 1e-6);
    EXPECT_NEAR(fe.window[399], 0.08f, 1e-6);
    for (float w : fe.filterbank) {
        EXPECT_GE(w, 0.0f);
        EXPECT_LE(w, 1.0f);
    }
    // A one-sample frame is the degenerate case: the window formula divides by frame_length - 1,
    // which is 0 here, so the expected window is a plain 1.
    KaldiFbankParams one = plain();
    one.frame_length = 1;
    KaldiFbankFrontend tiny(one);
    EXPECT_EQ(tiny.fft_size, 1);
    EXPECT_EQ(tiny.window, std::vector<float>{1.0f});
}

TEST(KaldiFbank, FrameAndRowCounts) {
    struct Case {
        size_t n;
        int lfr_m, lfr_n, shift;
        int rows;
    };
    // Only whole frames count: 16000 samples give 1 + (16000 - 400) / 160 = 98 frames, and 559
    // give one where 560 give two. Stacking with lfr_n = 6 rounds up, so 98 frames become 17 rows.
    // A shift of 0 yields a single frame, and lfr_n = 0 yields no rows.
    const Case cases[] = {
        {16000, 7, 6, 160, 17}, {16000, 1, 1, 160, 98}, {399, 7, 6, 160, 0}, {400, 7, 6, 160, 1},
        {559, 1, 1, 160, 1},    {560, 1, 1, 160, 2},    {16000, 1, 1, 0, 1}, {16000, 7, 0, 160, 0},
    };
    const auto x = random_floats(16000, 1, 0.3f);
    for (const auto & cs : cases) {
        KaldiFbankParams p = plain();
        p.lfr_m = cs.lfr_m;
        p.lfr_n = cs.lfr_n;
        p.frame_shift = cs.shift;
        p.out_dim = cs.lfr_m * 80;
        KaldiFbankFrontend fe(p);
        // Starts with stale values, so the size check below also proves that compute replaces the
        // contents instead of appending, even when there are no rows.
        std::vector<float> out{1.0f, 2.0f};
        const int rows = fe.compute(x.data(), cs.n, out);
        EXPECT_EQ(rows, cs.rows) << "n=" << cs.n << " lfr " << cs.lfr_m << "/" << cs.lfr_n;
        EXPECT_EQ(fe.n_frames_for(cs.n), cs.rows) << "n=" << cs.n << " lfr " << cs.lfr_m << "/" << cs.lfr_n;
        EXPECT_EQ(out.size(), (size_t) cs.rows * p.out_dim);
    }
    // A null input counts as no audio whatever length is passed, and the output is still cleared.
    KaldiFbankFrontend fe(plain());
    std::vector<float> out{1.0f};
    EXPECT_EQ(fe.compute(nullptr, 16000, out), 0);
    EXPECT_TRUE(out.empty());
}

TEST(KaldiFbank, LfrRowsStackNeighbouringFrames) {
    const auto x = random_floats(16000, 2, 0.3f);
    KaldiFbankFrontend single(plain());
    std::vector<float> F;
    ASSERT_EQ(single.compute(x.data(), x.size(), F), 98);

    KaldiFbankParams p = plain();
    p.lfr_m = 7;
    p.lfr_n = 6;
    p.out_dim = 7 * 80 + 3;  // wider than the stack: the tail stays 0
    KaldiFbankFrontend stacked(p);
    std::vector<float> out;
    ASSERT_EQ(stacked.compute(x.data(), x.size(), out), 17);
    // Finds which unstacked frame fills slot k of a row by exact comparison, or returns -1. This
    // works because both front-ends run the same arithmetic on the same samples and the random
    // input keeps frames distinct.
    auto frame_of = [&](int row, int k) {
        const float * cell = out.data() + (size_t) row * p.out_dim + (size_t) k * 80;
        for (int s = 0; s < 98; ++s) {
            if (std::equal(cell, cell + 80, F.data() + (size_t) s * 80)) {
                return s;
            }
        }
        return -1;
    };
    EXPECT_EQ((std::vector<int>{frame_of(0, 0), frame_of(0, 1), frame_of(0, 2), frame_of(0, 3), frame_of(0, 4),
                                frame_of(0, 5), frame_of(0, 6)}),
              (std::vector<int>{0, 0, 0, 0, 1, 2, 3}));
    // The last row is centred on frame 16 x 6 = 96 and would reach frame 99, so the slots past the
    // end repeat frame 97.
    EXPECT_EQ((std::vector<int>{frame_of(16, 0), frame_of(16, 1), frame_of(16, 2), frame_of(16, 3),
                                frame_of(16, 4), frame_of(16, 5), frame_of(16, 6)}),
              (std::vector<int>{93, 94, 95, 96, 97, 97, 97}));
    for (int row = 0; row < 17; ++row) {
        for (int k = 0; k < 7; ++k) {
            // The window starts (7 - 1) / 2 = 3 frames before the row's own frame, and clamping
            // repeats the first or last frame at the edges.
            EXPECT_EQ(frame_of(row, k), std::clamp(row * 6 - 3 + k, 0, 97)) << row << "," << k;
        }
        for (int j = 560; j < p.out_dim; ++j) {
            EXPECT_EQ(out[(size_t) row * p.out_dim + j], 0.0f);
        }
    }
}

TEST(KaldiFbank, SilenceSitsOnTheFloor) {
    const std::vector<float> zeros(1000, 0.0f);
    KaldiFbankFrontend fe(plain());
    std::vector<float> out;
    ASSERT_EQ(fe.compute(zeros.data(), zeros.size(), out), 4);
    for (float v : out) {
        // Zero energy has no finite logarithm, so the energy is raised to 2^-23 first.
        EXPECT_FLOAT_EQ(v, std::log(std::pow(2.0f, -23.0f)));
    }
    EXPECT_NEAR(out[0], -15.942385f, 1e-5);
}

// One frame through the whole chain against a naive double DFT of the prepared frame.
TEST(KaldiFbank, OneFrameAgainstNaiveDft) {
    const auto x = random_floats(400, 6, 0.3f);
    KaldiFbankFrontend fe(plain(40));
    std::vector<float> out;
    ASSERT_EQ(fe.compute(x.data(), x.size(), out), 1);
    double mean = 0.0;
    for (float v : x) {
        mean += v;
    }
    mean /= 400.0;
    std::vector<double> f(400);
    for (int i = 0; i < 400; ++i) {
        f[i] = x[i] - mean;
    }
    // Pre-emphasis runs from the back so that f[i - 1] is still the original sample when it is
    // subtracted; a forward loop would feed already filtered values into the next step.
    for (int i = 399; i >= 1; --i) {
        f[i] -= 0.97 * f[i - 1];
    }
    // The first sample has no predecessor and stands in for its own. It is scaled after the loop
    // because f[1] needs its unscaled value.
    f[0] *= 1.0 - 0.97;
    for (int i = 0; i < 400; ++i) {
        f[i] *= 0.54 - 0.46 * std::cos(2.0 * M_PI * i / 399.0);
    }
    for (int j = 0; j < 40; ++j) {
        double e = 0.0;
        for (int k = 0; k <= 256; ++k) {
            double re = 0.0, im = 0.0;
            for (int i = 0; i < 400; ++i) {
                // Reducing i * k modulo 512 keeps the angle within one turn without changing the
                // result. Summing over 400 samples of a 512-point transform amounts to padding the
                // frame with 112 zeros.
                const double a = -2.0 * M_PI * (double) ((i * k) % 512) / 512.0;
                re += f[i] * std::cos(a);
                im += f[i] * std::sin(a);
            }
            // The weights come from the front-end itself, so this test checks the steps around the
            // filterbank, not the filter shapes.
            e += (double) fe.filterbank[(size_t) j * 257 + k] * (re * re + im * im);
        }
        EXPECT_NEAR(out[j], std::log(std::max(e, 1.1920929e-07)), 1e-4) << "filter " << j;
    }
}

TEST(KaldiFbank, SineLightsItsFilter) {
    std::vector<float> x(4000);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = 0.5f * (float) std::sin(2.0 * M_PI * 1000.0 * (double) i / 16000.0);
    }
    KaldiFbankFrontend fe(plain(40));
    std::vector<float> out;
    const int rows = fe.compute(x.data(), x.size(), out);
    ASSERT_GT(rows, 0);
    // The filter whose centre lies nearest 1000 Hz carries the most energy.
    const double mel_lo = 1127.0 * std::log(1.0 + 20.0 / 700.0);
    const double mel_hi = 1127.0 * std::log(1.0 + 8000.0 / 700.0);
    int nearest = 0;
    double best = 1e30;
    for (int j = 0; j < 40; ++j) {
        // The 40 centres are evenly spaced in mel between 20 Hz and 8000 Hz. Counting both outer
        // edges there are 42 points and so 41 gaps, with filter j centred on point j + 1.
        const double centre = 700.0 * (std::exp((mel_lo + (j + 1) * (mel_hi - mel_lo) / 41.0) / 1127.0) - 1.0);
        if (std::fabs(centre - 1000.0) < best) {
            best = std::fabs(centre - 1000.0);
            nearest = j;
        }
    }
    // A row from the middle of the signal; the sine is steady, so one row is enough.
    const float * row = out.data() + 40 * (size_t) (rows / 2);
    EXPECT_EQ(std::max_element(row, row + 40) - row, nearest);
}

TEST(KaldiFbank, Int16ScalingAddsTwiceLn32768) {
    const auto x = random_floats(4000, 3, 0.3f);
    std::vector<float> big(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        big[i] = x[i] * 32768.0f;
    }
    KaldiFbankParams p = plain();
    // Built before p changes: the comparison relies on this front-end keeping the settings it was
    // constructed with.
    KaldiFbankFrontend unscaled(p);
    p.scale_int16 = true;
    KaldiFbankFrontend scaled(p);
    std::vector<float> a, b, c;
    scaled.compute(x.data(), x.size(), a);
    unscaled.compute(big.data(), big.size(), b);
    unscaled.compute(x.data(), x.size(), c);
    ASSERT_EQ(a.size(), b.size());
    // Energy is quadratic in amplitude, so the gain is squared and its logarithm doubled, about
    // 20.79. The shift is constant only while the unscaled energies stay above the floor.
    const float offset = 2.0f * std::log(32768.0f);
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_NEAR(a[i], b[i], 1e-4);
        ASSERT_NEAR(a[i] - c[i], offset, 1e-3);
    }
}

TEST(KaldiFbank, CmvnShiftsThenScalesEveryColumn) {
    const auto x = random_floats(4000, 4, 0.3f);
    KaldiFbankParams p = plain(20);
    p.lfr_m = 3;
    p.lfr_n = 2;
    // Four columns more than the 3 x 20 stacked values, so normalisation is also checked on the
    // padding.
    p.out_dim = 64;
    KaldiFbankFrontend raw(p);
    p.apply_cmvn = true;
    for (int j = 0; j < 64; ++j) {
        p.cmvn_shift.push_back(0.5f * j);
        p.cmvn_scale.push_back(1.0f + 0.01f * j);
    }
    KaldiFbankFrontend norm(p);
    std::vector<float> a, b;
    const int rows = raw.compute(x.data(), x.size(), a);
    ASSERT_EQ(norm.compute(x.data(), x.size(), b), rows);
    for (int r = 0; r < rows; ++r) {
        for (int j = 0; j < 64; ++j) {
            const size_t i = (size_t) r * 64 + j;
            // The shift is added before scaling, and padding is not exempt: column 60 holds 0 and
            // becomes (0 + 30) x 1.6 = 48.
            ASSERT_FLOAT_EQ(b[i], (a[i] + 0.5f * j) * (1.0f + 0.01f * j));
        }
    }
}

TEST(KaldiFbank, RefusesParametersThatWouldOverrunTheBuffers) {
    struct Case {
        const char * what;
        void (*spoil)(KaldiFbankParams &);
    };
    // Each entry breaks one rule of an otherwise valid set. Sizes miss by one where possible, such
    // as 559 columns for a stack of 560 or 79 shifts for 80 columns. For frame_shift and lfr_n
    // only negative values are refused, since 0 is accepted in the row count test.
    const Case cases[] = {
        {"out_dim below lfr_m x n_mels", [](KaldiFbankParams & p) { p.lfr_m = 7; p.out_dim = 7 * 80 - 1; }},
        {"CMVN shift short", [](KaldiFbankParams & p) {
             p.apply_cmvn = true;
             p.cmvn_shift.assign(79, 0.0f);
             p.cmvn_scale.assign(80, 1.0f);
         }},
        {"CMVN scale missing", [](KaldiFbankParams & p) {
             p.apply_cmvn = true;
             p.cmvn_shift.assign(80, 0.0f);
         }},
        {"n_mels 0", [](KaldiFbankParams & p) { p.n_mels = 0; }},
        {"frame_length 0", [](KaldiFbankParams & p) { p.frame_length = 0; }},
        {"frame_shift negative", [](KaldiFbankParams & p) { p.frame_shift = -1; }},
        {"lfr_n negative", [](KaldiFbankParams & p) { p.lfr_n = -2; }},
        {"sample_rate 0", [](KaldiFbankParams & p) { p.sample_rate = 0; }},
    };
    for (const auto & cs : cases) {
        SCOPED_TRACE(cs.what);
        KaldiFbankParams p = plain();
        cs.spoil(p);
        std::string why;
        EXPECT_EQ(vocrit::check_kaldi_fbank_params(p, &why), VOCRIT_ERR_GGUF_LOAD);
        EXPECT_FALSE(why.empty());
        // The constructor has to refuse the same sets as the check, so a caller that skips the
        // check still gets no front-end.
        EXPECT_THROW(KaldiFbankFrontend fe(p), std::invalid_argument);
    }
    // CMVN tables are not needed while CMVN is off.
    KaldiFbankParams p = plain();
    // The reason pointer is optional and left out here.
    EXPECT_EQ(vocrit::check_kaldi_fbank_params(p), VOCRIT_OK);
}

}  // namespace
