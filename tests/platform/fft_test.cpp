// The packed real FFT against a naive DFT: layout, factor 2, inverse scale, stride.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "platform/fft.h"

namespace {

// Reference transform straight from the definition, with n squared steps: slow, but simple enough
// to trust for the short lengths used here.
std::vector<std::complex<double>> naive_dft(const std::vector<double> & x) {
    const size_t n = x.size();
    std::vector<std::complex<double>> X(n);
    for (size_t k = 0; k < n; ++k) {
        std::complex<double> acc = 0.0;
        for (size_t j = 0; j < n; ++j) {
            // The exponential repeats every n steps, so the product is reduced first to keep the
            // angle within one turn and its rounding error small. With n = 8, j = 3 and k = 5, 15
            // becomes 7.
            const double a = -2.0 * M_PI * (double) ((j * k) % n) / (double) n;
            acc += x[j] * std::complex<double>(std::cos(a), std::sin(a));
        }
        X[k] = acc;
    }
    return X;
}

std::vector<double> noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> x(n);
    for (auto & v : x) {
        v = u(rng);
    }
    return x;
}

// Owns a set-up and frees it on scope exit, also when a failed ASSERT returns early from the test.
struct FftPlan {
    explicit FftPlan(vDSP_Length log2n) : s(vDSP_create_fftsetupD(log2n, kFFTRadix2)) {}
    ~FftPlan() { vDSP_destroy_fftsetupD(s); }
    FFTSetupD s;
};

// One set-up for 1024 points serves all ten lengths. At log2n = 1 there is a single packed
// element, so the bin loop is empty and just the two values sharing element 0 are checked.
TEST(PackedRealFft, ForwardIsTwiceTheDftInPackedLayout) {
    FftPlan setup(10);
    ASSERT_NE(setup.s, nullptr);
    for (vDSP_Length log2n = 1; log2n <= 10; ++log2n) {
        SCOPED_TRACE(log2n);
        const size_t N = (size_t) 1 << log2n;
        const size_t H = N / 2;
        const auto x = noise(N, 7 + (unsigned) log2n);
        std::vector<double> re(H), im(H);
        // The packed layout takes N real samples as N / 2 complex ones: even samples in the real
        // part, odd ones in the imaginary part.
        for (size_t j = 0; j < H; ++j) {
            re[j] = x[2 * j];
            im[j] = x[2 * j + 1];
        }
        DSPDoubleSplitComplex c{re.data(), im.data()};
        vDSP_fft_zripD(setup.s, &c, 1, log2n, kFFTDirection_Forward);
        const auto X = naive_dft(x);
        // Rounding error grows with the length, so the tolerance does too: 2e-9 for 2 points,
        // about 1e-6 for 1024.
        const double tol = 1e-9 * (double) N;
        EXPECT_NEAR(re[0], 2.0 * X[0].real(), tol);
        // For real input, bins 0 and N / 2 have no imaginary part, so the real value of bin N / 2
        // takes the free place in im[0].
        EXPECT_NEAR(im[0], 2.0 * X[H].real(), tol);
        for (size_t k = 1; k < H; ++k) {
            EXPECT_NEAR(re[k], 2.0 * X[k].real(), tol) << "bin " << k;
            EXPECT_NEAR(im[k], 2.0 * X[k].imag(), tol) << "bin " << k;
        }
    }
}

TEST(PackedRealFft, InverseRoundTripScalesByTwiceN) {
    FftPlan setup(9);
    const size_t N = 512, H = 256;
    const auto x = noise(N, 3);
    std::vector<double> re(H), im(H);
    for (size_t j = 0; j < H; ++j) {
        re[j] = x[2 * j];
        im[j] = x[2 * j + 1];
    }
    DSPDoubleSplitComplex c{re.data(), im.data()};
    vDSP_fft_zripD(setup.s, &c, 1, 9, kFFTDirection_Forward);
    vDSP_fft_zripD(setup.s, &c, 1, 9, kFFTDirection_Inverse);
    for (size_t j = 0; j < H; ++j) {
        // The forward pass brings a factor 2 and the unscaled inverse a factor N, so each sample
        // returns 1024 times as large.
        EXPECT_NEAR(re[j], 2.0 * N * x[2 * j], 1e-9);
        EXPECT_NEAR(im[j], 2.0 * N * x[2 * j + 1], 1e-9);
    }
}

TEST(PackedRealFft, StrideLeavesTheOtherElementsAlone) {
    // A set-up for a longer size also serves a shorter one.
    FftPlan setup(8);
    const size_t N = 64, H = 32;
    const auto x = noise(N, 11);
    // The odd slots hold marker values that the transform must step over.
    std::vector<double> re(2 * H, 99.0), im(2 * H, -99.0);
    for (size_t j = 0; j < H; ++j) {
        re[2 * j] = x[2 * j];
        im[2 * j] = x[2 * j + 1];
    }
    DSPDoubleSplitComplex c{re.data(), im.data()};
    // The stride counts elements of each split array, and 6 is the log2 of the 64 real samples.
    vDSP_fft_zripD(setup.s, &c, 2, 6, kFFTDirection_Forward);
    const auto X = naive_dft(x);
    EXPECT_NEAR(re[0], 2.0 * X[0].real(), 1e-9);
    EXPECT_NEAR(im[0], 2.0 * X[H].real(), 1e-9);
    for (size_t k = 1; k < H; ++k) {
        EXPECT_NEAR(re[2 * k], 2.0 * X[k].real(), 1e-9);
        EXPECT_NEAR(im[2 * k], 2.0 * X[k].imag(), 1e-9);
        EXPECT_EQ(re[2 * k - 1], 99.0);
        EXPECT_EQ(im[2 * k - 1], -99.0);
    }
}

TEST(PackedRealFft, RefusesWhatItCannotDo) {
    EXPECT_EQ(vDSP_create_fftsetupD(4, kFFTRadix3), nullptr);
    EXPECT_EQ(vDSP_create_fftsetupD(31, kFFTRadix2), nullptr);
    // A length beyond the set-up's leaves the data untouched.
    FftPlan setup(3);
    std::vector<double> re(8, 1.0), im(8, 2.0);
    DSPDoubleSplitComplex c{re.data(), im.data()};
    // The set-up covers 8 points and 16 are asked for. The arrays are big enough for 16, so a
    // transform that ran anyway would show up as changed values.
    vDSP_fft_zripD(setup.s, &c, 1, 4, kFFTDirection_Forward);
    EXPECT_EQ(re, std::vector<double>(8, 1.0));
    EXPECT_EQ(im, std::vector<double>(8, 2.0));
    vDSP_destroy_fftsetupD(nullptr);
}

}  // namespace
