// The few-row product (see few_row_products.h).
//
// Up to four input rows: four weight rows at a time, one from each quarter of the rows, every
// input row against each while it is in registers (one accumulator per weight row and input
// row). Each quarter is a stream read in address order; on one thread one stream alone reads
// the more slowly the more input rows it carries, four of them read four input rows as fast as
// one stream reads one. (Four neighbouring rows side by side lose about a quarter instead.) The
// rows left over go one at a time.
//
// More input rows: four weight rows (from the four quarters as well, but side by side for 8-bit
// blocks and for the rows left over) and four input rows at a time, every step over sixteen
// columns loading four weight vectors (widened from half floats or 8-bit blocks on the way) and
// four input vectors for sixteen independent multiply-adds. The columns go in chunks, so that
// the four weight rows' chunk stays in the first-level cache while each group of input rows
// passes over it; the accumulators wait in memory between chunks, which does not change their
// sums.
//
// Both prefetch the weight themselves, a fixed distance ahead of each stream in address order
// and at the rate they read it: the hardware prefetchers restart at every page, and without
// this one thread reads at about two thirds of the rate it can (the head of a 51,865-word
// vocabulary, 106 MB in single precision, over two prompt rows: 5.9 -> 4.0 ms).
#include "core/backend/few_row_products.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/backend/packed_loads.h"

namespace vocrit {

#if defined(VOCRIT_PACKED_X86)

namespace {

using packed_loads::load_row;

constexpr int kFr = 4;          // weight rows per pass
constexpr int kFj = 4;          // input rows per register group
constexpr int64_t kFc = 512;    // columns per chunk when the input rows take several groups
constexpr int64_t kFs = kFewRowsMax;  // accumulators per weight row
constexpr int64_t kAhead = 8192;       // prefetch distance in bytes, four rows side by side
constexpr int64_t kEachAhead = 16384;  // and one row at a time (each the best of 4, 8, 16, 32 KB)
constexpr int kStreams = kFr;          // weight-row streams of the product with up to kFj input rows
constexpr int64_t kStreamAhead = 1024; // and each one's prefetch distance (the best of 0.5-4 KB)
constexpr int64_t kLine = 64;

// Columns per cache line of a weight row, in steps of sixteen (8-bit blocks: about a line).
template <weight_form F>
constexpr int64_t line_steps() {
    return F == weight_form::f32 ? 1 : F == weight_form::f16 ? 2 : 4;
}

// The weight's prefetch streams over one pass: one line from each `at` per line of the rows,
// each then moving on by `step`, never past `last` (addresses as integers: the streams run past
// the end of small weights).
struct Ahead {
    uintptr_t at[kFr];  // one address per stream
    uintptr_t step;     // bytes each moves on per line of the rows
    uintptr_t last;
};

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

// x[r][j] += lane-wise products of weight row r and input row j over sixteen columns from col
// (those the mask holds).
template <weight_form F, int R, int J>
VOCRIT_AVX512 inline void few_step(const char * const w[kFr], const float * const bj[kFj], int64_t col, __mmask16 mask,
                                   __m512 (&x)[R][J]) {
    __m512 a[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) a[r] = load_row<F>(w[r], col, mask);
#pragma GCC unroll 4
    for (int j = 0; j < J; ++j) {
        const __m512 bv = _mm512_maskz_loadu_ps(mask, bj[j] + col);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) x[r][j] = _mm512_fmadd_ps(a[r], bv, x[r][j]);
    }
}

// acc[r*kFs + j] += lane-wise products of weight row r and input row j over [col0, col0 + kc)
// (from zero when col0 is 0). On the last columns (out set) the sums go to out[j*ldc + r*rs]
// instead. With `ahead`, the streams move on with the rows this reads.
template <weight_form F, int R, int J>
VOCRIT_AVX512 void few_tile(const char * const w[kFr], const float * const bj[kFj], int64_t col0, int64_t kc,
                            __m512 * acc, Ahead * ahead, float * out, int64_t ldc, int64_t rs) {
    __m512 x[R][J];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int j = 0; j < J; ++j) x[r][j] = col0 == 0 ? _mm512_setzero_ps() : acc[r * kFs + j];
    }
    uintptr_t at[kFr] = {};
    uintptr_t step = 0, last = 0;
    if (ahead != nullptr) {
        for (int r = 0; r < kFr; ++r) at[r] = ahead->at[r];
        step = ahead->step;
        last = ahead->last;
    }
    // Sixteen columns at a time; with the stream, kFr lines of it before each line of the rows.
    constexpr int64_t unit = 16 * line_steps<F>();
    int64_t l = 0;
    if (ahead != nullptr) {
        for (; l + unit <= kc; l += unit) {
#pragma GCC unroll 4
            for (int r = 0; r < kFr; ++r) {
                _mm_prefetch(reinterpret_cast<const char *>(std::min<uintptr_t>(at[r], last)), _MM_HINT_T0);
                at[r] += step;
            }
#pragma GCC unroll 4
            for (int64_t u = 0; u < unit; u += 16) few_step<F, R, J>(w, bj, col0 + l + u, 0xFFFF, x);
        }
    }
    for (; l + 16 <= kc; l += 16) few_step<F, R, J>(w, bj, col0 + l, 0xFFFF, x);
    if (l < kc) few_step<F, R, J>(w, bj, col0 + l, static_cast<__mmask16>((1u << (kc - l)) - 1u), x);
    if (ahead != nullptr) {
        for (int r = 0; r < kFr; ++r) ahead->at[r] = at[r];
    }
    if (out != nullptr) {
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
            for (int j = 0; j < J; ++j) out[j * ldc + r * rs] = _mm512_reduce_add_ps(x[r][j]);
        }
        return;
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int j = 0; j < J; ++j) acc[r * kFs + j] = x[r][j];
    }
}

