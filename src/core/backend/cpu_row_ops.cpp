// The row operations (see cpu_row_ops.h). Each form repeats ggml's CPU kernel step for step:
// the same constants, the same vector operations in the same order, the same scalar tails. The
// width is asked at every call, so each form gives the bits of ggml's nodes built for that width.
#include "core/backend/cpu_row_ops.h"
#include "core/backend/cpu_isa.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VOCRIT_ROW_OPS_X86 1
#include <immintrin.h>

#include "core/backend/packed_loads.h"
#include "core/backend/vector_exp.h"
// GCC 12 reads the intrinsics' undefined pass-through operands as maybe uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define VOCRIT_ROW_OPS_512 __attribute__((target("avx512f,avx512dq")))
#define VOCRIT_ROW_OPS_256 __attribute__((target("avx2,fma,f16c")))
#endif

namespace vocrit::cpu_rows {

#if defined(VOCRIT_ROW_OPS_X86)

namespace {

constexpr float kSqrtHalf = 0.70710678118654752440084436210484f;

// The node's Chebyshev fits P and Q (below).
constexpr float kGeluP[9] = {
    1.0589380963210715e-06f, -1.3909339941164944e-05f, 0.00011956562229897827f, -0.0008542637806385756f,
    0.005223783664405346f,   -0.026866132393479347f,   0.11283791065216064f,    -0.37612637877464294f,
    1.128379225730896f,
};
constexpr float kGeluQ[14] = {
    -0.08611356467008591f, 0.6596160531044006f,  -2.2549238204956055f,  4.493748664855957f,
    -5.666121959686279f,   4.465524673461914f,   -1.794490933418274f,   -0.21468627452850342f,
    0.580721378326416f,    -0.04437090829014778f, -0.274831086397171f,  -0.0007167790899984539f,
    0.5642290711402893f,   -9.30571786739165e-07f,
};

// x * Phi(x) with Phi(x) = 0.5 * erfc(-z), z = x / sqrt(2): for |z| <= 1, 0.5 + 0.5 z P(z^2);
// beyond, the tail 0.5 exp(-z^2) Q(1/|z|) (|z| taken at most 10), which is Phi for z < 0 and
// 1 - Phi for z > 0. P and Q are the node's Chebyshev fits.
VOCRIT_ROW_OPS_512 inline __m512 v_gelu_erf(__m512 x) {
    const float * p = kGeluP;
    const float * q = kGeluQ;
    const __m512 half = _mm512_set1_ps(0.5f);
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 z = _mm512_mul_ps(x, _mm512_set1_ps(kSqrtHalf));
    const __m512 az = _mm512_abs_ps(z);

    const __m512 u = _mm512_mul_ps(z, z);
    __m512 pn = _mm512_set1_ps(p[0]);
    for (int k = 1; k < 9; ++k) pn = _mm512_fmadd_ps(pn, u, _mm512_set1_ps(p[k]));
    const __m512 near = _mm512_fmadd_ps(_mm512_mul_ps(half, z), pn, half);

    const __m512 a = _mm512_min_ps(_mm512_max_ps(az, one), _mm512_set1_ps(10.0f));
    const __m512 t = _mm512_div_ps(one, a);
    __m512 qn = _mm512_set1_ps(q[0]);
    for (int k = 1; k < 14; ++k) qn = _mm512_fmadd_ps(qn, t, _mm512_set1_ps(q[k]));
    const __m512 e = vector_exp::expf16(_mm512_mul_ps(_mm512_sub_ps(_mm512_setzero_ps(), a), a));
    const __m512 tail = _mm512_mul_ps(_mm512_mul_ps(half, e), qn);
    const __m512 far = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(z, _mm512_setzero_ps(), _CMP_GT_OQ), tail,
                                            _mm512_sub_ps(one, tail));
    const __m512 phi = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(az, one, _CMP_LE_OQ), far, near);
    return _mm512_mul_ps(x, phi);
}

