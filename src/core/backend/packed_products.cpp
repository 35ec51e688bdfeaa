// The packed weight-by-input product (see packed_products.h).
//
// Outer-product form: the weight's rows are vectorised, 32 at a time (two 16-lane registers),
// and twelve input rows are broadcast one value at a time, so every step of the inner loop is
// two loads, twelve broadcasts and 24 independent fused multiply-adds on 24 accumulators.
// The weight arrives row by row (each row contiguous along k), so a panel of 32 rows and up to
// kKc columns is transposed into [column][row] order first, 16 x 16 values per step; the half
// and 8-bit forms are widened during that transpose, so they cost what single precision costs.
// The input rows are read where they lie: a panel of twelve of them over kKc columns stays in
// the first-level cache while the weight panel moves past it.
//
// Calls over many weight rows (a whole product on one thread) take a second form, the other way
// round: 128 input rows are vectorised, transposed once per call, and the weight's values are
// broadcast straight from its rows, so nothing is transposed per weight panel. It saves that
// transpose and reads each weight value once, which is where the first form loses most when
// the weight streams from memory.
//
// Calls with few input rows go to the few-row product instead (few_row_products.h).
#include "core/backend/packed_products.h"
#include "core/backend/cpu_isa.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/backend/few_row_products.h"
#include "core/backend/packed_loads.h"

namespace vocrit {

#if defined(VOCRIT_PACKED_X86)

namespace {

using packed_loads::kQ8Block;
using packed_loads::load_row;

constexpr int kMr = 32;        // weight rows per panel (two registers)
constexpr int kNr = 12;        // input rows per step
constexpr int64_t kKc = 256;   // columns per panel (a panel fills two thirds of the first-level
                               // cache); a multiple of 32 for the 8-bit blocks
constexpr int64_t kMb = 64;    // weight rows whose results stay in cache over all columns

// In place: r[i] lane j becomes the old r[j] lane i.
VOCRIT_AVX512 inline void transpose16(__m512 r[16]) {
    __m512 t[16];
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    __m512 u[16];
    for (int i = 0; i < 4; ++i) {
        const __m512d t0 = _mm512_castps_pd(t[4 * i]), t1 = _mm512_castps_pd(t[4 * i + 1]);
        const __m512d t2 = _mm512_castps_pd(t[4 * i + 2]), t3 = _mm512_castps_pd(t[4 * i + 3]);
        u[4 * i + 0] = _mm512_castpd_ps(_mm512_unpacklo_pd(t0, t2));
        u[4 * i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(t0, t2));
        u[4 * i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(t1, t3));
        u[4 * i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(t1, t3));
    }
    // u[4g + c], lane q: rows 4g..4g+3 of column 4q + c.
    for (int c = 0; c < 4; ++c) {
        const __m512 x0 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0x44);
        const __m512 x1 = _mm512_shuffle_f32x4(u[c], u[4 + c], 0xEE);
        const __m512 x2 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0x44);
        const __m512 x3 = _mm512_shuffle_f32x4(u[8 + c], u[12 + c], 0xEE);
        r[c] = _mm512_shuffle_f32x4(x0, x2, 0x88);
        r[4 + c] = _mm512_shuffle_f32x4(x0, x2, 0xDD);
        r[8 + c] = _mm512_shuffle_f32x4(x1, x3, 0x88);
        r[12 + c] = _mm512_shuffle_f32x4(x1, x3, 0xDD);
    }
}

// Rows [0, rows) and columns [col0, col0 + kc) of a matrix whose row i starts at a + i*row_bytes,
// transposed into out[l*Width + r] (rows <= Width); rows past `rows` are zero. Weight panels are
// 32 wide, input blocks 128.
template <weight_form F, int Width>
VOCRIT_AVX512 void transpose_rows(const char * a, size_t row_bytes, int64_t rows, int64_t col0, int64_t kc,
                                  float * out) {
    for (int h = 0; h < Width / 16; ++h) {
        const int64_t here = std::max<int64_t>(0, std::min<int64_t>(16, rows - 16 * h));
        for (int64_t l = 0; l < kc; l += 16) {
            const int cols = static_cast<int>(std::min<int64_t>(16, kc - l));
            const __mmask16 mask = static_cast<__mmask16>((1u << cols) - 1u);
            __m512 r[16];
            for (int i = 0; i < 16; ++i) {
                r[i] = i < here ? load_row<F>(a + (16 * h + i) * row_bytes, col0 + l, mask) : _mm512_setzero_ps();
            }
            transpose16(r);
            float * dst = out + l * Width + 16 * h;
            for (int c = 0; c < cols; ++c) {
                _mm512_store_ps(dst + c * Width, r[c]);
            }
        }
    }
}

