// Mel feature computation: spectra against a naive DFT on both FFT paths, frame counts,
// failures, each normalisation's defining property, the frame limit and thread independence,
// and a caller's stop asked while a long input's features are made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <thread>
#include <vector>

#include "audio/mel_frontend.h"
#include "core/exec/call_stop.h"
#include "support/log_capture.h"
#include "support/random_floats.h"

namespace {

using vocrit::MelConfig;
using vocrit::MelFrontend;
using vocrit::testing::random_floats;

// Feeds synthetic signals to MelFrontend::compute and compares the features with values worked out
// here in double precision, or with a property that the chosen normalisation must have. Features
// are stored one Mel row after another, so frame t of row m is at m * frames + t. The spectrum
// tests lay the signal out with padded_signal, transform it with reference_power, and use kGuard
// to undo or repeat the log. Features carries status, values and counts, and its starting values
// serve as markers for outputs that a refused or stopped call must leave alone. Looping over n_fft
// 512 and 400 takes a test through both FFT paths.
constexpr double kGuard = 5.9604644775390625e-08;  // 2^-24, added before the natural log

// With cycles_per_sample = bin / n_fft the tone falls exactly on that bin: 20.0 / 512 makes 20
// whole turns in 512 samples. The phase is computed afresh from i in double, so no error builds up
// along the signal.
std::vector<float> sine(size_t n, double cycles_per_sample, float amp = 0.5f) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) {
        x[i] = amp * (float) std::sin(2.0 * M_PI * cycles_per_sample * (double) i);
    }
    return x;
}

// The padded signal frame t reads from, as the two paths lay it out (no pre-emphasis).
std::vector<double> padded_signal(const MelFrontend & fe, const std::vector<float> & x, size_t frames) {
    const MelConfig & c = fe.config;
    const size_t F = c.n_fft, H = F / 2, n = x.size();
    // A power of two has a single bit set, so n & (n - 1) is 0 for 512 and not for 400. This
    // decides which path's layout is rebuilt.
    const bool platform = (c.n_fft & (c.n_fft - 1)) == 0;
    const bool none = c.pad_mode == "none", constant = c.pad_mode == "constant";
    // With "none" the two layouts differ: the power-of-two path starts the signal at index 0,
    // while the other still has H zeros in front of it. For n_fft 400, sample 0 is then at index
    // 200.
    const size_t base = (platform && none) ? 0 : H;
    // The second size covers the last frame's read, which ends at (frames - 1) * hop + F. What the
    // signal does not fill stays zero, which is already the whole of "constant" padding.
    std::vector<double> p(std::max(n + 2 * H + F, frames * c.hop_length + F), 0.0);
    for (size_t i = 0; i < n; ++i) {
        p[base + i] = x[i];
    }
    // Mirrors the signal around its end samples without repeating them: p[H - 1] is x[1] and p[H +
    // n] is x[n - 2]. The farthest read on either side is H samples from the end, so x needs at
    // least H + 1 samples.
    if (!none && !constant) {
        for (size_t k = 0; k < H; ++k) {
            p[k] = x[H - k];
            p[H + n + k] = x[n - 2 - k];
        }
    }
    return p;
}

// Power spectrum of frame t by a naive double-precision DFT of the windowed frame.
std::vector<double> reference_power(const MelFrontend & fe, const std::vector<double> & padded, size_t t) {
    const size_t F = fe.config.n_fft, S = fe.config.hop_length;
    std::vector<double> P((size_t) fe.n_bins);
    for (size_t k = 0; k < P.size(); ++k) {
        std::complex<double> acc = 0.0;
        for (size_t i = 0; i < F; ++i) {
            // The product i * k is reduced modulo F before the division, which keeps the angle
            // within one turn and the cosine and sine accurate for high bins.
            const double a = -2.0 * M_PI * (double) ((i * k) % F) / (double) F;
            acc += padded[t * S + i] * fe.window_table[i] * std::complex<double>(std::cos(a), std::sin(a));
        }
        // std::norm is the squared magnitude, not its root, and nothing is divided by F, so this
        // is the unscaled power.
        P[k] = std::norm(acc);
    }
    return P;
}

