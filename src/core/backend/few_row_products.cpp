// The few-row product (see few_row_products.h).
//
// Four weight rows and up to four input rows at a time: every step over sixteen columns loads
// four weight vectors (widened from half floats or 8-bit blocks on the way) and four input
// vectors, and does sixteen independent multiply-adds into sixteen accumulators. With more
// input rows the columns go in chunks, so that the four weight rows' chunk stays in the
// first-level cache while each group of input rows passes over it; the accumulators wait in
// memory between chunks, which does not change their sums.
#include "core/backend/few_row_products.h"

#include <algorithm>

#include "core/backend/packed_loads.h"

namespace vocrit {

#if defined(VOCRIT_PACKED_X86)

namespace {

using packed_loads::load_row;

constexpr int kFr = 4;          // weight rows per pass
constexpr int kFj = 4;          // input rows per register group
constexpr int64_t kFc = 512;    // columns per chunk when the input rows take several groups
constexpr int64_t kFs = kFewRowsMax;  // accumulators per weight row

// Byte offset of column `col` in a weight row.
template <weight_form F>
constexpr int64_t col_bytes(int64_t col) {
    if constexpr (F == weight_form::f32) {
        return col * 4;
    } else if constexpr (F == weight_form::f16) {
        return col * 2;
    } else {
        return col / 32 * static_cast<int64_t>(packed_loads::kQ8Block);
    }
}

// acc[r*kFs + j] += lane-wise products of weight row r and input row j over [col0, col0 + kc).
// With `next`, the same columns of the next weight rows come into the cache meanwhile: the
// hardware prefetchers lose the rows' streams at every jump to the next rows, and without this
// one thread reads the weights at about half its read bandwidth.
template <weight_form F, int R, int J>
VOCRIT_AVX512 void few_tile(const char * const w[kFr], const float * const bj[kFj], int64_t col0, int64_t kc,
                            __m512 * acc, const char * const * next) {
    __m512 x[R][J];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int j = 0; j < J; ++j) x[r][j] = acc[r * kFs + j];
    }
    int64_t l = 0;
    for (; l + 16 <= kc; l += 16) {
        if (next != nullptr) {
#pragma GCC unroll 4
            for (int r = 0; r < kFr; ++r) _mm_prefetch(next[r] + col_bytes<F>(col0 + l), _MM_HINT_T0);
        }
        __m512 a[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) a[r] = load_row<F>(w[r], col0 + l, 0xFFFF);
#pragma GCC unroll 4
        for (int j = 0; j < J; ++j) {
            const __m512 bv = _mm512_loadu_ps(bj[j] + col0 + l);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) x[r][j] = _mm512_fmadd_ps(a[r], bv, x[r][j]);
        }
    }
    if (l < kc) {
        const __mmask16 mask = static_cast<__mmask16>((1u << (kc - l)) - 1u);
        __m512 a[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) a[r] = load_row<F>(w[r], col0 + l, mask);
#pragma GCC unroll 4
        for (int j = 0; j < J; ++j) {
            const __m512 bv = _mm512_maskz_loadu_ps(mask, bj[j] + col0 + l);
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) x[r][j] = _mm512_fmadd_ps(a[r], bv, x[r][j]);
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int j = 0; j < J; ++j) acc[r * kFs + j] = x[r][j];
    }
}

template <weight_form F>
using tile_fn = void (*)(const char * const *, const float * const *, int64_t, int64_t, __m512 *,
                         const char * const *);

template <weight_form F>
constexpr tile_fn<F> kTiles[kFr][kFj] = {
    {&few_tile<F, 1, 1>, &few_tile<F, 1, 2>, &few_tile<F, 1, 3>, &few_tile<F, 1, 4>},
    {&few_tile<F, 2, 1>, &few_tile<F, 2, 2>, &few_tile<F, 2, 3>, &few_tile<F, 2, 4>},
    {&few_tile<F, 3, 1>, &few_tile<F, 3, 2>, &few_tile<F, 3, 3>, &few_tile<F, 3, 4>},
    {&few_tile<F, 4, 1>, &few_tile<F, 4, 2>, &few_tile<F, 4, 3>, &few_tile<F, 4, 4>},
};

template <weight_form F>
VOCRIT_AVX512 void few_rows(int64_t m, int64_t n, int64_t k, const char * a, size_t row_bytes, const float * b,
                            int64_t ldb, float * c, int64_t ldc) {
    __m512 acc[kFr * kFs];
    const float * bj[kFewRowsMax];
    for (int64_t j = 0; j < n; ++j) bj[j] = b + j * ldb;
    // One pass over all columns when the input rows fit one group (nothing to keep in cache).
    const int64_t chunk = n <= kFj ? k : kFc;
    for (int64_t i0 = 0; i0 < m; i0 += kFr) {
        const int rows = static_cast<int>(std::min<int64_t>(kFr, m - i0));
        const char * w[kFr];
        for (int r = 0; r < kFr; ++r) w[r] = a + (i0 + std::min(r, rows - 1)) * row_bytes;
        // The next pass's rows (the last one's own rows on the last pass: already cached).
        const char * next[kFr];
        const int64_t n0 = i0 + kFr < m ? i0 + kFr : i0;
        for (int r = 0; r < kFr; ++r) next[r] = a + std::min<int64_t>(n0 + r, m - 1) * row_bytes;
        for (int r = 0; r < rows; ++r) {
            for (int64_t j = 0; j < n; ++j) acc[r * kFs + j] = _mm512_setzero_ps();
        }
        for (int64_t kk = 0; kk < k; kk += chunk) {
            const int64_t kc = std::min(chunk, k - kk);
            for (int64_t j0 = 0; j0 < n; j0 += kFj) {
                const int cols = static_cast<int>(std::min<int64_t>(kFj, n - j0));
                kTiles<F>[rows - 1][cols - 1](w, bj + j0, kk, kc, acc + j0, j0 == 0 ? next : nullptr);
            }
        }
        for (int r = 0; r < rows; ++r) {
            for (int64_t j = 0; j < n; ++j) c[j * ldc + i0 + r] = _mm512_reduce_add_ps(acc[r * kFs + j]);
        }
    }
}

}  // namespace

void few_row_product(weight_form form, int64_t m, int64_t n, int64_t k, const void * a, size_t a_row_bytes,
                     const float * b, int64_t ldb, float * c, int64_t ldc) {
    if (n < 1 || n > kFewRowsMax) {
        return;
    }
    const char * rows = static_cast<const char *>(a);
    switch (form) {
        case weight_form::f32: few_rows<weight_form::f32>(m, n, k, rows, a_row_bytes, b, ldb, c, ldc); break;
        case weight_form::f16: few_rows<weight_form::f16>(m, n, k, rows, a_row_bytes, b, ldb, c, ldc); break;
        case weight_form::q8_0: few_rows<weight_form::q8_0>(m, n, k, rows, a_row_bytes, b, ldb, c, ldc); break;
    }
}

#else

void few_row_product(weight_form, int64_t, int64_t, int64_t, const void *, size_t, const float *, int64_t, float *,
                     int64_t) {}

#endif

}  // namespace vocrit