// C rows j < NR (stride ldc), lanes by m0/m1, += or = the panel's product over kc columns.
template <int NR>
VOCRIT_AVX512 void micro(int64_t kc, const float * ap, const float * b, int64_t ldb, float * c, int64_t ldc,
                         bool accumulate, __mmask16 m0, __mmask16 m1) {
    // The sums go on from the earlier columns' (one chain of multiply-adds per result, as in the
    // second form), so that a result does not depend on which form or block computed it: the
    // blocks follow the thread count.
    __m512 x0[NR], x1[NR];
#pragma GCC unroll 12
    for (int j = 0; j < NR; ++j) {
        x0[j] = accumulate ? _mm512_maskz_loadu_ps(m0, c + j * ldc) : _mm512_setzero_ps();
        x1[j] = accumulate ? _mm512_maskz_loadu_ps(m1, c + j * ldc + 16) : _mm512_setzero_ps();
    }
    for (int64_t l = 0; l < kc; ++l) {
        const __m512 a0 = _mm512_load_ps(ap + l * kMr);
        const __m512 a1 = _mm512_load_ps(ap + l * kMr + 16);
#pragma GCC unroll 12
        for (int j = 0; j < NR; ++j) {
            const __m512 s = _mm512_set1_ps(b[j * ldb + l]);
            x0[j] = _mm512_fmadd_ps(a0, s, x0[j]);
            x1[j] = _mm512_fmadd_ps(a1, s, x1[j]);
        }
    }
#pragma GCC unroll 12
    for (int j = 0; j < NR; ++j) {
        float * row = c + j * ldc;
        _mm512_mask_storeu_ps(row, m0, x0[j]);
        _mm512_mask_storeu_ps(row + 16, m1, x1[j]);
    }
}

using micro_fn = void (*)(int64_t, const float *, const float *, int64_t, float *, int64_t, bool, __mmask16, __mmask16);

constexpr micro_fn kMicro[kNr + 1] = {nullptr,    &micro<1>, &micro<2>, &micro<3>,  &micro<4>,  &micro<5>, &micro<6>,
                                      &micro<7>,  &micro<8>, &micro<9>, &micro<10>, &micro<11>, &micro<12>};

// Bytes of the weight row that hold columns [col0, col0 + kc).
template <weight_form F>
inline size_t span_bytes(int64_t col0, int64_t kc, size_t * first) {
    if constexpr (F == weight_form::f32) {
        *first = static_cast<size_t>(col0) * 4;
        return static_cast<size_t>(kc) * 4;
    } else if constexpr (F == weight_form::f16) {
        *first = static_cast<size_t>(col0) * 2;
        return static_cast<size_t>(kc) * 2;
    } else {
        *first = static_cast<size_t>(col0 / 32) * kQ8Block;
        return static_cast<size_t>((kc + 31) / 32) * kQ8Block;
    }
}

// The weight streams from memory once per product, a panel at a time, 32 rows far apart: left
// to the hardware, packing waits on every row. So while one panel is multiplied, the next is
// fetched into the second-level cache, a few rows with every step over the input.
struct next_panel {
    const char * rows = nullptr;  // first byte of the span in the panel's first row
    size_t row_bytes = 0;
    size_t span = 0;
    int mr = 0;
};

// (Prefetches only: no target of its own, so that the 8-lane form below shares it.)
inline void fetch_rows(const next_panel & p, int from, int to) {
    for (int r = from; r < to; ++r) {
        const char * row = p.rows + static_cast<size_t>(r) * p.row_bytes;
        for (size_t off = 0; off < p.span; off += 64) {
            _mm_prefetch(row + off, _MM_HINT_T1);
        }
    }
}