// The counts start at -1, which no successful run returns, so a call that left them alone can be
// told from one that wrote 0.
struct Features {
    vocrit_status status;
    std::vector<float> v;
    int mels = -1;
    int frames = -1;
};

// Starts from an empty vector. Tests that must see whether a failed call touched its output call
// compute themselves with a marker in v instead. A max_frames of 0 sets no limit.
Features run(const MelFrontend & fe, const std::vector<float> & x, int threads = 1, int max_frames = 0) {
    Features f;
    f.status = fe.compute(x.data(), x.size(), f.v, f.mels, f.frames, threads, max_frames);
    return f;
}

// Makes the Mel step a pass-through: a square filterbank with ones on the diagonal gives row k the
// power of bin k alone. With pre-emphasis and normalisation off, each checked feature is just
// log(power + guard). n_fft 400 gives B = 201 rows, n_fft 512 gives 257.
MelConfig identity_config(int n_fft, int win, const char * pad) {
    MelConfig c;
    c.n_fft = n_fft;
    c.win_length = win;
    c.pad_mode = pad;
    c.pre_emphasis = 0.0f;
    c.normalize = "none";
    const int B = n_fft / 2 + 1;
    c.n_mels = B;
    c.mel_filterbank.assign((size_t) B * B, 0.0f);
    for (int k = 0; k < B; ++k) {
        // Row k starts at k * B, so its diagonal entry is k places further on; the cast keeps the
        // product in size_t.
        c.mel_filterbank[(size_t) k * B + k] = 1.0f;
    }
    return c;
}

// Each bin of every unpadded-region frame equals |X_k|² of the unscaled DFT: n_fft 512 runs the
// platform FFT (packed, factor 2), n_fft 400 the own mixed-radix FFT.
TEST(MelCompute, PowerOfEachBinIsTheDftPower) {
    std::vector<float> impulse(4000, 0.0f);
    // The two impulses are 1266 samples apart, more than the longest frame, so a frame holds at
    // most one of them. A single impulse has the same power in every bin, which shows up a bin
    // that is scaled differently from the rest.
    impulse[1234] = 1.0f;
    impulse[2500] = -0.5f;
    struct Signal {
        const char * name;
        std::vector<float> x;
    };
    for (int n_fft : {512, 400}) {
        const Signal signals[] = {
            {"sine at bin 20", sine(4000, 20.0 / n_fft)},
            {"sine at bin 71", sine(4000, 71.0 / n_fft, 0.1f)},
            {"impulse", impulse},
            {"noise", random_floats(4000, 42, 0.5f)},
        };
        for (const char * pad : {"reflect", "constant", "none"}) {
            // The window stays 400 samples long for both sizes, so n_fft 512 also tests a window
            // surrounded by zeros within its frame.
            MelFrontend fe(identity_config(n_fft, 400, pad));
            for (const auto & sig : signals) {
                SCOPED_TRACE(std::to_string(n_fft) + " " + pad + " " + sig.name);
                const Features f = run(fe, sig.x);
                ASSERT_EQ(f.status, VOCRIT_OK);
                ASSERT_EQ(f.mels, fe.n_bins);
                const size_t T = (size_t) f.frames;
                // With padding, 4000 samples give 26 frames, of which the first 25 are compared.
                // The last one is left out because mode "none" of the normalisation sets it to
                // zero rather than to a log power. Without padding every frame lies within the
                // signal, so T is the bound.
                const size_t checked = std::string(pad) == "none" ? T : sig.x.size() / 160;
                const auto padded = padded_signal(fe, sig.x, T);
                // Every third frame is enough for the comparison and keeps the cost of the
                // quadratic DFT down.
                for (size_t t = 0; t < checked; t += 3) {
                    const auto P = reference_power(fe, padded, t);
                    const double peak = *std::max_element(P.begin(), P.end());
                    for (int k = 0; k < fe.n_bins; ++k) {
                        // Undoes the natural log and takes the guard off again, so the comparison
                        // is made on power itself.
                        const double got = std::exp((double) f.v[(size_t) k * T + t]) - kGuard;
                        // The allowance has three parts: one grows with the frame's peak, since
                        // single-precision rounding from a strong bin spills into weak ones; one
                        // is relative to the bin's own power; the last covers bins near zero.
                        ASSERT_NEAR(got, P[k], 2e-6 * peak + 1e-4 * P[k] + 1e-6) << "frame " << t << " bin " << k;
                    }
                }
            }
        }
    }
}

