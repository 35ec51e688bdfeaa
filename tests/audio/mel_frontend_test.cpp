// The Mel front-end's tables: window placement, Slaney filterbank, sparse ranges, FFT tables,
// frame counts, and the configuration check.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "audio/mel_frontend.h"

namespace {

using vocrit::MelConfig;
using vocrit::MelFrontend;

// Builds MelFrontend objects from small changes to a default MelConfig and reads their public
// tables directly, without computing any features. Expected windows and filter edges are
// recomputed here in double precision from their formulas, while explicit tables are given and
// must come through unchanged. The tables depend on each other: the window's offset follows from
// n_fft, win_length and the padding, and each sparse range has to enclose the nonzero weights of
// its filterbank row. The last test covers the check that comes before all this, through
// check_mel_config and through the constructor.
TEST(MelFrontendTables, WindowIsCentredInTheFrame) {
    MelConfig c;  // n_fft 512, win 400, symmetric Hann
    MelFrontend fe(c);
    ASSERT_EQ(fe.window_table.size(), 512u);
    for (int i = 0; i < 512; ++i) {
        // 512 - 400 leaves 112 zeros, 56 on each side, so the window occupies indices 56 to 455.
        if (i < 56 || i > 455) {
            EXPECT_EQ(fe.window_table[i], 0.0) << i;
        }
    }
    // Symmetric Hann: ends at 0, centre pair equal, peak near 1.
    EXPECT_NEAR(fe.window_table[56], 0.0, 1e-15);
    EXPECT_NEAR(fe.window_table[455], 0.0, 1e-15);
    // Points equally far from both ends must agree: window samples 100 and 299.
    EXPECT_NEAR(fe.window_table[56 + 100], fe.window_table[455 - 100], 1e-15);
    EXPECT_GT(fe.window_table[255], 0.9999);
}

// Periodic windows divide the angle by N and symmetric ones by N - 1. The last row shows that
// names are case-sensitive: one that is not recognised, here because of its capital letter, gives
// the symmetric Hann window.
TEST(MelFrontendTables, WindowByName) {
    struct Case {
        const char * name;
        double (*value)(int i, int N);
    };
    const Case cases[] = {
        {"hamming_periodic", [](int i, int N) { return 0.54 - 0.46 * std::cos(2 * M_PI * i / N); }},
        {"hann_periodic", [](int i, int N) { return 0.5 - 0.5 * std::cos(2 * M_PI * i / N); }},
        {"hann_symmetric", [](int i, int N) { return 0.5 - 0.5 * std::cos(2 * M_PI * i / (N - 1)); }},
        {"hann", [](int i, int N) { return 0.5 - 0.5 * std::cos(2 * M_PI * i / (N - 1)); }},
        {"Hamming_periodic", [](int i, int N) { return 0.5 - 0.5 * std::cos(2 * M_PI * i / (N - 1)); }},
    };
    for (const auto & cs : cases) {
        SCOPED_TRACE(cs.name);
        MelConfig c;
        c.n_fft = 400;
        c.win_length = 300;
        c.window = cs.name;
        MelFrontend fe(c);
        for (int i = 0; i < 300; ++i) {
            // A window of 300 in a frame of 400 starts at (400 - 300) / 2 = 50 and ends at 349;
            // the neighbours 49 and 350 are checked to be zero.
            ASSERT_NEAR(fe.window_table[50 + i], cs.value(i, 300), 1e-12) << i;
        }
        EXPECT_EQ(fe.window_table[49], 0.0);
        EXPECT_EQ(fe.window_table[350], 0.0);
    }
}

// Given window values follow the padding mode. With "none" they start at index 0, so frame 0
// begins with the first sample; otherwise they are centred from index 56. The value 0.25 is exact
// in float and double, so equality can be tested.
TEST(MelFrontendTables, ExplicitWindowStartsAtZeroWithoutPadding) {
    MelConfig c;
    c.window_values.assign(400, 0.25f);
    c.pad_mode = "none";
    MelFrontend unpadded(c);
    EXPECT_EQ(unpadded.window_table[0], 0.25);
    EXPECT_EQ(unpadded.window_table[399], 0.25);
    EXPECT_EQ(unpadded.window_table[400], 0.0);
    c.pad_mode = "reflect";
    MelFrontend padded(c);
    EXPECT_EQ(padded.window_table[55], 0.0);
    EXPECT_EQ(padded.window_table[56], 0.25);
    EXPECT_EQ(padded.window_table[455], 0.25);
}

// With one sample the symmetric formula would divide by N - 1 = 0, so this length needs a value of
// its own, 1.
TEST(MelFrontendTables, OneSampleSymmetricWindowIsOne) {
    MelConfig c;
    c.n_fft = 1;
    c.win_length = 1;
    c.n_mels = 1;
    MelFrontend fe(c);
    EXPECT_EQ(fe.window_table[0], 1.0);
}

// Linear below 1000 Hz, with 200/3 Hz per mel, and logarithmic above. 1000 Hz is 15 mels, and 6400
// Hz is 15 + 27 = 42.
double hz_to_mel(double f) {
    const double step = 200.0 / 3.0;
    return f < 1000.0 ? f / step : 1000.0 / step + std::log(f / 1000.0) / (std::log(6.4) / 27.0);
}
// The inverse of hz_to_mel, with its knee at 15 mels: 42 mels give back 1000 * 6.4 = 6400 Hz.
double mel_to_hz(double m) {
    const double step = 200.0 / 3.0;
    const double knee = 1000.0 / step;
    return m < knee ? m * step : 1000.0 * std::exp((m - knee) * (std::log(6.4) / 27.0));
}

TEST(MelFrontendTables, SlaneyFilterbankStaysInsideItsTriangles) {
    MelConfig c;
    MelFrontend fe(c);
    ASSERT_EQ(fe.n_bins, 257);
    ASSERT_EQ(fe.filterbank.size(), 128u * 257u);
    ASSERT_EQ(fe.filter_first.size(), 128u);
    std::vector<double> e(130);
    for (int i = 0; i < 130; ++i) {
        // 128 triangles need 130 edges, evenly spaced in mels from 0 to 8000 Hz. Filter i rises
        // from e[i] to its centre e[i + 1] and falls to e[i + 2].
        e[i] = mel_to_hz(hz_to_mel(0.0) + (hz_to_mel(8000.0) - hz_to_mel(0.0)) * i / 129.0);
    }
    for (int i = 0; i < 128; ++i) {
        // A triangle of this height has an area of 1 over its width in Hz, so wide filters are
        // lower than narrow ones.
        const double peak = 2.0 / (e[i + 2] - e[i]);
        int first_nz = -1;
        for (int k = 0; k < 257; ++k) {
            const float w = fe.filterbank[(size_t) i * 257 + k];
            // Bins are 16000 / 512 = 31.25 Hz apart.
            const double f = k * 16000.0 / 512.0;
            EXPECT_LE(w, peak * (1 + 1e-6)) << i << "," << k;
            if (f <= e[i] || f >= e[i + 2]) {
                EXPECT_EQ(w, 0.0f) << i << "," << k;
            }
            if (w != 0.0f) {
                if (first_nz < 0) {
                    first_nz = k;
                }
                // filter_last is one past the last nonzero weight, so a loop over the range stops
                // before it.
                EXPECT_LT(k, fe.filter_last[i]);
            }
        }
        // Has to stop the test here, because an empty filter has filter_last 0 and the read at
        // filter_last - 1 below would leave its row.
        ASSERT_GE(first_nz, 0) << "filter " << i << " is empty";
        // The start is rounded down to a multiple of 4 and no further: a first weight at bin 6
        // gives 4, not 0.
        EXPECT_EQ(fe.filter_first[i] % 4, 0);
        EXPECT_LE(fe.filter_first[i], first_nz);
        EXPECT_GT(fe.filter_first[i] + 4, first_nz);
        EXPECT_NE(fe.filterbank[(size_t) i * 257 + fe.filter_last[i] - 1], 0.0f);
    }
    // A tone at a filter's centre frequency sits on that filter's peak.
    const int i = 40;
    const double centre_bin = e[i + 1] * 512.0 / 16000.0;
    const int k = (int) std::lround(centre_bin);
    const float w = fe.filterbank[(size_t) i * 257 + k];
    // The nearest bin can be up to half a bin, about 15.6 Hz, from the centre, so the weight is
    // compared with half the peak.
    EXPECT_GT(w, 0.5 * 2.0 / (e[i + 2] - e[i]));
}

TEST(MelFrontendTables, ExplicitFilterbankAndSparseRanges) {
    MelConfig c;
    c.n_mels = 3;
    c.n_fft = 16;  // 9 bins
    c.win_length = 16;
    c.mel_filterbank = {0, 0, 0, 0, 0, 0, 0, 0, 0,     // no weight: range 0..0
                        0, 0, 0, 0, 0, 0.5f, 0.5f, 0, 0,  // bins 5..6: from 4 (multiple of 4) to 7
                        0, 0, 1, 0, 0, 0, 0, 0, 0};    // bin 2: from 0 to 3
    MelFrontend fe(c);
    // Given weights are taken as they are, with no area scaling; 3 rows of 9 bins make the 27
    // values.
    EXPECT_EQ(fe.filterbank, c.mel_filterbank);
    EXPECT_EQ(fe.filter_first, (std::vector<int32_t>{0, 4, 0}));
    EXPECT_EQ(fe.filter_last, (std::vector<int32_t>{0, 7, 3}));
}

TEST(MelFrontendTables, TrigonometricTablesOnlyForNonPowerOfTwo) {
    MelConfig c;
    c.n_fft = 400;
    MelFrontend own(c);
    ASSERT_EQ(own.fft_cos.size(), 400u);
    ASSERT_EQ(own.fft_sin.size(), 400u);
    // Index 100 of 400 is a quarter turn, where the double cosine is about 6e-17 rather than 0. A
    // table computed in float would be off by far more than this comparison allows.
    EXPECT_FLOAT_EQ(own.fft_cos[100], (float) std::cos(2 * M_PI * 100 / 400));
    EXPECT_FLOAT_EQ(own.fft_sin[50], (float) std::sin(2 * M_PI * 50 / 400));
    c.n_fft = 512;
    MelFrontend platform(c);
    EXPECT_TRUE(platform.fft_cos.empty());
    EXPECT_TRUE(platform.fft_sin.empty());
}

// Checks the count before any normalisation drops a frame. One extra sample shows the rounding:
// 16001 with ceil gives 101, where 16000 gives 100. Input shorter than the window gives 0 without
// padding, and so does empty input with ceil.
TEST(MelFrontendTables, FrameCounts) {
    struct Case {
        const char * pad;
        bool ceil;
        size_t n;
        int frames;
    };
    const Case cases[] = {
        {"reflect", false, 16000, 101}, {"reflect", true, 16000, 100}, {"constant", false, 16001, 101},
        {"constant", true, 16001, 101}, {"none", false, 16000, 98},    {"none", false, 399, 0},
        {"none", false, 400, 1},        {"reflect", true, 0, 0},
    };
    for (const auto & cs : cases) {
        MelConfig c;
        c.pad_mode = cs.pad;
        c.frames_ceil = cs.ceil;
        MelFrontend fe(c);
        EXPECT_EQ(fe.n_frames_for(cs.n), cs.frames) << cs.pad << " ceil=" << cs.ceil << " n=" << cs.n;
    }
}

// Each row spoils one aspect of an otherwise valid default, so a refusal can be put down to that
// aspect. The check must return an error with a reason, and the constructor must throw for the
// same configuration.
TEST(MelConfigCheck, RefusesWhatTheArithmeticCannotTake) {
    struct Case {
        const char * what;
        void (*spoil)(MelConfig &);
    };
    const Case cases[] = {
        {"n_fft 0", [](MelConfig & c) { c.n_fft = 0; }},
        {"n_fft huge", [](MelConfig & c) { c.n_fft = 1 << 24; c.win_length = 400; }},
        {"win 0", [](MelConfig & c) { c.win_length = 0; }},
        {"win > n_fft", [](MelConfig & c) { c.win_length = 513; }},
        {"hop 0", [](MelConfig & c) { c.hop_length = 0; }},
        {"mels 0", [](MelConfig & c) { c.n_mels = 0; }},
        {"mels negative", [](MelConfig & c) { c.n_mels = -3; }},
        {"f_min = f_max", [](MelConfig & c) { c.f_min = 8000.0f; }},
        {"f_max NaN", [](MelConfig & c) { c.f_max = NAN; }},
        {"f_max inf", [](MelConfig & c) { c.f_max = INFINITY; }},
        {"filterbank short", [](MelConfig & c) { c.mel_filterbank.assign(128 * 257 - 1, 0.0f); }},
        {"window short", [](MelConfig & c) { c.window_values.assign(399, 1.0f); }},
    };
    for (const auto & cs : cases) {
        SCOPED_TRACE(cs.what);
        MelConfig c;
        cs.spoil(c);
        std::string why;
        EXPECT_EQ(vocrit::check_mel_config(c, &why), VOCRIT_ERR_GGUF_LOAD);
        EXPECT_FALSE(why.empty());
        EXPECT_THROW(MelFrontend fe(c), std::invalid_argument);
    }
    MelConfig good;
    // The tables have the sizes that the defaults call for, 128 rows of 257 bins and 400 window
    // samples. All-zero weights are accepted.
    good.mel_filterbank.assign(128 * 257, 0.0f);
    good.window_values.assign(400, 1.0f);
    // The reason argument may be left out.
    EXPECT_EQ(vocrit::check_mel_config(good), VOCRIT_OK);
}

}  // namespace