template <weight_form F>
VOCRIT_AVX512 void product(int64_t m, int64_t n, int64_t k, const char * a, size_t row_bytes, const float * b,
                           int64_t ldb, float * c, int64_t ldc) {
    alignas(64) float panel[kMr * kKc];
    const int64_t groups = (n + kNr - 1) / kNr;
    for (int64_t ib = 0; ib < m; ib += kMb) {
        const int64_t ie = std::min(m, ib + kMb);
        for (int64_t kk = 0; kk < k; kk += kKc) {
            const int64_t kc = std::min(kKc, k - kk);
            for (int64_t i0 = ib; i0 < ie; i0 += kMr) {
                const int mr = static_cast<int>(std::min<int64_t>(kMr, ie - i0));
                transpose_rows<F, kMr>(a + i0 * row_bytes, row_bytes, mr, kk, kc, panel);
                // The panel after this one: the next rows of the block, else the block's next
                // columns, else the next block.
                int64_t ni = i0 + kMr, nk = kk, nie = ie;
                if (ni >= ie) {
                    ni = ib;
                    nk = kk + kKc;
                    if (nk >= k) {
                        ni = ie;
                        nk = 0;
                        nie = std::min(m, ie + kMb);
                    }
                }
                next_panel next;
                if (ni < m) {
                    size_t first = 0;
                    next.span = span_bytes<F>(nk, std::min(kKc, k - nk), &first);
                    next.rows = a + ni * row_bytes + first;
                    next.row_bytes = row_bytes;
                    next.mr = static_cast<int>(std::min<int64_t>(kMr, nie - ni));
                }
                const __mmask16 m0 = static_cast<__mmask16>(mr >= 16 ? 0xFFFFu : (1u << mr) - 1u);
                const __mmask16 m1 =
                    static_cast<__mmask16>(mr >= 32 ? 0xFFFFu : mr <= 16 ? 0u : (1u << (mr - 16)) - 1u);
                for (int64_t g = 0; g < groups; ++g) {
                    const int64_t j0 = g * kNr;
                    const int nr = static_cast<int>(std::min<int64_t>(kNr, n - j0));
                    fetch_rows(next, static_cast<int>(g * next.mr / groups), static_cast<int>((g + 1) * next.mr / groups));
                    kMicro[nr](kc, panel, b + j0 * ldb + kk, ldb, c + j0 * ldc + i0, ldc, kk > 0, m0, m1);
                }
            }
        }
    }
}

// The second form, for calls over many weight rows: the input rows are vectorised (128 of them,
// eight registers) and three weight rows are broadcast one value at a time, so the weight is
// read where it lies, once, with no panel to transpose; the input is transposed instead, once
// per call, and serves every weight row of the call.
constexpr int kWr = 3;                 // weight rows per tile
constexpr int kWv = 8;                 // registers of input rows per tile
constexpr int64_t kWn = kWv * 16;      // input rows per block
constexpr int64_t kWk = 64;            // columns per chunk: [kWk][kWn] of the input is 32 KB
constexpr int64_t kWm = 96;            // weight rows whose sums (kWm x kWn) stay in cache