// The Mel projection (matrix product on one path, sparse sums on the other) against a dense
// double-precision projection of the reference spectrum.
TEST(MelCompute, ProjectionMatchesDenseReference) {
    const auto x = random_floats(6000, 5, 0.5f);
    for (int n_fft : {512, 400}) {
        SCOPED_TRACE(n_fft);
        MelConfig c;
        c.n_fft = n_fft;
        c.pre_emphasis = 0.0f;
        c.normalize = "none";
        c.n_mels = 80;
        MelFrontend fe(c);
        const Features f = run(fe, x);
        ASSERT_EQ(f.status, VOCRIT_OK);
        const size_t T = (size_t) f.frames;
        const auto padded = padded_signal(fe, x, T);
        // 6000 / 160 is 37, so frames 0 to 35 are visited in steps of five and the tail frame
        // beyond the bound is not compared.
        for (size_t t = 0; t < x.size() / 160; t += 5) {
            const auto P = reference_power(fe, padded, t);
            for (int m = 0; m < 80; ++m) {
                double e = 0.0;
                for (int k = 0; k < fe.n_bins; ++k) {
                    // Sums over all bins, including those outside the filter's sparse range, so a
                    // range that cut off a nonzero weight would show as missing energy.
                    e += (double) fe.filterbank[(size_t) m * fe.n_bins + k] * P[k];
                }
                // The comparison is between logs, so 2e-4 amounts to a relative error of about
                // 0.02 percent in the energy, whether the filter is loud or quiet.
                ASSERT_NEAR(f.v[(size_t) m * T + t], std::log(e + kGuard), 2e-4) << "frame " << t << " mel " << m;
            }
        }
    }
}

// Filters the signal by hand and runs it with pre-emphasis off, then expects the same features as
// from the raw signal with the default setting. The default therefore has to act as a factor of
// 0.97, and sample 0, which has no predecessor, has to pass unchanged.
TEST(MelCompute, PreEmphasisKeepsTheFirstSample) {
    const auto x = random_floats(3000, 9, 0.5f);
    std::vector<float> y(x.size());
    y[0] = x[0];
    for (size_t i = 1; i < x.size(); ++i) {
        y[i] = x[i] - 0.97f * x[i - 1];
    }
    for (int n_fft : {512, 400}) {
        MelConfig c;
        c.n_fft = n_fft;
        c.normalize = "none";
        MelFrontend with(c);
        // The front-end above was built with the default factor; this is the single setting in
        // which the second one differs.
        c.pre_emphasis = 0.0f;
        MelFrontend without(c);
        const Features a = run(with, x);
        const Features b = run(without, y);
        ASSERT_EQ(a.v.size(), b.v.size());
        for (size_t i = 0; i < a.v.size(); ++i) {
            ASSERT_NEAR(a.v[i], b.v[i], 1e-3) << n_fft << " at " << i;
        }
    }
}

