#include "arch/whisper/logit_sums.h"
#include "core/backend/cpu_isa.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#endif

// The vector helpers pass whole vectors by value inside this file only.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vocrit::whisper {

namespace {

constexpr float k_neg_inf = -std::numeric_limits<float>::infinity();

// x86-64 builds target the baseline instruction set; GCC also compiles the passes for 512-bit
// vector units, and a copy of them is written for 256-bit ones, each taken at the kernels' width
// (cpu_isa.h).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VOCRIT_WIDE_ROWS 1
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma,bmi2")
namespace wide {
#include "arch/whisper/logit_rows.inc"
}  // namespace wide
#pragma GCC pop_options
#endif

namespace base {
#include "arch/whisper/logit_rows.inc"
}  // namespace base

#if defined(VOCRIT_WIDE_ROWS)
#pragma GCC push_options
#pragma GCC target("avx2")
// The same passes written for 256-bit registers (the generic vectors of logit_rows.inc, twice a
// register wide there, become scalar code), each value through the same operations as in the
// baseline copy (no FMA, so nothing is contracted) and each double lane summing the same values
// in the same order: the results are the baseline copy's to the bit, the values left after the
// last whole vector going to its scalar steps.
namespace mid {

// All bits set in the lanes whose value is finite.
inline __m256 finite_mask(__m256 x) {
    return _mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), x), _mm256_set1_ps(FLT_MAX), _CMP_LE_OQ);
}

// base::exp_nonpositive over four lanes, step for step.
inline __m256d exp_nonpositive(__m256d d) {
    const __m256d gone = _mm256_cmp_pd(d, _mm256_set1_pd(-708.0), _CMP_LT_OQ);
    const __m256d dc = _mm256_blendv_pd(d, _mm256_set1_pd(-708.0), gone);
    const __m256d round_shift = _mm256_set1_pd(0x1.8p52);
    const __m256d t = _mm256_add_pd(_mm256_mul_pd(dc, _mm256_set1_pd(1.4426950408889634)), round_shift);
    const __m256d n = _mm256_sub_pd(t, round_shift);
    const __m256d r = _mm256_sub_pd(_mm256_sub_pd(dc, _mm256_mul_pd(n, _mm256_set1_pd(6.93147180369123816490e-01))),
                                    _mm256_mul_pd(n, _mm256_set1_pd(1.90821492927058770002e-10)));
    static constexpr double c[14] = {1.0 / 6227020800.0, 1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0,
                                     1.0 / 362880.0,     1.0 / 40320.0,     1.0 / 5040.0,      1.0 / 720.0,
                                     1.0 / 120.0,        1.0 / 24.0,        1.0 / 6.0,         0.5,
                                     1.0,                1.0};
    __m256d p = _mm256_set1_pd(c[0]);
    for (int j = 1; j < 14; ++j) p = _mm256_add_pd(_mm256_mul_pd(p, r), _mm256_set1_pd(c[j]));
    const __m256i e = _mm256_slli_epi64(_mm256_add_epi64(_mm256_castpd_si256(t), _mm256_set1_epi64x(1023)), 52);
    return _mm256_andnot_pd(gone, _mm256_mul_pd(p, _mm256_castsi256_pd(e)));
}

// exp_nonpositive of four differences, 0 in the lanes `ok` leaves out.
inline __m256d exp_where(__m256d d, __m256d ok) {
    return _mm256_and_pd(ok, exp_nonpositive(_mm256_and_pd(ok, d)));
}

template <bool FiniteOnly>
inline float running_max(const float * v, size_t n, float k) {
    const __m256 kv = _mm256_set1_ps(k);
    __m256 lanes[4];
    for (__m256 & l : lanes) l = _mm256_set1_ps(k_neg_inf);
    auto take = [&](__m256 & lane, const float * at) {
        const __m256 p = FiniteOnly ? _mm256_mul_ps(kv, _mm256_loadu_ps(at)) : _mm256_loadu_ps(at);
        __m256 more = _mm256_cmp_ps(p, lane, _CMP_GT_OQ);
        if (FiniteOnly) more = _mm256_and_ps(more, finite_mask(p));
        lane = _mm256_blendv_ps(lane, p, more);
    };
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int j = 0; j < 4; ++j) take(lanes[j], v + i + 8 * j);
    }
    for (; i + 8 <= n; i += 8) take(lanes[0], v + i);
    float m = k_neg_inf;
    for (const __m256 & l : lanes) {
        alignas(32) float f[8];
        _mm256_store_ps(f, l);
        for (float x : f) m = x > m ? x : m;
    }
    for (; i < n; ++i) {
        const float p = FiniteOnly ? k * v[i] : v[i];
        m = (!FiniteOnly || base::finite(p)) && p > m ? p : m;
    }
    return m;
}

inline float max_value(const float * v, size_t n) { return running_max<false>(v, n, 1.0f); }

inline size_t first_max_index(const float * v, size_t n, float * top) {
    *top = max_value(v, n);
    if (n < 2 || std::isnan(v[0])) return 0;
    const __m256 mv = _mm256_set1_ps(*top);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256 hit = _mm256_or_ps(
            _mm256_or_ps(_mm256_cmp_ps(_mm256_loadu_ps(v + i), mv, _CMP_EQ_OQ),
                         _mm256_cmp_ps(_mm256_loadu_ps(v + i + 8), mv, _CMP_EQ_OQ)),
            _mm256_or_ps(_mm256_cmp_ps(_mm256_loadu_ps(v + i + 16), mv, _CMP_EQ_OQ),
                         _mm256_cmp_ps(_mm256_loadu_ps(v + i + 24), mv, _CMP_EQ_OQ)));
        if (_mm256_movemask_ps(hit) != 0) break;
    }
    for (; i < n; ++i) {
        if (v[i] == *top) return i;
    }
    return 0;
}