// Sums of tile rows r < R over kc columns: s[r*kWn + ...] (+)= sum_l w[r][l] * bp[l*kWn + ...].
// Half-float weights come widened into a buffer a chunk at a time (widen_span): a conversion per
// broadcast value would take a 16-lane conversion, on the multiply-add ports, for each value.
template <int R>
VOCRIT_AVX512 void wide_tile(int64_t kc, const float * const w[kWr], const float * bp, float * s, bool accumulate) {
    __m512 x[R][kWv];
#pragma GCC unroll 8
    for (int v = 0; v < kWv; ++v) {
#pragma GCC unroll 3
        for (int r = 0; r < R; ++r) {
            x[r][v] = accumulate ? _mm512_load_ps(s + r * kWn + 16 * v) : _mm512_setzero_ps();
        }
    }
    for (int64_t l = 0; l < kc; ++l) {
        __m512 a[R];
#pragma GCC unroll 3
        for (int r = 0; r < R; ++r) a[r] = _mm512_set1_ps(w[r][l]);
#pragma GCC unroll 8
        for (int v = 0; v < kWv; ++v) {
            __m512 bv = _mm512_load_ps(bp + l * kWn + 16 * v);
            asm("" : "+v"(bv));  // one load, used three times (not folded into each multiply-add)
#pragma GCC unroll 3
            for (int r = 0; r < R; ++r) {
                x[r][v] = _mm512_fmadd_ps(a[r], bv, x[r][v]);
            }
        }
    }
#pragma GCC unroll 8
    for (int v = 0; v < kWv; ++v) {
#pragma GCC unroll 3
        for (int r = 0; r < R; ++r) {
            _mm512_store_ps(s + r * kWn + 16 * v, x[r][v]);
        }
    }
}

// Columns [col0, col0 + kc) of one weight row as floats: the row itself when it holds floats,
// else widened into out.
template <weight_form F>
VOCRIT_AVX512 inline const float * widen_span(const char * row, int64_t col0, int64_t kc, float * out) {
    if constexpr (F == weight_form::f32) {
        return reinterpret_cast<const float *>(row) + col0;
    } else {
        for (int64_t l = 0; l < kc; l += 16) {
            const int cols = static_cast<int>(std::min<int64_t>(16, kc - l));
            _mm512_store_ps(out + l, load_row<F>(row, col0 + l, static_cast<__mmask16>((1u << cols) - 1u)));
        }
        return out;
    }
}

template <weight_form F>
VOCRIT_AVX512 void wide_product(int64_t m, int64_t nb, int64_t k, const char * a, size_t row_bytes, const float * bp,
                                float * c, int64_t ldc) {
    alignas(64) float sums[kWm * kWn];
    alignas(64) float widened[kWr][kWk];
    const int64_t chunks = (k + kWk - 1) / kWk;
    for (int64_t ib = 0; ib < m; ib += kWm) {
        const int64_t rows = std::min(kWm, m - ib);
        for (int64_t q = 0; q < chunks; ++q) {
            const int64_t kk = q * kWk;
            const int64_t kc = std::min(kWk, k - kk);
            for (int64_t t = 0; t < rows; t += kWr) {
                const int tr = static_cast<int>(std::min<int64_t>(kWr, rows - t));
                // The same rows' next chunk (or the next block's first), fetched while these run.
                int64_t pq = q + 1, pi = ib + t;
                while (pq >= chunks) {
                    pq -= chunks;
                    pi += kWm;
                }
                if (pi < m) {
                    next_panel next;
                    size_t first = 0;
                    next.span = span_bytes<F>(pq * kWk, std::min(kWk, k - pq * kWk), &first);
                    next.rows = a + pi * row_bytes + first;
                    next.row_bytes = row_bytes;
                    fetch_rows(next, 0, static_cast<int>(std::min<int64_t>(tr, m - pi)));
                }
                const float * w[kWr];
                for (int r = 0; r < tr; ++r) {
                    w[r] = widen_span<F>(a + (ib + t + r) * row_bytes, kk, kc, widened[r]);
                }
                float * s = sums + t * kWn;
                const float * chunk = bp + kk * kWn;
                switch (tr) {
                    case 3: wide_tile<3>(kc, w, chunk, s, q > 0); break;
                    case 2: wide_tile<2>(kc, w, chunk, s, q > 0); break;
                    default: wide_tile<1>(kc, w, chunk, s, q > 0); break;
                }
            }
        }
        // sums[i][j] -> c[j*ldc + ib + i], sixteen by sixteen.
        for (int64_t i0 = 0; i0 < rows; i0 += 16) {
            const int ir = static_cast<int>(std::min<int64_t>(16, rows - i0));
            const __mmask16 mask = static_cast<__mmask16>((1u << ir) - 1u);
            for (int64_t j0 = 0; j0 < nb; j0 += 16) {
                const int jr = static_cast<int>(std::min<int64_t>(16, nb - j0));
                __m512 r[16];
                for (int i = 0; i < 16; ++i) {
                    r[i] = i < ir ? _mm512_load_ps(sums + (i0 + i) * kWn + j0) : _mm512_setzero_ps();
                }
                transpose16(r);
                for (int j = 0; j < jr; ++j) {
                    _mm512_mask_storeu_ps(c + (j0 + j) * ldc + ib + i0, mask, r[j]);
                }
            }
        }
    }
}

