// Loads of weight rows as 16-lane single-precision vectors, shared by the packed products and
// the few-row products (x86-64 with AVX-512 only; include after checking VOCRIT_PACKED_X86).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/backend/packed_products.h"
#include "core/backend/vector_exp.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VOCRIT_PACKED_X86 1
#include <immintrin.h>
// GCC 12 reads the intrinsics' undefined pass-through operands as maybe uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define VOCRIT_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2,fma,f16c")))

namespace vocrit::packed_loads {

constexpr size_t kQ8Block = 34;  // one half-float scale and 32 signed bytes

VOCRIT_AVX512 inline float half_to_float(const void * p) {
    uint16_t h;
    std::memcpy(&h, p, sizeof h);
    return _cvtsh_ss(h);
}

// 16 values of row `row` from column `col` on (fewer where mask says so; the rest zero).
template <weight_form F>
VOCRIT_AVX512 inline __m512 load_row(const char * row, int64_t col, __mmask16 mask) {
    if constexpr (F == weight_form::f32) {
        return _mm512_maskz_loadu_ps(mask, reinterpret_cast<const float *>(row) + col);
    } else if constexpr (F == weight_form::f16) {
        return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask, reinterpret_cast<const uint16_t *>(row) + col));
    } else {
        const char * block = row + (col / 32) * kQ8Block;
        const __m128i q = _mm_maskz_loadu_epi8(mask, block + 2 + col % 32);
        const __m512 v = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(q));
        return _mm512_mul_ps(v, _mm512_set1_ps(half_to_float(block)));
    }
}

// e^x for x <= 0: x = n ln 2 + r, a degree-7 polynomial for e^r, then 2^n by scaling. Below
// -150 the result is zero (so is -inf's); a NaN stays NaN.
VOCRIT_AVX512 inline __m512 exp_nonpositive(__m512 x) {
    x = _mm512_max_ps(_mm512_set1_ps(-150.0f), x);
    const __m512 n =
        _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)), _MM_FROUND_TO_NEAREST_INT);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
    return _mm512_scalef_ps(p, n);
}

inline __mmask16 low_lanes(int64_t n) {
    return n >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << n) - 1u);
}

// A score row's softmax numerators in place: e^(s - max) over its first n values (n >= 1), zero
// from there to `end` (a multiple of 16, at least n); returns the reciprocal of their total.
VOCRIT_AVX512 inline float softmax_numerators(float * row, int64_t n, int64_t end) {
    const __m512 neg_inf = _mm512_set1_ps(-INFINITY);
    __m512 mx = neg_inf;
    for (int64_t p0 = 0; p0 < n; p0 += 16) {
        mx = _mm512_max_ps(mx, _mm512_mask_loadu_ps(neg_inf, low_lanes(n - p0), row + p0));
    }
    const __m512 top = _mm512_set1_ps(_mm512_reduce_max_ps(mx));
    __m512 sum = _mm512_setzero_ps();
    for (int64_t p0 = 0; p0 < end; p0 += 16) {
        const __mmask16 live = p0 < n ? low_lanes(n - p0) : static_cast<__mmask16>(0);
        const __m512 e = _mm512_maskz_mov_ps(live, exp_nonpositive(_mm512_sub_ps(_mm512_loadu_ps(row + p0), top)));
        _mm512_storeu_ps(row + p0, e);
        sum = _mm512_add_ps(sum, e);
    }
    return 1.0f / _mm512_reduce_add_ps(sum);
}

}  // namespace vocrit::packed_loads

#endif

// ---- 8-lane loads (AVX2 with FMA and F16C), for processors without AVX-512: the packed
// products, the tiled attention and the step and few-query attention's narrow paths. ----
#if defined(VOCRIT_PACKED_X86)

#ifndef VOCRIT_AVX2
#define VOCRIT_AVX2 __attribute__((target("avx2,fma,f16c")))
#endif

namespace vocrit::packed_loads8 {

using packed_loads::kQ8Block;

// All ones in the first n lanes (none for n <= 0, all for n >= 8).
VOCRIT_AVX2 inline __m256i low_lanes(int64_t n) {
    const int m = static_cast<int>(n < 0 ? 0 : n > 8 ? 8 : n);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(m), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

VOCRIT_AVX2 inline float half_to_float(const void * p) {
    uint16_t h;
    std::memcpy(&h, p, sizeof h);
    return _cvtsh_ss(h);
}

// 8 values of row `row` from column `col` on (all of them in the row; for 8-bit blocks, in one
// block). The 8-bit values are scaled as the 16-lane load scales them: the same bits.
template <weight_form F>
VOCRIT_AVX2 inline __m256 load_row(const char * row, int64_t col) {
    if constexpr (F == weight_form::f32) {
        return _mm256_loadu_ps(reinterpret_cast<const float *>(row) + col);
    } else if constexpr (F == weight_form::f16) {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(reinterpret_cast<const uint16_t *>(row) + col)));
    } else {
        const char * block = row + (col / 32) * kQ8Block;
        const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(block + 2 + col % 32))));
        return _mm256_mul_ps(v, _mm256_set1_ps(half_to_float(block)));
    }
}