// Each row gives a configuration, an input length and the expected outcome. Padded input yields 1
// + n / hop frames, so 16000 / 160 gives 101, or 100 when frames_ceil rounds the quotient up
// instead. Without padding it is 1 + (n - win) / hop, so 15600 / 160 gives 98. "per_utterance" and
// "global" then drop the last frame.
TEST(MelCompute, FrameCountsAndFailures) {
    struct Case {
        const char * what;
        const char * pad;
        const char * norm;
        bool ceil;
        int n_fft;
        int hop;
        size_t n;
        int max_frames;
        vocrit_status status;
        int frames;
    };
    // Some neighbouring rows sit on either side of a limit. Reflect at n_fft 512 refuses 256
    // samples and takes 257. "per_utterance" accepts a limit of 101, the count before its last
    // frame is dropped, and refuses 102. A single frame is refused with padding but accepted
    // without it.
    const Case cases[] = {
        {"reflect", "reflect", "per_feature", false, 512, 160, 16000, 0, VOCRIT_OK, 101},
        {"reflect ceil", "reflect", "per_feature", true, 512, 160, 16000, 0, VOCRIT_OK, 100},
        {"per_utterance drops the last", "reflect", "per_utterance", false, 512, 160, 16000, 0, VOCRIT_OK, 100},
        {"global drops the last", "reflect", "global", false, 400, 160, 16000, 0, VOCRIT_OK, 100},
        {"none", "none", "per_feature", false, 512, 160, 16000, 0, VOCRIT_OK, 98},
        {"none, exactly one window", "none", "per_feature", false, 400, 160, 400, 0, VOCRIT_OK, 1},
        {"none, too short", "none", "per_feature", false, 512, 160, 399, 0, VOCRIT_ERR_INVALID_ARG, 0},
        {"padded, one frame only", "constant", "per_feature", false, 512, 160, 159, 0, VOCRIT_ERR_INVALID_ARG, 0},
        {"padded, hop beyond input", "constant", "per_feature", true, 512, 400, 300, 0, VOCRIT_ERR_INVALID_ARG, 0},
        {"reflect needs n > n_fft/2", "reflect", "per_feature", false, 512, 160, 256, 0, VOCRIT_ERR_INVALID_ARG, 0},
        {"reflect, n = n_fft/2 + 1", "reflect", "per_feature", false, 512, 160, 257, 0, VOCRIT_OK, 2},
        {"per_utterance of two frames", "constant", "per_utterance", false, 512, 160, 160, 0, VOCRIT_OK, 1},
        {"per_utterance limit = T", "reflect", "per_utterance", false, 512, 160, 16000, 101, VOCRIT_OK, 101},
        {"per_utterance limit > T", "reflect", "per_utterance", false, 512, 160, 16000, 102, VOCRIT_ERR_INVALID_ARG, 0},
        {"per_feature limit", "reflect", "per_feature", false, 512, 160, 16000, 100, VOCRIT_OK, 100},
        {"per_feature limit > T", "reflect", "per_feature", false, 400, 160, 16000, 102, VOCRIT_ERR_INVALID_ARG, 0},
        {"none mode, limit", "constant", "none", false, 400, 160, 16000, 7, VOCRIT_OK, 7},
        {"odd own FFT size", "constant", "per_feature", false, 401, 160, 16000, 0, VOCRIT_OK, 101},
        {"one-point FFT", "constant", "per_feature", false, 1, 160, 16000, 0, VOCRIT_OK, 101},
    };
    for (const auto & cs : cases) {
        SCOPED_TRACE(cs.what);
        MelConfig c;
        c.pad_mode = cs.pad;
        c.normalize = cs.norm;
        c.frames_ceil = cs.ceil;
        c.n_fft = cs.n_fft;
        // The window may not be longer than the FFT, so the one-point case gets a one-sample
        // window.
        c.win_length = std::min(400, cs.n_fft);
        c.hop_length = cs.hop;
        // A one-point FFT has one bin, 1 / 2 + 1 in integers, so that case asks for one Mel row;
        // the others ask for 40.
        c.n_mels = cs.n_fft < 64 ? 1 : 40;
        MelFrontend fe(c);
        const auto x = random_floats(cs.n, 1, 0.5f);
        Features f;
        // A marker value: after a refusal the vector must still hold exactly this, and the counts
        // must still be -1.
        f.v = {123.0f};
        f.status = fe.compute(x.data(), x.size(), f.v, f.mels, f.frames, 2, cs.max_frames);
        ASSERT_EQ(f.status, cs.status);
        // What a run refused for its length is told without computing: the same count, or 0.
        if (cs.max_frames == 0) EXPECT_EQ(fe.frames_out_for(cs.n), cs.status == VOCRIT_OK ? cs.frames : 0);
        if (cs.status == VOCRIT_OK) {
            EXPECT_EQ(f.frames, cs.frames);
            EXPECT_EQ(f.mels, c.n_mels);
            ASSERT_EQ(f.v.size(), (size_t) c.n_mels * cs.frames);
            // A finite result matters most in the rows with one or two frames or a single bin,
            // where a deviation or a log could easily turn into NaN or infinity.
            for (float v : f.v) {
                ASSERT_TRUE(std::isfinite(v));
            }
        } else {
            EXPECT_EQ(f.v, std::vector<float>{123.0f});
            EXPECT_EQ(f.mels, -1);
            EXPECT_EQ(f.frames, -1);
        }
    }
    MelFrontend fe{MelConfig()};
    std::vector<float> out{1.0f};
    int mels = -1, frames = -1;
    // A null signal with a nonzero length has to be refused before it is read, again leaving the
    // output as it was.
    EXPECT_EQ(fe.compute(nullptr, 16000, out, mels, frames, 1, 0), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(out, std::vector<float>{1.0f});
}

// The limit shortens the rows but must not alter the normalised values of the frames it keeps, so
// the comparison is exact.
TEST(MelCompute, FrameLimitKeepsTheLeadingFrames) {
    const auto x = random_floats(16000, 3, 0.5f);
    MelConfig c;
    c.n_fft = 400;
    MelFrontend fe(c);
    const Features all = run(fe, x);
    const Features cut = run(fe, x, 1, 100);
    ASSERT_EQ(all.frames, 101);
    ASSERT_EQ(cut.frames, 100);
    for (int m = 0; m < c.n_mels; ++m) {
        for (int t = 0; t < 100; ++t) {
            // The row length differs between the two results: row 1 starts at index 100 in the cut
            // one and at 101 in the full one.
            ASSERT_EQ(cut.v[(size_t) m * 100 + t], all.v[(size_t) m * 101 + t]);
        }
    }
}

// Of the 101 frames, the mean and deviation are taken over the first 100, and the last is set to
// exactly 0. Including that last frame in the sums would break both checks below.
TEST(MelCompute, ConstantPaddingPerFeatureZeroesTheLastFrame) {
    const auto x = random_floats(16000, 4, 0.5f);
    for (int n_fft : {512, 400}) {
        MelConfig c;
        c.n_fft = n_fft;
        c.pad_mode = "constant";
        MelFrontend fe(c);
        const Features f = run(fe, x, 2);
        ASSERT_EQ(f.status, VOCRIT_OK);
        const int T = f.frames;
        for (int m = 0; m < f.mels; ++m) {
            const float * row = f.v.data() + (size_t) m * T;
            EXPECT_EQ(row[T - 1], 0.0f);
            double sum = 0.0, sq = 0.0;
            for (int t = 0; t < T - 1; ++t) {
                sum += row[t];
                sq += (double) row[t] * row[t];
            }
            EXPECT_NEAR(sum / (T - 1), 0.0, 1e-4);
            // The mean is already near 0, so the sum of squares over T - 2 is the sample variance
            // of T - 1 values: 100 frames, divided by 99.
            EXPECT_NEAR(std::sqrt(sq / (T - 2)), 1.0, 1e-3);
        }
    }
}

// 400 samples make exactly one unpadded window. A sample deviation over one frame would divide by
// zero; subtracting the mean leaves 0, and that is the value expected in every row.
TEST(MelCompute, PerFeatureWithOneFrameIsFinite) {
    MelConfig c;
    c.pad_mode = "none";
    MelFrontend fe(c);
    const Features f = run(fe, random_floats(400, 8, 0.5f));
    ASSERT_EQ(f.status, VOCRIT_OK);
    ASSERT_EQ(f.frames, 1);
    for (float v : f.v) {
        EXPECT_EQ(v, 0.0f);
    }
}

// Frame 100 is centred on sample 16000, one past the last. It must be a plain 0, not the log of
// the guard, which is about -16.6. Frame 99, centred on 15840, must still hold a real log value.
TEST(MelCompute, NoneModeZeroesFramesPastTheSignal) {
    const auto x = random_floats(16000, 6, 0.5f);
    for (int n_fft : {512, 400}) {
        MelConfig c;
        c.n_fft = n_fft;
        c.normalize = "none";
        MelFrontend fe(c);
        const Features f = run(fe, x);
        ASSERT_EQ(f.frames, 101);
        for (int m = 0; m < f.mels; ++m) {
            EXPECT_EQ(f.v[(size_t) m * 101 + 100], 0.0f);
            EXPECT_NE(f.v[(size_t) m * 101 + 99], 0.0f);
        }
    }
}

TEST(MelCompute, GlobalNormalisationFloor) {
    // Mostly near-silence with a short burst: most values hit the floor.
    auto x = random_floats(16000, 2, 1e-6f);
    const auto burst = random_floats(1600, 3, 0.8f);
    // The burst covers samples 8000 to 9599, about ten hops, so loud frames are few and the quiet
    // ones around them set the minimum.
    std::copy(burst.begin(), burst.end(), x.begin() + 8000);
    MelConfig c;
    c.normalize = "global";
    MelFrontend fe(c);
    const Features f = run(fe, x);
    ASSERT_EQ(f.status, VOCRIT_OK);
    const float lo = *std::min_element(f.v.begin(), f.v.end());
    const float hi = *std::max_element(f.v.begin(), f.v.end());
    // -0.625 is -5/8, which a float holds exactly, so the floor can be compared without a
    // tolerance.
    EXPECT_EQ(lo, -0.625f);
    // Guards against a result that is all floor, which would pass the check above.
    EXPECT_GT(hi, -0.625f);
}

TEST(MelCompute, PerUtteranceSpansAtMostTwo) {
    // The scales 1e-6 and 0.8 differ by a factor of 8e5, so the powers differ by about 6.4e11,
    // nearly 12 decades. That is more than the 8 the normalisation keeps, so the quiet frames are
    // clamped.
    auto x = random_floats(16000, 2, 1e-6f);
    const auto burst = random_floats(1600, 3, 0.8f);
    std::copy(burst.begin(), burst.end(), x.begin() + 8000);
    MelConfig c;
    c.normalize = "per_utterance";
    c.n_fft = 400;
    MelFrontend fe(c);
    const Features f = run(fe, x);
    ASSERT_EQ(f.frames, 100);
    const float lo = *std::min_element(f.v.begin(), f.v.end());
    const float hi = *std::max_element(f.v.begin(), f.v.end());
    EXPECT_NEAR(hi - lo, 2.0f, 1e-5);  // the floor is hit: exactly 8 log10 units below the top
}

TEST(MelCompute, SentenceMeanWithTopDb) {
    // A ratio of 8e6 in amplitude is about 138 dB, well beyond the 80 dB that top_db allows.
    auto x = random_floats(16000, 2, 1e-7f);
    const auto burst = random_floats(3200, 3, 0.8f);
    std::copy(burst.begin(), burst.end(), x.begin() + 4000);
    for (int n_fft : {512, 400}) {
        MelConfig c;
        c.n_fft = n_fft;
        c.normalize = "sentence_mean";
        c.top_db = 80.0f;
        MelFrontend fe(c);
        const Features f = run(fe, x);
        ASSERT_EQ(f.status, VOCRIT_OK);
        const int T = f.frames;
        float widest = 0.0f;
        for (int m = 0; m < f.mels; ++m) {
            const float * row = f.v.data() + (size_t) m * T;
            double sum = 0.0;
            for (int t = 0; t < T; ++t) {
                sum += row[t];
            }
            // Here the mean runs over all T frames, with none set aside; the tolerance lets the
            // row's mean be off by 1e-3.
            EXPECT_NEAR(sum, 0.0, 1e-3 * T);
            const auto mm = std::minmax_element(row, row + T);
            // Subtracting a row's mean shifts all its values alike, so the spread within a row
            // still shows the clamp made before it.
            widest = std::max(widest, *mm.second - *mm.first);
        }
        EXPECT_LE(widest, 80.0f + 1e-3f);
        EXPECT_GT(widest, 79.0f);  // the clamp was needed
    }
}

TEST(MelCompute, ThreadCountDoesNotChangeTheFeatures) {
    // 17 s: enough frames for each path to split them over several threads (a power-of-two
    // frame is cheap, and a thread takes hundreds of them at least).
    const auto x = random_floats(17 * 16000, 12, 0.5f);
    for (int n_fft : {512, 400}) {
        for (const char * norm : {"per_feature", "per_utterance", "sentence_mean"}) {
            SCOPED_TRACE(std::to_string(n_fft) + " " + norm);
            MelConfig c;
            c.n_fft = n_fft;
            c.normalize = norm;
            MelFrontend fe(c);
            const Features one = run(fe, x, 1);
            ASSERT_EQ(one.status, VOCRIT_OK);
            // Besides ordinary counts this asks for 0 and for far more threads than there is work
            // to share; both must succeed with the same result.
            for (int threads : {3, 8, 0, 1000}) {
                const Features many = run(fe, x, threads);
                ASSERT_EQ(many.frames, one.frames);
                // Equality is exact, so neither a frame nor a sum used in the normalisation may
                // depend on how the work was split.
                EXPECT_EQ(many.v, one.v) << threads << " threads";
            }
        }
    }
}

// Four threads share one front-end, and each call may use two threads of its own. The results
// match a single-threaded run only if compute keeps its working state out of the shared object.
TEST(MelCompute, ConcurrentCallsOnOneFrontEnd) {
    MelConfig c;
    MelFrontend fe(c);
    const auto x = random_floats(8000, 13, 0.5f);
    const Features ref = run(fe, x, 1);
    std::vector<Features> got(4);
    std::vector<std::thread> pool;
    for (int i = 0; i < 4; ++i) {
        // The vector has its full size before any thread starts, so each thread writes its own
        // element and nothing is reallocated. The index is captured by value because the loop goes
        // on changing it.
        pool.emplace_back([&, i] { got[i] = run(fe, x, 2); });
    }
    for (auto & t : pool) {
        t.join();
    }
    for (const auto & g : got) {
        EXPECT_EQ(g.v, ref.v);
    }
}


// min_samples is the exact edge of what compute() takes: one sample less is refused (or gives
// fewer frames than asked for), and too_short says so with both lengths in ms.
TEST(MelCompute, MinSamplesIsTheEdgeOfWhatComputeTakes) {
    struct Case {
        const char * pad;
        const char * norm;
        bool ceil;
        int n_fft;
        int win;
        int hop;
        int frames;
        size_t least;
    };
    // The minimum has to satisfy several rules at once. Three unpadded frames need 400 + 2 * 160 =
    // 720 samples; "per_utterance" needs one hop more for the frame it drops, hence 560 for one.
    // With ceil, 160 samples give one padded frame and are refused, so 161 is the least. Reflect
    // needs 257 whatever the count, which exceeds the 160 that two frames take.
    const Case cases[] = {
        {"none", "per_feature", false, 512, 400, 160, 1, 400},
        {"none", "per_utterance", false, 512, 400, 160, 1, 560},
        {"none", "per_feature", false, 512, 400, 160, 3, 720},
        {"constant", "per_feature", false, 512, 400, 160, 1, 160},
        {"constant", "per_feature", true, 512, 400, 160, 1, 161},
        {"constant", "global", false, 512, 400, 160, 2, 320},
        {"reflect", "per_feature", false, 512, 400, 160, 1, 257},
        {"reflect", "per_feature", false, 512, 400, 160, 3, 320},
        {"reflect", "per_utterance", true, 400, 400, 100, 1, 201},
    };
    for (const auto & cs : cases) {
        SCOPED_TRACE(std::string(cs.pad) + " " + cs.norm + " ceil=" + std::to_string(cs.ceil) +
                     " frames=" + std::to_string(cs.frames));
        MelConfig c;
        c.pad_mode = cs.pad;
        c.normalize = cs.norm;
        c.frames_ceil = cs.ceil;
        c.n_fft = cs.n_fft;
        c.win_length = cs.win;
        c.hop_length = cs.hop;
        c.n_mels = 40;
        MelFrontend fe(c);
        const size_t least = fe.min_samples(cs.frames);
        EXPECT_EQ(least, cs.least);
        const auto x = random_floats(least, 3, 0.5f);
        std::vector<float> v;
        int mels = 0, frames = 0;
        ASSERT_EQ(fe.compute(x.data(), least, v, mels, frames, 1, 0), VOCRIT_OK);
        // More frames than asked for are possible when another rule sets the minimum: 160 samples
        // with constant padding give two although one was requested.
        EXPECT_GE(frames, cs.frames);
        // A refused call leaves the count alone, so the value from the successful run is cleared
        // first.
        frames = 0;
        const vocrit_status shorter = fe.compute(x.data(), least - 1, v, mels, frames, 1, 0);
        EXPECT_TRUE(shorter != VOCRIT_OK || frames < cs.frames);
        vocrit::testing::LogCapture log;
        // At the exact minimum too_short returns false and logs nothing; one sample less must give
        // true and a single error line.
        EXPECT_FALSE(fe.too_short("t", least, cs.frames));
        EXPECT_TRUE(log.lines.empty());
        EXPECT_TRUE(fe.too_short("t", least - 1, cs.frames));
        ASSERT_EQ(log.errors().size(), 1u);
    }
    // Lengths in ms: the given one rounded down, the minimum up (so that many ms are enough).
    MelConfig c;
    c.pad_mode = "reflect";
    MelFrontend fe(c);
    vocrit::testing::LogCapture log;
    EXPECT_TRUE(fe.too_short("tiny run", 80));
    ASSERT_EQ(log.errors().size(), 1u);
    // 80 samples at 16 kHz are exactly 5 ms. 257 samples are 16.06 ms, stated as 17, since 16 ms
    // would be 256 samples and one short.
    EXPECT_EQ(log.errors()[0],
              "tiny run: audio too short: 5 ms (80 samples) given, at least 17 ms (257 samples) needed; pad it with "
              "silence to that length");
}

// A long input's features ask the caller's stop while they are made (before the frames, between
// the blocks of its large buffers and of its frames, between the steps), on both FFT paths and
// on one thread or several: once it says stop the call returns 13 with the outputs untouched and
// asks no more; a stop that never says so gives the features of a call without one.
TEST(MelCompute, ALongInputAsksTheStopWhileItRuns) {
    struct Asks {
        int n = 0;
        int stop_at = 0;  // 0: never
        static bool ask(void * user) {
            auto * a = static_cast<Asks *>(user);
            // Counts the ask first, then says stop at ask number stop_at and at every later one.
            // With stop_at 0 the count never matches, so the answer stays false. The counter is a
            // plain int, which relies on the asks not overlapping even when several threads
            // compute.
            return ++a->n == a->stop_at || (a->stop_at > 0 && a->n > a->stop_at);
        }
    };
    const auto x = random_floats(30 * 16000, 14, 0.5f);  // 3001 frames
    for (int n_fft : {512, 400}) {
        MelConfig c;
        c.n_fft = n_fft;
        MelFrontend fe(c);
        const Features plain = run(fe, x, 1);
        ASSERT_EQ(plain.status, VOCRIT_OK);
        // 1: before anything; 3: between the buffers; 6: among the frames.
        for (int stop_at : {1, 3, 6, 0}) {
            for (int threads : {1, 4}) {
                SCOPED_TRACE(std::to_string(n_fft) + " fft, stop at ask " + std::to_string(stop_at) + ", " +
                             std::to_string(threads) + " threads");
                // A new counter and stop for each run, so asks from an earlier combination are not
                // counted. The counter is declared before the stop that holds its address and so
                // outlives it.
                Asks asks;
                asks.stop_at = stop_at;
                vocrit::CallStop stop(0);
                stop.set_poll(&Asks::ask, &asks);
                Features f;
                f.v = {7.0f};
                f.status = fe.compute(x.data(), x.size(), f.v, f.mels, f.frames, threads, 0, &stop);
                if (stop_at > 0) {
                    EXPECT_EQ(f.status, VOCRIT_ERR_ABORTED);
                    // Equality shows that the first yes was acted on and that no further ask
                    // followed it.
                    EXPECT_EQ(asks.n, stop_at);
                    EXPECT_EQ(f.v, std::vector<float>{7.0f});
                    EXPECT_EQ(f.mels, -1);
                    EXPECT_EQ(f.frames, -1);
                } else {
                    ASSERT_EQ(f.status, VOCRIT_OK);
                    EXPECT_EQ(f.v, plain.v);
                    // 3001 / 256 is 11 in integers, so at least 11 asks are expected on one
                    // thread. With four threads the number of asks is not checked.
                    if (threads == 1) EXPECT_GE(asks.n, 3001 / 256) << "asked among the frames";
                }
            }
        }
    }
}

}  // namespace