// Calls over this many weight rows or more transpose their input instead of the weight.
constexpr int64_t kWideMinRows = 192;

// The transposed input of a call: per thread, grown to the widest call it has seen.
float * input_scratch(int64_t k) {
    thread_local std::vector<float> buf;
    const size_t need = static_cast<size_t>(k * kWn) + 16;  // room to start on a 64-byte line
    if (buf.size() < need) {
        buf.resize(need);
    }
    const uintptr_t p = reinterpret_cast<uintptr_t>(buf.data());
    return reinterpret_cast<float *>((p + 63) & ~uintptr_t{63});
}

template <weight_form F>
VOCRIT_AVX512 void any_product(int64_t m, int64_t n, int64_t k, const char * a, size_t row_bytes, const float * b,
                               int64_t ldb, float * c, int64_t ldc) {
    int64_t j = 0;
    if (m >= kWideMinRows) {
        float * bp = nullptr;
        // Whole blocks of input rows, and a last one at least three quarters full.
        while (n - j >= kWn * 3 / 4) {
            const int64_t nb = std::min(kWn, n - j);
            if (bp == nullptr) bp = input_scratch(k);
            transpose_rows<weight_form::f32, kWn>(reinterpret_cast<const char *>(b + j * ldb), ldb * sizeof(float), nb, 0,
                                                  k, bp);
            wide_product<F>(m, nb, k, a, row_bytes, bp, c + j * ldc, ldc);
            j += nb;
        }
    }
    if (j < n) {
        product<F>(m, n - j, k, a, row_bytes, b + j * ldb, ldb, c + j * ldc, ldc);
    }
}


// ---- 8 lanes (AVX2 with FMA and F16C) ----
//
// The panel form for processors without AVX-512: panels of 16 weight rows (two 8-lane
// registers) against six input rows per step, twelve accumulators, two panel loads and six
// broadcasts, which leaves one of the sixteen registers for the broadcast value. Each result is
// one chain of multiply-adds over the columns in order, as in the 16-lane forms, so it does not
// depend on the blocks either (and single-precision and half-float results are the 16-lane
// forms' bits). There is no 8-lane counterpart of the second form: on one thread the panel
// form transposes each weight value once per call all the same.
namespace eight {

using packed_loads8::load_row;
using packed_loads8::load_row_part;
using packed_loads8::low_lanes;

constexpr int kMr = 16;       // weight rows per panel (two registers)
constexpr int kNr = 6;        // input rows per step
constexpr int64_t kKc = 256;  // columns per panel: 16 KB, half the first-level cache; a multiple
                              // of 32 for the 8-bit blocks
constexpr int64_t kMb = 64;   // weight rows whose panels are kept over all input rows
constexpr int64_t kNc = 120;  // input rows that pass a block's panels together (a multiple of kNr)

// In place: r[i] lane j becomes the old r[j] lane i.
VOCRIT_AVX2 inline void transpose8(__m256 r[8]) {
    __m256 t[8], u[8];
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    // u[4h + c], each 128-bit half: rows 4h..4h+3 of column c (low half) and c + 4 (high half).
    for (int h = 0; h < 2; ++h) {
        u[4 * h + 0] = _mm256_shuffle_ps(t[4 * h], t[4 * h + 2], 0x44);
        u[4 * h + 1] = _mm256_shuffle_ps(t[4 * h], t[4 * h + 2], 0xEE);
        u[4 * h + 2] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], 0x44);
        u[4 * h + 3] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], 0xEE);
    }
    for (int c = 0; c < 4; ++c) {
        r[c] = _mm256_permute2f128_ps(u[c], u[4 + c], 0x20);
        r[4 + c] = _mm256_permute2f128_ps(u[c], u[4 + c], 0x31);
    }
}