template <weight_form F>
using tile_fn = void (*)(const char * const *, const float * const *, int64_t, int64_t, __m512 *, Ahead *, float *,
                         int64_t, int64_t);

template <weight_form F>
constexpr tile_fn<F> kTiles[kFr][kFj] = {
    {&few_tile<F, 1, 1>, &few_tile<F, 1, 2>, &few_tile<F, 1, 3>, &few_tile<F, 1, 4>},
    {&few_tile<F, 2, 1>, &few_tile<F, 2, 2>, &few_tile<F, 2, 3>, &few_tile<F, 2, 4>},
    {&few_tile<F, 3, 1>, &few_tile<F, 3, 2>, &few_tile<F, 3, 3>, &few_tile<F, 3, 4>},
    {&few_tile<F, 4, 1>, &few_tile<F, 4, 2>, &few_tile<F, 4, 3>, &few_tile<F, 4, 4>},
};

// Weight rows row[0 .. R) against the J input rows over all k columns, every input row against
// each while it is in registers; each row's stream is prefetched `ahead` bytes before it is
// read. Row r's sums go to c[j*ldc + r*rs].
template <weight_form F, int R, int J>
VOCRIT_AVX512 void each_pass(const char * const row[kFr], const float * const bj[kFj], int64_t k, int64_t ahead,
                             uintptr_t last, float * c, int64_t ldc, int64_t rs) {
    constexpr int64_t unit = 16 * line_steps<F>();
    __m512 x[R][J];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int j = 0; j < J; ++j) x[r][j] = _mm512_setzero_ps();
    }
    uintptr_t at[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) at[r] = reinterpret_cast<uintptr_t>(row[r]) + ahead;
    int64_t l = 0;
    for (; l + unit <= k; l += unit) {
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            _mm_prefetch(reinterpret_cast<const char *>(std::min(at[r], last)), _MM_HINT_T0);
            at[r] += kLine;
        }
#pragma GCC unroll 4
        for (int64_t u = 0; u < unit; u += 16) few_step<F, R, J>(row, bj, l + u, 0xFFFF, x);
    }
    for (; l + 16 <= k; l += 16) few_step<F, R, J>(row, bj, l, 0xFFFF, x);
    if (l < k) few_step<F, R, J>(row, bj, l, static_cast<__mmask16>((1u << (k - l)) - 1u), x);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
        for (int j = 0; j < J; ++j) c[j * ldc + r * rs] = _mm512_reduce_add_ps(x[r][j]);
    }
}

// Up to kFj input rows, four streams of weight rows at once: rows i, q + i, 2q + i and 3q + i of
// the m = 4q (+ up to three) rows, each stream prefetched kStreamAhead bytes ahead of itself. On
// one thread over the 556 MB of a 12-layer decoder in single precision (278 MB in half floats),
// four input rows read 9-11 GB/s one row at a time (half floats 7-10) and 11-14 GB/s in four
// streams (half floats 10-13), what one row at a time reads for a single input row. The rows
// left over, and calls with fewer than four rows, go one at a time, the stream kEachAhead bytes
// ahead.
template <weight_form F, int J>
VOCRIT_AVX512 void few_each(int64_t m, int64_t k, const char * a, size_t row_bytes, const float * const bj[kFj],
                            float * c, int64_t ldc, uintptr_t last) {
    const int64_t rb = static_cast<int64_t>(row_bytes);
    const int64_t q = m / kStreams;
    for (int64_t i = 0; i < q; ++i) {
        const char * const row[kFr] = {a + i * rb, a + (q + i) * rb, a + (2 * q + i) * rb, a + (3 * q + i) * rb};
        each_pass<F, kStreams, J>(row, bj, k, kStreamAhead, last, c + i, ldc, q);
    }
    for (int64_t i = kStreams * q; i < m; ++i) {
        const char * const row[kFr] = {a + i * rb};
        each_pass<F, 1, J>(row, bj, k, kEachAhead, last, c + i, ldc, 0);
    }
}