// The first n < 8 of them, the rest zero (AVX2 has no masked loads of half floats or bytes).
template <weight_form F>
VOCRIT_AVX2 inline __m256 load_row_part(const char * row, int64_t col, int n) {
    alignas(32) float t[8] = {};
    for (int i = 0; i < n; ++i) {
        if constexpr (F == weight_form::f32) {
            t[i] = reinterpret_cast<const float *>(row)[col + i];
        } else if constexpr (F == weight_form::f16) {
            t[i] = half_to_float(row + (col + i) * 2);
        } else {
            const char * block = row + ((col + i) / 32) * kQ8Block;
            t[i] = static_cast<float>(static_cast<int8_t>(block[2 + (col + i) % 32])) * half_to_float(block);
        }
    }
    return _mm256_load_ps(t);
}

// Eight values at p, widened from half floats where f16.
template <bool f16>
VOCRIT_AVX2 inline __m256 load(const void * p) {
    if constexpr (f16) return _mm256_cvtph_ps(_mm_loadu_si128(static_cast<const __m128i *>(p)));
    return _mm256_loadu_ps(static_cast<const float *>(p));
}

// The first n (0 < n < 8) values at p, the other lanes zero; nothing past them is read (a row's
// end may be the end of its buffer).
template <bool f16>
VOCRIT_AVX2 inline __m256 load_part(const void * p, int n) {
    if constexpr (!f16) {
        return _mm256_maskload_ps(static_cast<const float *>(p), low_lanes(n));
    } else {
        if (n % 2 == 0) {
            const __m128i m = _mm_cmpgt_epi32(_mm_set1_epi32(n / 2), _mm_setr_epi32(0, 1, 2, 3));
            return _mm256_cvtph_ps(_mm_maskload_epi32(static_cast<const int *>(p), m));
        }
        alignas(16) uint16_t h[8] = {};
        std::memcpy(h, p, static_cast<size_t>(n) * sizeof(uint16_t));
        return _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i *>(h)));
    }
}

// Lane t: the sum of c[t]'s eight lanes, every one by the same tree ((0+1)+(2+3))+((4+5)+(6+7)),
// so that a sum does not depend on the lane it takes.
VOCRIT_AVX2 inline __m256 lane_sums(const __m256 c[8]) {
    const __m256 b0 = _mm256_hadd_ps(_mm256_hadd_ps(c[0], c[1]), _mm256_hadd_ps(c[2], c[3]));
    const __m256 b1 = _mm256_hadd_ps(_mm256_hadd_ps(c[4], c[5]), _mm256_hadd_ps(c[6], c[7]));
    return _mm256_add_ps(_mm256_permute2f128_ps(b0, b1, 0x20), _mm256_permute2f128_ps(b0, b1, 0x31));
}

// The sum of a's lanes in the order of the CPU backend's 8-lane reductions.
VOCRIT_AVX2 inline float sum(__m256 a) {
    __m128 s = _mm_add_ps(_mm256_extractf128_ps(a, 1), _mm256_castps256_ps128(a));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// The largest of a's lanes.
VOCRIT_AVX2 inline float max(__m256 a) {
    __m128 s = _mm_max_ps(_mm256_extractf128_ps(a, 1), _mm256_castps256_ps128(a));
    s = _mm_max_ps(s, _mm_movehl_ps(s, s));
    s = _mm_max_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// packed_loads::softmax_numerators in 8-lane vectors: e^(s - max) in place over a row's first n
// values (n >= 1), zero from there to `end` (a multiple of 8, at least n); returns the reciprocal
// of their total.
VOCRIT_AVX2 inline float softmax_numerators(float * row, int64_t n, int64_t end) {
    __m256 mx = _mm256_set1_ps(-INFINITY);
    int64_t p = 0;
    for (; p + 8 <= n; p += 8) mx = _mm256_max_ps(mx, _mm256_loadu_ps(row + p));
    float top = max(mx);
    for (; p < n; ++p) top = std::max(top, row[p]);
    const __m256 t = _mm256_set1_ps(top);
    __m256 total = _mm256_setzero_ps();
    for (p = 0; p < end; p += 8) {
        const __m256 live = _mm256_castsi256_ps(low_lanes(n - p));
        const __m256 e = _mm256_and_ps(live, vector_exp::expf8(_mm256_sub_ps(_mm256_loadu_ps(row + p), t)));
        _mm256_storeu_ps(row + p, e);
        total = _mm256_add_ps(total, e);
    }
    return 1.0f / sum(total);
}

}  // namespace vocrit::packed_loads8

#endif