// Rows [0, rows) and columns [col0, col0 + kc) of the weight, transposed into out[l*kMr + r]
// (rows <= kMr); rows past `rows` are zero.
template <weight_form F>
VOCRIT_AVX2 void transpose_rows(const char * a, size_t row_bytes, int64_t rows, int64_t col0, int64_t kc, float * out) {
    for (int h = 0; h < kMr / 8; ++h) {
        const int64_t here = std::max<int64_t>(0, std::min<int64_t>(8, rows - 8 * h));
        for (int64_t l = 0; l < kc; l += 8) {
            const int cols = static_cast<int>(std::min<int64_t>(8, kc - l));
            __m256 r[8];
            for (int i = 0; i < 8; ++i) {
                const char * row = a + (8 * h + i) * row_bytes;
                r[i] = i >= here ? _mm256_setzero_ps()
                       : cols == 8 ? load_row<F>(row, col0 + l)
                                   : load_row_part<F>(row, col0 + l, cols);
            }
            transpose8(r);
            float * dst = out + l * kMr + 8 * h;
            for (int c = 0; c < cols; ++c) {
                _mm256_store_ps(dst + c * kMr, r[c]);
            }
        }
    }
}

// C rows j < NR (stride ldc), the panel's mr rows, += or = the panel's product over kc columns.
template <int NR>
VOCRIT_AVX2 void micro(int64_t kc, const float * ap, const float * b, int64_t ldb, float * c, int64_t ldc,
                       bool accumulate, int mr) {
    const bool whole = mr == kMr;
    const __m256i m0 = low_lanes(mr), m1 = low_lanes(mr - 8);
    __m256 x0[NR], x1[NR];
#pragma GCC unroll 6
    for (int j = 0; j < NR; ++j) {
        x0[j] = x1[j] = _mm256_setzero_ps();
        if (accumulate) {
            x0[j] = whole ? _mm256_loadu_ps(c + j * ldc) : _mm256_maskload_ps(c + j * ldc, m0);
            x1[j] = whole ? _mm256_loadu_ps(c + j * ldc + 8) : _mm256_maskload_ps(c + j * ldc + 8, m1);
        }
    }
    for (int64_t l = 0; l < kc; ++l) {
        const __m256 a0 = _mm256_load_ps(ap + l * kMr);
        const __m256 a1 = _mm256_load_ps(ap + l * kMr + 8);
#pragma GCC unroll 6
        for (int j = 0; j < NR; ++j) {
            const __m256 s = _mm256_broadcast_ss(b + j * ldb + l);
            x0[j] = _mm256_fmadd_ps(a0, s, x0[j]);
            x1[j] = _mm256_fmadd_ps(a1, s, x1[j]);
        }
    }
#pragma GCC unroll 6
    for (int j = 0; j < NR; ++j) {
        float * row = c + j * ldc;
        if (whole) {
            _mm256_storeu_ps(row, x0[j]);
            _mm256_storeu_ps(row + 8, x1[j]);
        } else {
            _mm256_maskstore_ps(row, m0, x0[j]);
            _mm256_maskstore_ps(row + 8, m1, x1[j]);
        }
    }
}

using micro_fn = void (*)(int64_t, const float *, const float *, int64_t, float *, int64_t, bool, int);

constexpr micro_fn kMicro[kNr + 1] = {nullptr, &micro<1>, &micro<2>, &micro<3>, &micro<4>, &micro<5>, &micro<6>};