template <weight_form F>
VOCRIT_AVX512 void few_rows(int64_t m, int64_t n, int64_t k, const char * a, size_t row_bytes, const float * b,
                            int64_t ldb, float * c, int64_t ldc) {
    __m512 acc[kFr * kFs];
    const float * bj[kFewRowsMax];
    for (int64_t j = 0; j < n; ++j) bj[j] = b + j * ldb;
    const uintptr_t last =
        reinterpret_cast<uintptr_t>(a + (m - 1) * static_cast<int64_t>(row_bytes) + col_bytes<F>(k - 1));
    switch (n) {
        case 1: few_each<F, 1>(m, k, a, row_bytes, bj, c, ldc, last); return;
        case 2: few_each<F, 2>(m, k, a, row_bytes, bj, c, ldc, last); return;
        case 3: few_each<F, 3>(m, k, a, row_bytes, bj, c, ldc, last); return;
        case 4: few_each<F, 4>(m, k, a, row_bytes, bj, c, ldc, last); return;
        default: break;
    }
    // Four streams (rows i, q + i, 2q + i, 3q + i), each prefetched kStreamAhead bytes ahead of
    // itself, then the rows left over side by side, one stream kAhead bytes ahead. 8-bit blocks
    // keep all rows side by side: there the widening, not the reading, sets the pace, and four
    // streams were no faster on one thread and a few per cent slower on eight.
    const int64_t rb = static_cast<int64_t>(row_bytes);
    const int64_t q = F == weight_form::q8_0 ? 0 : m / kFr;
    auto pass = [&](int64_t i0, int rows, int64_t rs, Ahead & ahead) {
        const char * w[kFr];
        for (int r = 0; r < kFr; ++r) w[r] = a + (i0 + std::min(r, rows - 1) * rs) * rb;
        for (int64_t kk = 0; kk < k; kk += kFc) {
            const int64_t kc = std::min(kFc, k - kk);
            for (int64_t j0 = 0; j0 < n; j0 += kFj) {
                const int cols = static_cast<int>(std::min<int64_t>(kFj, n - j0));
                kTiles<F>[rows - 1][cols - 1](w, bj + j0, kk, kc, acc + j0, j0 == 0 ? &ahead : nullptr,
                                              kk + kc == k ? c + j0 * ldc + i0 : nullptr, ldc, rs);
            }
        }
    };
    for (int64_t i = 0; i < q; ++i) {
        Ahead ahead;
        for (int r = 0; r < kFr; ++r) ahead.at[r] = reinterpret_cast<uintptr_t>(a + (r * q + i) * rb) + kStreamAhead;
        ahead.step = kLine;
        ahead.last = last;
        pass(i, kFr, q, ahead);
    }
    for (int64_t i0 = kFr * q; i0 < m; i0 += kFr) {
        // Rows lie one after the other (or with gaps, which the stream then partly misses).
        Ahead ahead;
        for (int r = 0; r < kFr; ++r) ahead.at[r] = reinterpret_cast<uintptr_t>(a + i0 * rb) + kAhead + r * kLine;
        ahead.step = kFr * kLine;
        ahead.last = last;
        pass(i0, static_cast<int>(std::min<int64_t>(kFr, m - i0)), 1, ahead);
    }
}

// The input rows where every row starts on a cache line: b itself when it does (ld = ldb), else
// a copy in this thread's scratch (ld = k rounded up to sixteen). Tensors are only 32-byte
// aligned, and a 16-lane load across two lines reads both: with an input load for every input
// row beside each weight vector, four rows read a 1 MB weight at 14 GB/s instead of 28. The
// copy is a few KB against the megabytes of the weight, and the values are the same.
const float * lined_rows(const float * b, int64_t n, int64_t k, int64_t ldb, int64_t * ld) {
    if (reinterpret_cast<uintptr_t>(b) % kLine == 0 && ldb % 16 == 0) {
        *ld = ldb;
        return b;
    }
    thread_local std::vector<float> buf;
    const int64_t stride = (k + 15) / 16 * 16;
    const size_t need = static_cast<size_t>(n * stride) + 16;
    if (buf.size() < need) buf.resize(need);
    float * out = reinterpret_cast<float *>((reinterpret_cast<uintptr_t>(buf.data()) + kLine - 1) & ~uintptr_t{kLine - 1});
    for (int64_t j = 0; j < n; ++j) std::memcpy(out + j * stride, b + j * ldb, static_cast<size_t>(k) * sizeof(float));
    *ld = stride;
    return out;
}

}  // namespace

void few_row_product(weight_form form, int64_t m, int64_t n, int64_t k, const void * a, size_t a_row_bytes,
                     const float * b, int64_t ldb, float * c, int64_t ldc) {
    if (n < 1 || n > kFewRowsMax) {
        return;
    }
    b = lined_rows(b, n, k, ldb, &ldb);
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
