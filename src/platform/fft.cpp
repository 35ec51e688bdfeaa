/*
 * Computes a real FFT of N samples through a complex FFT of N/2 points. The set-up holds one
 * cosine and sine table, which both the complex passes and the real-data step read at a stride.
 * Forward runs the complex FFT first and then separates the spectrum; inverse undoes the
 * separation first and then runs the complex FFT. A set-up must outlive the transforms that use
 * it.
 */
#include "platform/fft.h"

#if !defined(__APPLE__)

#include <cmath>
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

struct OpaqueFFTSetupD {
    vDSP_Length log2n = 0;
    // cos and sin of 2πk/2^log2n for k < 2^log2n / 2: every twiddle of every shorter length
    // is one of these, taken at a stride.
    std::vector<double> cos_table;
    // Sines are stored positive; the callers apply the sign of the direction.
    std::vector<double> sin_table;
};

namespace {

constexpr vDSP_Length kMaxLog2n = 30;
constexpr double kPi = 3.14159265358979323846;

// In-place radix-2 complex FFT of m = 2^log2m points at stride s; sign −1 forward, +1 inverse
// (both unscaled).
void complex_fft(const OpaqueFFTSetupD & setup, double * re, double * im, std::ptrdiff_t s, vDSP_Length log2m,
                 int sign) {
    const size_t m = (size_t) 1 << log2m;
    if (m < 2) {
        return;
    }
    // Bit-reversal reordering: j counts upwards with its carry running from the top bit down. For
    // m = 8, i = 1, 2, 3 gives j = 4, 2, 6.
    for (size_t i = 1, j = 0; i < m; ++i) {
        size_t bit = m >> 1;
        for (; j & bit; bit >>= 1) {
            j ^= bit;
        }
        j |= bit;
        // Swapping only when i < j exchanges each pair once; a second swap would undo the first.
        if (i < j) {
            std::swap(re[i * s], re[j * s]);
            std::swap(im[i * s], im[j * s]);
        }
    }
    const size_t table_n = (size_t) 1 << setup.log2n;
    for (size_t len = 2; len <= m; len <<= 1) {
        const size_t half = len / 2;
        // With a 16-point table and len = 4 the step is 4, so k = 1 reads entry 4, the angle π/2.
        const size_t step = table_n / len;
        for (size_t start = 0; start < m; start += len) {
            for (size_t k = 0; k < half; ++k) {
                const double wr = setup.cos_table[k * step];
                const double wi = sign * setup.sin_table[k * step];
                const size_t a = (start + k) * s;
                const size_t b = (start + k + half) * s;
                const double tr = re[b] * wr - im[b] * wi;
                const double ti = re[b] * wi + im[b] * wr;
                // The b element is written first because it needs the old value of a.
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
            }
        }
    }
}

}  // namespace