template <weight_form F>
VOCRIT_AVX2 void product(int64_t m, int64_t n, int64_t k, const char * a, size_t row_bytes, const float * b,
                         int64_t ldb, float * c, int64_t ldc) {
    // A block's panels (kMb rows over kKc columns, 64 KB) stay in the second-level cache while
    // the input rows pass them kNc at a time (120 KB over kKc columns), so that each input
    // value comes from memory once per block rather than once per panel: the input is read in
    // place, with strided rows, and one panel's worth of work is too short to hide that.
    alignas(32) float panels[kMb * kKc];
    for (int64_t ib = 0; ib < m; ib += kMb) {
        const int64_t ie = std::min(m, ib + kMb);
        const int np = static_cast<int>((ie - ib + kMr - 1) / kMr);
        for (int64_t kk = 0; kk < k; kk += kKc) {
            const int64_t kc = std::min(kKc, k - kk);
            for (int p = 0; p < np; ++p) {
                const int64_t i0 = ib + p * kMr;
                transpose_rows<F>(a + i0 * row_bytes, row_bytes, std::min<int64_t>(kMr, ie - i0), kk, kc,
                                  panels + p * kMr * kKc);
            }
            // The next block's rows (this block's next columns, else the next block's first),
            // fetched a few rows per step over the input.
            int64_t ni = ib, nk = kk + kKc, nie = ie;
            if (nk >= k) {
                ni = ie;
                nk = 0;
                nie = std::min(m, ie + kMb);
            }
            next_panel next;
            if (ni < m) {
                size_t first = 0;
                next.span = span_bytes<F>(nk, std::min(kKc, k - nk), &first);
                next.rows = a + ni * row_bytes + first;
                next.row_bytes = row_bytes;
                next.mr = static_cast<int>(nie - ni);
            }
            const int64_t steps = np * ((n + kNr - 1) / kNr);
            int64_t step = 0;
            for (int64_t jc = 0; jc < n; jc += kNc) {
                const int64_t je = std::min(n, jc + kNc);
                for (int p = 0; p < np; ++p) {
                    const int64_t i0 = ib + p * kMr;
                    const int mr = static_cast<int>(std::min<int64_t>(kMr, ie - i0));
                    for (int64_t j0 = jc; j0 < je; j0 += kNr, ++step) {
                        const int nr = static_cast<int>(std::min<int64_t>(kNr, je - j0));
                        fetch_rows(next, static_cast<int>(step * next.mr / steps),
                                   static_cast<int>((step + 1) * next.mr / steps));
                        kMicro[nr](kc, panels + p * kMr * kKc, b + j0 * ldb + kk, ldb, c + j0 * ldc + i0, ldc, kk > 0,
                                   mr);
                    }
                }
            }
        }
    }
}

}  // namespace eight

}  // namespace

bool packed_products_available() {
    return kernel_isa_has(cpu_isa::avx512);
}

bool packed_products_8_lanes_available() {
    return kernel_isa_has(cpu_isa::avx2);
}

void packed_product(weight_form form, int64_t m, int64_t n, int64_t k, const void * a, size_t a_row_bytes,
                    const float * b, int64_t ldb, float * c, int64_t ldc) {
    const char * rows = static_cast<const char *>(a);
    if (!kernel_isa_has(cpu_isa::avx512)) {
        switch (form) {
            case weight_form::f32: eight::product<weight_form::f32>(m, n, k, rows, a_row_bytes, b, ldb, c, ldc); break;
            case weight_form::f16: eight::product<weight_form::f16>(m, n, k, rows, a_row_bytes, b, ldb, c, ldc); break;
            case weight_form::q8_0: eight::product<weight_form::q8_0>(m, n, k, rows, a_row_bytes, b, ldb, c, ldc); break;
        }
        return;
    }
    if (n <= kFewRowsMax) {
        // By the input-row count only, never by m: a product's blocks must all sum alike.
        few_row_product(form, m, n, k, a, a_row_bytes, b, ldb, c, ldc);
        return;
    }
    switch (form) {
        case weight_form::f32: any_product<weight_form::f32>(m, n, k, rows, a_row_bytes, b, ldb, c, ldc); break;
        case weight_form::f16: any_product<weight_form::f16>(m, n, k, rows, a_row_bytes, b, ldb, c, ldc); break;
        case weight_form::q8_0: any_product<weight_form::q8_0>(m, n, k, rows, a_row_bytes, b, ldb, c, ldc); break;
    }
}

#else

bool packed_products_available() { return false; }

bool packed_products_8_lanes_available() { return false; }

void packed_product(weight_form, int64_t, int64_t, int64_t, const void *, size_t, const float *, int64_t, float *,
                    int64_t) {}

#endif

}  // namespace vocrit
