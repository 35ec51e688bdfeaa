// Double-precision packed real FFT under Accelerate's vDSP names: the real Accelerate on Apple,
// our own radix-2 implementation elsewhere with the same conventions.
//
// Forward (direction +1), N = 2^log2n real samples given as N/2 complex values
// (realp[j] = x[2j], imagp[j] = x[2j+1]), transformed in place into
//   realp[0] = 2·X(0), imagp[0] = 2·X(N/2), realp[k] + i·imagp[k] = 2·X(k) for 0 < k < N/2,
// where X is the unscaled DFT, X(k) = Σ x[j]·e^(−2πi·jk/N). The inverse (direction −1) takes
// that packed layout back to interleaved real samples scaled by N, so a round trip gives 2N·x.
#pragma once

#if defined(__APPLE__)
#include <Accelerate/Accelerate.h>
#else

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned long vDSP_Length;
typedef long vDSP_Stride;

typedef struct DSPDoubleSplitComplex {
    double * realp;
    double * imagp;
} DSPDoubleSplitComplex;

typedef struct OpaqueFFTSetupD * FFTSetupD;

typedef int FFTDirection;
typedef int FFTRadix;

enum { kFFTDirection_Forward = +1, kFFTDirection_Inverse = -1 };
enum { kFFTRadix2 = 0, kFFTRadix3 = 1, kFFTRadix5 = 2 };

// A set-up serves every length up to 2^log2n. Returns null for an unsupported radix (only
// radix 2 is implemented), a log2n above 30, or when memory runs out.
FFTSetupD vDSP_create_fftsetupD(vDSP_Length log2n, FFTRadix radix);
void vDSP_destroy_fftsetupD(FFTSetupD setup);

// In place, elements `stride` apart. Does nothing when log2n is 0 or exceeds the set-up's.
// Only reads the set-up, so one set-up may serve several threads at once.
void vDSP_fft_zripD(FFTSetupD setup, const DSPDoubleSplitComplex * c, vDSP_Stride stride, vDSP_Length log2n,
                    FFTDirection direction);

#ifdef __cplusplus
}
#endif

#endif