extern "C" {

FFTSetupD vDSP_create_fftsetupD(vDSP_Length log2n, FFTRadix radix) {
    if (radix != kFFTRadix2 || log2n > kMaxLog2n) {
        return nullptr;
    }
    auto * setup = new (std::nothrow) OpaqueFFTSetupD;
    if (setup == nullptr) {
        return nullptr;
    }
    try {
        const size_t n = (size_t) 1 << log2n;
        // A length of 1 still gets one table entry.
        const size_t half = n > 1 ? n / 2 : 1;
        setup->log2n = log2n;
        setup->cos_table.resize(half);
        setup->sin_table.resize(half);
        for (size_t k = 0; k < half; ++k) {
            const double angle = 2.0 * kPi * (double) k / (double) n;
            setup->cos_table[k] = std::cos(angle);
            setup->sin_table[k] = std::sin(angle);
        }
    } catch (const std::bad_alloc &) {
        // The exception must not cross the C interface, so the partly built set-up is freed and
        // null returned.
        delete setup;
        return nullptr;
    }
    return setup;
}

void vDSP_destroy_fftsetupD(FFTSetupD setup) {
    delete setup;
}

void vDSP_fft_zripD(FFTSetupD setup, const DSPDoubleSplitComplex * c, vDSP_Stride stride, vDSP_Length log2n,
                    FFTDirection direction) {
    if (setup == nullptr || c == nullptr || c->realp == nullptr || c->imagp == nullptr || log2n == 0 ||
        log2n > setup->log2n || stride < 1) {
        return;
    }
    double * re = c->realp;
    double * im = c->imagp;
    const std::ptrdiff_t s = stride;
    const size_t m = (size_t) 1 << (log2n - 1);          // complex points
    // For N = 8 on a 16-point set-up, m = 4 and w_step = 2. The largest index, m/2 · w_step = 4,
    // stays inside the 8 entries.
    const size_t w_step = ((size_t) 1 << setup->log2n) >> log2n;  // table stride for e^(2πik/N)

    // A direction other than the two constants leaves the data untouched.
    if (direction == kFFTDirection_Forward) {
        // z[j] = x[2j] + i·x[2j+1] → Z; then 2X(k) = S + T, 2X(m−k) = conj(S − T) with
        // S = Z(k) + conj Z(m−k), T = −i·e^(−2πik/N)·(Z(k) − conj Z(m−k)).
        complex_fft(*setup, re, im, s, log2n - 1, -1);
        // r0 sums the even samples and i0 the odd ones, so X(0) is their sum and X(N/2) their
        // difference. Both are real and share slot 0.
        const double r0 = re[0];
        const double i0 = im[0];
        re[0] = 2.0 * (r0 + i0);
        im[0] = 2.0 * (r0 - i0);
        // Bins k and m−k depend on each other's input, so both are read before either is
        // overwritten, and half the range covers them all.
        for (size_t k = 1; k <= m / 2; ++k) {
            const size_t a = k * s;
            const size_t b = (m - k) * s;
            const double sr = re[a] + re[b];
            const double si = im[a] - im[b];
            const double dr = re[a] - re[b];
            const double di = im[a] + im[b];
            const double wr = setup->cos_table[k * w_step];
            const double wi = -setup->sin_table[k * w_step];
            // W·D, then times −i: (x + iy)·(−i) = y − ix.
            const double pr = wr * dr - wi * di;
            const double pi = wr * di + wi * dr;
            const double tr = pi;
            const double ti = -pr;
            re[a] = sr + tr;
            im[a] = si + ti;
            // At k = m/2 both indices meet and one write is enough.
            if (b != a) {
                re[b] = sr - tr;
                im[b] = -(si - ti);
            }
        }
    } else if (direction == kFFTDirection_Inverse) {
        // Z(k) = S + i·e^(2πik/N)·D with S = F(k) + conj F(m−k), D = F(k) − conj F(m−k);
        // Z(m−k) = conj(S − i·e^(2πik/N)·D); the unscaled inverse of Z interleaves N·x.
        const double f0 = re[0];
        const double fm = im[0];
        // Samples 1, 2 (N = 2) go forward to 6, −2 and come back here as 4, 8, which is 2N·x.
        re[0] = f0 + fm;
        im[0] = f0 - fm;
        for (size_t k = 1; k <= m / 2; ++k) {
            const size_t a = k * s;
            const size_t b = (m - k) * s;
            const double sr = re[a] + re[b];
            const double si = im[a] - im[b];
            const double dr = re[a] - re[b];
            const double di = im[a] + im[b];
            const double wr = setup->cos_table[k * w_step];
            // The sine keeps its plus sign here, the conjugate of the forward twiddle.
            const double wi = setup->sin_table[k * w_step];
            const double pr = wr * dr - wi * di;
            const double pi = wr * di + wi * dr;
            // i·(x + iy) = −y + ix.
            const double tr = -pi;
            const double ti = pr;
            re[a] = sr + tr;
            im[a] = si + ti;
            if (b != a) {
                re[b] = sr - tr;
                im[b] = -(si - ti);
            }
        }
        // Runs last, since it needs Z already rebuilt from the packed spectrum.
        complex_fft(*setup, re, im, s, log2n - 1, +1);
    }
}

}  // extern "C"

#endif
