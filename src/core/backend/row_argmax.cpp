// The argmax nodes (see row_argmax.h).
//
// Parts node: F32 [4, parts, rows]; part p of row r holds the part's largest value, the last
// position holding it (an int32's bits; -1 for an empty part) and whether the part holds a NaN.
// Join node: each row's parts in order, a later part taking an equal value (so the last position
// of the largest value wins, as in ggml's scan); a row with a NaN is scanned as ggml scans it.
#include "core/backend/row_argmax.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/backend/cpu_isa.h"
#include "core/backend/packed_loads.h"
#include "ggml-cpu.h"

namespace vocrit {

namespace {

constexpr int64_t kPart = 8192;  // values of a row per unit of work

struct Part {
    float max;
    int32_t idx;
    int32_t nan;
    int32_t pad;
};
static_assert(sizeof(Part) == 4 * sizeof(float), "a part is four floats of the parts node");

// ggml's scan: the last position of the largest value, a NaN resetting the running maximum.
int32_t plain_scan(const float * x, int64_t n) {
    float max = -INFINITY;
    int32_t idx = 0;
    for (int64_t i = 0; i < n; ++i) {
        max = max > x[i] ? max : x[i];
        if (max == x[i]) idx = static_cast<int32_t>(i);
    }
    return idx;
}

Part last_max(const float * x, int64_t i0, int64_t i1, float max) {
    for (int64_t j = i1 - 1; j >= i0; --j) {
        if (x[j] == max) return Part{max, static_cast<int32_t>(j), 0, 0};
    }
    return Part{-INFINITY, -1, 0, 0};
}

Part part_plain(const float * x, int64_t i0, int64_t i1) {
    float max = -INFINITY;
    for (int64_t i = i0; i < i1; ++i) {
        if (x[i] != x[i]) return Part{-INFINITY, -1, 1, 0};
        max = std::max(max, x[i]);
    }
    return last_max(x, i0, i1, max);
}

#if defined(VOCRIT_PACKED_X86)
VOCRIT_AVX512 Part part_avx512(const float * x, int64_t i0, int64_t i1) {
    __m512 vmax = _mm512_set1_ps(-INFINITY);
    __mmask16 unord = 0;
    int64_t i = i0;
    for (; i + 16 <= i1; i += 16) {
        const __m512 v = _mm512_loadu_ps(x + i);
        unord |= _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
        vmax = _mm512_max_ps(vmax, v);
    }
    if (i < i1) {
        const __mmask16 m = packed_loads::low_lanes(i1 - i);
        const __m512 v = _mm512_mask_loadu_ps(_mm512_set1_ps(-INFINITY), m, x + i);
        unord |= _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
        vmax = _mm512_max_ps(vmax, v);
    }
    if (unord != 0) return Part{-INFINITY, -1, 1, 0};
    return last_max(x, i0, i1, _mm512_reduce_max_ps(vmax));
}

// Eight lanes, two running maxima (a part is read from memory, and two keep up with it); the
// last few values one by one.
VOCRIT_AVX2 Part part_avx2(const float * x, int64_t i0, int64_t i1) {
    __m256 m0 = _mm256_set1_ps(-INFINITY);
    __m256 m1 = m0;
    __m256 unord = _mm256_setzero_ps();
    int64_t i = i0;
    for (; i + 16 <= i1; i += 16) {
        const __m256 a = _mm256_loadu_ps(x + i);
        const __m256 b = _mm256_loadu_ps(x + i + 8);
        unord = _mm256_or_ps(unord, _mm256_cmp_ps(a, b, _CMP_UNORD_Q));  // a NaN in either
        m0 = _mm256_max_ps(m0, a);
        m1 = _mm256_max_ps(m1, b);
    }
    for (; i + 8 <= i1; i += 8) {
        const __m256 a = _mm256_loadu_ps(x + i);
        unord = _mm256_or_ps(unord, _mm256_cmp_ps(a, a, _CMP_UNORD_Q));
        m0 = _mm256_max_ps(m0, a);
    }
    if (_mm256_movemask_ps(unord) != 0) return Part{-INFINITY, -1, 1, 0};
    float max = packed_loads8::max(_mm256_max_ps(m0, m1));
    for (; i < i1; ++i) {
        if (x[i] != x[i]) return Part{-INFINITY, -1, 1, 0};
        max = std::max(max, x[i]);
    }
    return last_max(x, i0, i1, max);
}
#endif

Part part_of(const float * x, int64_t i0, int64_t i1) {
#if defined(VOCRIT_PACKED_X86)
    if (kernel_isa_has(cpu_isa::avx512)) return part_avx512(x, i0, i1);
    if (kernel_isa_has(cpu_isa::avx2)) return part_avx2(x, i0, i1);
#endif
    return part_plain(x, i0, i1);
}

void parts_node(ggml_tensor * dst, int ith, int nth, void *) {
    (void) nth;
    const ggml_tensor * src = dst->src[0];
    const int64_t n = src->ne[0];
    const int64_t parts = dst->ne[1];
    const int64_t units = parts * dst->ne[2];
    for (int64_t u = ith; u < units; u = ggml_cpu_custom_next_unit(static_cast<int>(u))) {
        const int64_t row = u / parts;
        const int64_t p = u % parts;
        const auto * x = reinterpret_cast<const float *>(static_cast<const char *>(src->data) + row * src->nb[1]);
        const Part part = part_of(x, std::min(n, p * kPart), std::min(n, (p + 1) * kPart));
        std::memcpy(static_cast<char *>(dst->data) + row * dst->nb[2] + p * dst->nb[1], &part, sizeof part);
    }
}

void join_node(ggml_tensor * dst, int ith, int nth, void *) {
    (void) nth;
    const ggml_tensor * parts = dst->src[0];
    const ggml_tensor * src = dst->src[1];
    const int64_t rows = dst->ne[0];
    for (int64_t r = ith; r < rows; r = ggml_cpu_custom_next_unit(static_cast<int>(r))) {
        Part best{-INFINITY, -1, 0, 0};
        bool nan = false;
        for (int64_t p = 0; p < parts->ne[1]; ++p) {
            Part part;
            std::memcpy(&part, static_cast<const char *>(parts->data) + r * parts->nb[2] + p * parts->nb[1],
                        sizeof part);
            nan = nan || part.nan != 0;
            if (part.idx >= 0 && (best.idx < 0 || part.max >= best.max)) best = part;
        }
        int32_t v = best.idx;
        if (nan || v < 0) {
            v = plain_scan(reinterpret_cast<const float *>(static_cast<const char *>(src->data) + r * src->nb[1]),
                           src->ne[0]);
        }
        static_cast<int32_t *>(dst->data)[r] = v;
    }
}

}  // namespace

ggml_tensor * row_argmax(ggml_context * ctx, ggml_tensor * logits, bool cpu) {
    const bool fits = cpu && logits->type == GGML_TYPE_F32 && logits->nb[0] == sizeof(float) && logits->ne[0] >= 1 &&
                      logits->ne[0] <= INT32_MAX && logits->ne[2] == 1 && logits->ne[3] == 1;
    if (!fits) return ggml_argmax(ctx, logits);
    const int64_t parts = (logits->ne[0] + kPart - 1) / kPart;
    ggml_tensor * args[1] = {logits};
    ggml_tensor * p = ggml_custom_4d(ctx, GGML_TYPE_F32, 4, parts, logits->ne[1], 1, args, 1, &parts_node,
                                     GGML_N_TASKS_MAX, nullptr);
    ggml_tensor * join_args[2] = {p, logits};
    return ggml_custom_4d(ctx, GGML_TYPE_I32, logits->ne[1], 1, 1, 1, join_args, 2, &join_node, GGML_N_TASKS_MAX,
                          nullptr);
}

}  // namespace vocrit