VOCRIT_ROW_OPS_512 void gelu_erf_512(int64_t n, float * y, const float * x) {
    for (int64_t i = 0; i < n; i += 16) {
        const __mmask16 m = n - i >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (n - i)) - 1u);
        _mm512_mask_storeu_ps(y + i, m, v_gelu_erf(_mm512_maskz_loadu_ps(m, x + i)));
    }
}

// The centred variance's last values from i on, one by one after the vector pieces' `sum`.
double centred_tail(int64_t i, int64_t n, float * y, const float * x, float mean, double sum) {
    for (; i < n; ++i) {
        float val = x[i] - mean;
        y[i] = val;
        val *= val;
        sum += static_cast<double>(val);
    }
    return sum / static_cast<double>(n);
}

// The centred variance: y = x - mean, and the mean of the squares, each piece of sixteen
// squares summed across its lanes first, then added in double precision.
VOCRIT_ROW_OPS_512 double centred_variance_512(int64_t n, float * y, const float * x, float mean) {
    int64_t i = 0;
    double sum = 0;
    for (; i + 15 < n; i += 16) {
        const __m512 val = _mm512_sub_ps(_mm512_loadu_ps(x + i), _mm512_set1_ps(mean));
        _mm512_storeu_ps(y + i, val);
        sum += static_cast<double>(_mm512_reduce_add_ps(_mm512_mul_ps(val, val)));
    }
    return centred_tail(i, n, y, x, mean, sum);
}

// The same form eight at a time, as ggml's AVX2 build computes it (its exponential).
VOCRIT_ROW_OPS_256 inline __m256 v_gelu_erf(__m256 x) {
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 z = _mm256_mul_ps(x, _mm256_set1_ps(kSqrtHalf));
    const __m256 az = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), z);

    const __m256 u = _mm256_mul_ps(z, z);
    __m256 pn = _mm256_set1_ps(kGeluP[0]);
    for (int k = 1; k < 9; ++k) pn = _mm256_fmadd_ps(pn, u, _mm256_set1_ps(kGeluP[k]));
    const __m256 near = _mm256_fmadd_ps(_mm256_mul_ps(half, z), pn, half);

    const __m256 a = _mm256_min_ps(_mm256_max_ps(az, one), _mm256_set1_ps(10.0f));
    const __m256 t = _mm256_div_ps(one, a);
    __m256 qn = _mm256_set1_ps(kGeluQ[0]);
    for (int k = 1; k < 14; ++k) qn = _mm256_fmadd_ps(qn, t, _mm256_set1_ps(kGeluQ[k]));
    const __m256 e = vector_exp::expf8(_mm256_mul_ps(_mm256_sub_ps(_mm256_setzero_ps(), a), a));
    const __m256 tail = _mm256_mul_ps(_mm256_mul_ps(half, e), qn);
    const __m256 far =
        _mm256_blendv_ps(tail, _mm256_sub_ps(one, tail), _mm256_cmp_ps(z, _mm256_setzero_ps(), _CMP_GT_OQ));
    const __m256 phi = _mm256_blendv_ps(far, near, _mm256_cmp_ps(az, one, _CMP_LE_OQ));
    return _mm256_mul_ps(x, phi);
}

VOCRIT_ROW_OPS_256 void gelu_erf_256(int64_t n, float * y, const float * x) {
    for (int64_t i = 0; i < n; i += 8) {
        if (n - i >= 8) {
            _mm256_storeu_ps(y + i, v_gelu_erf(_mm256_loadu_ps(x + i)));
        } else {
            const __m256i m = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n - i)),
                                                 _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
            _mm256_maskstore_ps(y + i, m, v_gelu_erf(_mm256_maskload_ps(x + i, m)));
        }
    }
}

// x / (1 + exp(-x)) in the steps of ggml's vector SiLU.
VOCRIT_ROW_OPS_512 inline __m512 v_silu(__m512 x) {
    const __m512 e = vector_exp::expf16(_mm512_sub_ps(_mm512_setzero_ps(), x));
    return _mm512_div_ps(x, _mm512_add_ps(_mm512_set1_ps(1.0f), e));
}