float max_finite_scaled(const float * v, size_t n, float k) { return running_max<true>(v, n, k); }

// exp((double)(k v[i]) - m) of four values, 0 where k v[i] is not finite.
inline __m256d exp_shifted4(const float * v, __m128 k, __m256d m) {
    const __m128 p = _mm_mul_ps(k, _mm_loadu_ps(v));
    const __m128 ok = _mm_cmple_ps(_mm_andnot_ps(_mm_set1_ps(-0.0f), p), _mm_set1_ps(FLT_MAX));
    return exp_where(_mm256_sub_pd(_mm256_cvtps_pd(p), m), _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_castps_si128(ok))));
}

// Base's eight lanes of sums: values 0-3 of each eight in `lo`, 4-7 in `hi`, each added in order.
// Sixteen values a round: the polynomials are chains of dependent steps, and four of them at
// once keep the vector unit busy.
double sum_exp_shifted(const float * v, size_t n, float k, float m) {
    const __m128 kv = _mm_set1_ps(k);
    const __m256d md = _mm256_set1_pd(static_cast<double>(m));
    __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256d e0 = exp_shifted4(v + i, kv, md), e1 = exp_shifted4(v + i + 4, kv, md);
        const __m256d e2 = exp_shifted4(v + i + 8, kv, md), e3 = exp_shifted4(v + i + 12, kv, md);
        lo = _mm256_add_pd(_mm256_add_pd(lo, e0), e2);
        hi = _mm256_add_pd(_mm256_add_pd(hi, e1), e3);
    }
    for (; i + 8 <= n; i += 8) {
        lo = _mm256_add_pd(lo, exp_shifted4(v + i, kv, md));
        hi = _mm256_add_pd(hi, exp_shifted4(v + i + 4, kv, md));
    }
    alignas(32) double l[8];
    _mm256_store_pd(l, lo);
    _mm256_store_pd(l + 4, hi);
    double s = 0.0;
    for (double x : l) s += x;
    for (; i < n; ++i) {
        const float p = k * v[i];
        if (base::finite(p)) s += base::exp_nonpositive(static_cast<double>(p) - m);
    }
    return s;
}

void exp_weights(const float * v, size_t n, float m, float t, double * w) {
    const __m256d md = _mm256_set1_pd(static_cast<double>(m));
    const __m256d td = _mm256_set1_pd(static_cast<double>(t));
    auto four = [&](size_t at) {
        const __m128 x = _mm_loadu_ps(v + at);
        const __m128 okf = _mm_cmple_ps(_mm_andnot_ps(_mm_set1_ps(-0.0f), x), _mm_set1_ps(FLT_MAX));
        const __m256d ok = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_castps_si128(okf)));
        const __m256d d = _mm256_div_pd(_mm256_sub_pd(_mm256_cvtps_pd(x), md), td);
        _mm256_storeu_pd(w + at, exp_where(d, ok));
    };
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        four(i);
        four(i + 4);
        four(i + 8);
        four(i + 12);
    }
    for (; i + 4 <= n; i += 4) four(i);
    for (; i < n; ++i) {
        w[i] = base::finite(v[i]) ? base::exp_nonpositive((static_cast<double>(v[i]) - m) / t) : 0.0;
    }
}

}  // namespace mid
#pragma GCC pop_options
#endif

#if defined(VOCRIT_WIDE_ROWS)
const bool k_wide = vocrit::kernel_isa_has(vocrit::cpu_isa::avx512);
const bool k_mid = vocrit::kernel_isa_has(vocrit::cpu_isa::avx2);
#define VOCRIT_ROWS(call) (k_wide ? wide::call : k_mid ? mid::call : base::call)
#else
#define VOCRIT_ROWS(call) (base::call)
#endif

}  // namespace

float max_value(const float * v, size_t n) { return VOCRIT_ROWS(max_value(v, n)); }

size_t first_max_index(const float * v, size_t n, float * top) { return VOCRIT_ROWS(first_max_index(v, n, top)); }

size_t first_max_index(const float * v, size_t n) {
    float top;
    return first_max_index(v, n, &top);
}

float max_finite_scaled(const float * v, size_t n, float k) { return VOCRIT_ROWS(max_finite_scaled(v, n, k)); }

double sum_exp_shifted(const float * v, size_t n, float k, float m) {
    return VOCRIT_ROWS(sum_exp_shifted(v, n, k, m));
}

void exp_weights(const float * v, size_t n, float m, float t, double * w) {
    VOCRIT_ROWS(exp_weights(v, n, m, t, w));
}

float softmax_prob(const float * v, size_t n, size_t id) {
    const float m = max_finite_scaled(v, n, 1.0f);
    if (id >= n || !std::isfinite(m) || !std::isfinite(v[id])) return 0.0f;
    const double s = sum_exp_shifted(v, n, 1.0f, m);
    return s > 0.0 ? static_cast<float>(std::exp(static_cast<double>(v[id]) - m) / s) : 0.0f;
}

}  // namespace vocrit::whisper