VOCRIT_ROW_OPS_256 inline __m256 v_silu(__m256 x) {
    const __m256 e = vector_exp::expf8(_mm256_sub_ps(_mm256_setzero_ps(), x));
    return _mm256_div_ps(x, _mm256_add_ps(_mm256_set1_ps(1.0f), e));
}

// Values [0, n) by the vector form (each lane on its own, so a partial group under a mask gives
// the lanes' bits).
VOCRIT_ROW_OPS_512 void silu_512(int64_t n, float * y, const float * x) {
    for (int64_t i = 0; i < n; i += 16) {
        const __mmask16 m = n - i >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (n - i)) - 1u);
        _mm512_mask_storeu_ps(y + i, m, v_silu(_mm512_maskz_loadu_ps(m, x + i)));
    }
}

VOCRIT_ROW_OPS_256 void silu_256(int64_t n, float * y, const float * x) {
    for (int64_t i = 0; i < n; i += 8) {
        if (n - i >= 8) {
            _mm256_storeu_ps(y + i, v_silu(_mm256_loadu_ps(x + i)));
        } else {
            const __m256i m = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n - i)),
                                                 _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
            _mm256_maskstore_ps(y + i, m, v_silu(_mm256_maskload_ps(x + i, m)));
        }
    }
}

// The centred variance as ggml's AVX2 build takes it: pieces of eight squares, each summed
// across its lanes (the upper half onto the lower, then pairs, then the two left).
VOCRIT_ROW_OPS_256 double centred_variance_256(int64_t n, float * y, const float * x, float mean) {
    int64_t i = 0;
    double sum = 0;
    for (; i + 7 < n; i += 8) {
        __m256 val = _mm256_sub_ps(_mm256_loadu_ps(x + i), _mm256_set1_ps(mean));
        _mm256_storeu_ps(y + i, val);
        val = _mm256_mul_ps(val, val);
        sum += static_cast<double>(packed_loads8::sum(val));
    }
    return centred_tail(i, n, y, x, mean, sum);
}

}  // namespace

bool row_ops_available() {
    return kernel_isa_has(cpu_isa::avx2);
}

void gelu_erf(int64_t n, float * y, const float * x) {
    if (kernel_isa_has(cpu_isa::avx512)) {
        gelu_erf_512(n, y, x);
    } else {
        gelu_erf_256(n, y, x);
    }
}

void silu(int64_t n, float * y, const float * x, int64_t at, int64_t row) {
    const bool wide = kernel_isa_has(cpu_isa::avx512);
    const int64_t vector_end = row - row % (wide ? 16 : 8);  // where the row's scalar values start
    const int64_t v = std::max<int64_t>(0, std::min(n, vector_end - at));
    if (v > 0) {
        wide ? silu_512(v, y, x) : silu_256(v, y, x);
    }
    for (int64_t i = v; i < n; ++i) y[i] = x[i] / (1.0f + std::exp(-x[i]));
}

void norm_affine_row(int64_t n, float * y, const float * x, float eps, const float * w, const float * b) {
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]);
    const float mean = static_cast<float>(sum) / static_cast<float>(n);
    const float variance = static_cast<float>(kernel_isa_has(cpu_isa::avx512) ? centred_variance_512(n, y, x, mean)
                                                                                : centred_variance_256(n, y, x, mean));
    const float scale = 1.0f / std::sqrt(variance + eps);
    for (int64_t i = 0; i < n; ++i) y[i] *= scale;
    for (int64_t i = 0; i < n; ++i) y[i] = y[i] * w[i];
    if (b != nullptr) {
        for (int64_t i = 0; i < n; ++i) y[i] = y[i] + b[i];
    }
}

#else

bool row_ops_available() { return false; }
void gelu_erf(int64_t, float *, const float *) {}
void silu(int64_t, float *, const float *, int64_t, int64_t) {}
void norm_affine_row(int64_t, float *, const float *, float, const float *, const float *) {}

#endif

}  // namespace vocrit::cpu_rows
