// The one-row product (see one_row_product.h).
//
// One row's two chains alone keep one thread under its read bandwidth (the adds' latency holds
// back the loads behind them, and one stream is all the prefetchers have to follow); so the rows
// go four at a time, row r of each quarter of the rows side by side: eight chains, and four
// sequential streams, each a quarter of the rows long, which the hardware prefetchers follow.
// (Neighbouring rows side by side restart their streams every few rows, which the prefetchers
// lose: that was well under the read bandwidth.) F16 streams are also prefetched 1 KB ahead: a
// vector of F16 weights is half the bytes of an F32 one, so the loads alone ask for the next
// lines later. Each row's sum is taken in the same order whether it goes with others or alone.
//
// Blocks of about a quarter megabyte: a block is one sequential stream, and the prefetchers need
// a long run of it to reach the read bandwidth. With blocks of 32 rows (64 KB of a 1024-wide F16
// weight) 8 threads read a vocabulary head at about 125 GB/s; with 256 KB, at about 170 (the
// machine reads 140-190).
#include "core/backend/one_row_product.h"
#include "core/backend/cpu_isa.h"

#include <algorithm>
#include <cstring>

#include "ggml-cpu.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VOCRIT_ONE_ROW_X86 1
#include <immintrin.h>
// GCC 12 reads the intrinsics' undefined pass-through operands as maybe uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace vocrit {

namespace {

constexpr int64_t kBlockBytes = 256 * 1024;
constexpr int64_t kMinBlockRows = 16;

#if defined(VOCRIT_ONE_ROW_X86)

#define VOCRIT_ONE_ROW_512 __attribute__((target("avx512f,avx2,fma,f16c")))
#define VOCRIT_ONE_ROW_256 __attribute__((target("avx2,fma,f16c")))

// 16 lanes.
struct lanes512 {
    using v = __m512;
    static constexpr int W = 16;
    VOCRIT_ONE_ROW_512 static inline v zero() { return _mm512_setzero_ps(); }
    VOCRIT_ONE_ROW_512 static inline v load(const float * p) { return _mm512_loadu_ps(p); }
    VOCRIT_ONE_ROW_512 static inline v load(const ggml_fp16_t * p) {
        return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
    }
    VOCRIT_ONE_ROW_512 static inline v fma(v a, v b, v c) { return _mm512_fmadd_ps(a, b, c); }
    VOCRIT_ONE_ROW_512 static inline v add(v a, v b) { return _mm512_add_ps(a, b); }
    VOCRIT_ONE_ROW_512 static inline float sum(v a) { return _mm512_reduce_add_ps(a); }
    VOCRIT_ONE_ROW_512 static inline float widen(float f) { return f; }
    VOCRIT_ONE_ROW_512 static inline float widen(ggml_fp16_t h) { return _cvtsh_ss(h); }
    static constexpr bool half(const float *) { return false; }
    static constexpr bool half(const ggml_fp16_t *) { return true; }
};

// 8 lanes.
struct lanes256 {
    using v = __m256;
    static constexpr int W = 8;
    VOCRIT_ONE_ROW_256 static inline v zero() { return _mm256_setzero_ps(); }
    VOCRIT_ONE_ROW_256 static inline v load(const float * p) { return _mm256_loadu_ps(p); }
    VOCRIT_ONE_ROW_256 static inline v load(const ggml_fp16_t * p) {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    }
    VOCRIT_ONE_ROW_256 static inline v fma(v a, v b, v c) { return _mm256_fmadd_ps(a, b, c); }
    VOCRIT_ONE_ROW_256 static inline v add(v a, v b) { return _mm256_add_ps(a, b); }
    VOCRIT_ONE_ROW_256 static inline float sum(v a) {
        __m128 s = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
        s = _mm_add_ps(s, _mm_movehl_ps(s, s));
        s = _mm_add_ss(s, _mm_movehdup_ps(s));
        return _mm_cvtss_f32(s);
    }
    VOCRIT_ONE_ROW_256 static inline float widen(float f) { return f; }
    VOCRIT_ONE_ROW_256 static inline float widen(ggml_fp16_t h) { return _cvtsh_ss(h); }
    static constexpr bool half(const float *) { return false; }
    static constexpr bool half(const ggml_fp16_t *) { return true; }
};

// The kernel over one lane width L and weight type T, prefetching PF bytes ahead (0: none).
// Written once as a macro so that each copy carries its own target attribute. The tail (fewer
// values than a vector) adds its values in order: F16 ones as one fused multiply-add each; F32
// ones in whole groups of four as a rounded product and a rounded sum each, the last few fused.
// Those are the sums this kernel has always given (its earlier build laid the F32 tail out so),
// and the file is built without contraction (-ffp-contract=off) so that the compiler keeps them.
#define VOCRIT_ONE_ROW_DOT(NAME, L, T, PF, TARGET)                                                        \
    TARGET inline float NAME##_tail(int64_t i, int64_t n, float sum, const T * wr, const float * x) {      \
        if (!L::half(wr)) {                                                                                \
            for (const int64_t end = i + (n - i) / 4 * 4; i < end; ++i) {                                  \
                sum += L::widen(wr[i]) * x[i];                                                             \
            }                                                                                              \
        }                                                                                                  \
        for (; i < n; ++i) {                                                                               \
            sum = __builtin_fmaf(L::widen(wr[i]), x[i], sum);                                              \
        }                                                                                                  \
        return sum;                                                                                        \
    }                                                                                                      \
    TARGET void NAME(int64_t n, float * s, const char * w, size_t bw, int64_t nr, const float * x) {       \
        using v = L::v;                                                                                    \
        constexpr int W = L::W;                                                                            \
        const int64_t q = nr / 4;                                                                          \
        for (int64_t r = 0; r < q; ++r) {                                                                  \
            const T * w0 = reinterpret_cast<const T *>(w + r * bw);                                        \
            const T * w1 = reinterpret_cast<const T *>(w + (q + r) * bw);                                  \
            const T * w2 = reinterpret_cast<const T *>(w + (2 * q + r) * bw);                              \
            const T * w3 = reinterpret_cast<const T *>(w + (3 * q + r) * bw);                              \
            v a0 = L::zero(), a1 = L::zero(), a2 = L::zero(), a3 = L::zero();                              \
            v b0 = L::zero(), b1 = L::zero(), b2 = L::zero(), b3 = L::zero();                              \
            int64_t i = 0;                                                                                 \
            for (; i + 2 * W <= n; i += 2 * W) {                                                           \
                if (PF > 0) {                                                                              \
                    _mm_prefetch(reinterpret_cast<const char *>(w0 + i) + PF, _MM_HINT_T0);                \
                    _mm_prefetch(reinterpret_cast<const char *>(w1 + i) + PF, _MM_HINT_T0);                \
                    _mm_prefetch(reinterpret_cast<const char *>(w2 + i) + PF, _MM_HINT_T0);                \
                    _mm_prefetch(reinterpret_cast<const char *>(w3 + i) + PF, _MM_HINT_T0);                \
                }                                                                                          \
                const v xa = L::load(x + i), xb = L::load(x + i + W);                                      \
                a0 = L::fma(L::load(w0 + i), xa, a0);                                                      \
                a1 = L::fma(L::load(w1 + i), xa, a1);                                                      \
                a2 = L::fma(L::load(w2 + i), xa, a2);                                                      \
                a3 = L::fma(L::load(w3 + i), xa, a3);                                                      \
                b0 = L::fma(L::load(w0 + i + W), xb, b0);                                                  \
                b1 = L::fma(L::load(w1 + i + W), xb, b1);                                                  \
                b2 = L::fma(L::load(w2 + i + W), xb, b2);                                                  \
                b3 = L::fma(L::load(w3 + i + W), xb, b3);                                                  \
            }                                                                                              \
            for (; i + W <= n; i += W) {                                                                   \
                const v xa = L::load(x + i);                                                               \
                a0 = L::fma(L::load(w0 + i), xa, a0);                                                      \
                a1 = L::fma(L::load(w1 + i), xa, a1);                                                      \
                a2 = L::fma(L::load(w2 + i), xa, a2);                                                      \
                a3 = L::fma(L::load(w3 + i), xa, a3);                                                      \
            }                                                                                              \
            s[r] = NAME##_tail(i, n, L::sum(L::add(a0, b0)), w0, x);                                       \
            s[q + r] = NAME##_tail(i, n, L::sum(L::add(a1, b1)), w1, x);                                   \
            s[2 * q + r] = NAME##_tail(i, n, L::sum(L::add(a2, b2)), w2, x);                               \
            s[3 * q + r] = NAME##_tail(i, n, L::sum(L::add(a3, b3)), w3, x);                               \
        }                                                                                                  \
        for (int64_t r = 4 * q; r < nr; ++r) {                                                             \
            const T * wr = reinterpret_cast<const T *>(w + r * bw);                                        \
            v a = L::zero(), b = L::zero();                                                                \
            int64_t i = 0;                                                                                 \
            for (; i + 2 * W <= n; i += 2 * W) {                                                           \
                a = L::fma(L::load(wr + i), L::load(x + i), a);                                            \
                b = L::fma(L::load(wr + i + W), L::load(x + i + W), b);                                    \
            }                                                                                              \
            for (; i + W <= n; i += W) {                                                                   \
                a = L::fma(L::load(wr + i), L::load(x + i), a);                                            \
            }                                                                                              \
            s[r] = NAME##_tail(i, n, L::sum(L::add(a, b)), wr, x);                                         \
        }                                                                                                  \
    }

VOCRIT_ONE_ROW_DOT(dot512_f16, lanes512, ggml_fp16_t, 1024, VOCRIT_ONE_ROW_512)
VOCRIT_ONE_ROW_DOT(dot512_f32, lanes512, float, 0, VOCRIT_ONE_ROW_512)
VOCRIT_ONE_ROW_DOT(dot256_f16, lanes256, ggml_fp16_t, 1024, VOCRIT_ONE_ROW_256)
VOCRIT_ONE_ROW_DOT(dot256_f32, lanes256, float, 0, VOCRIT_ONE_ROW_256)

#undef VOCRIT_ONE_ROW_DOT

bool has_avx512() {
    return kernel_isa_has(cpu_isa::avx512);
}

bool has_avx2() {
    return kernel_isa_has(cpu_isa::avx2);
}

#endif  // VOCRIT_ONE_ROW_X86

}  // namespace

bool one_row_kernel_available() {
#if defined(VOCRIT_ONE_ROW_X86)
    return has_avx512() || has_avx2();
#else
    return false;
#endif
}

void one_row_dot(weight_form form, int64_t n, float * s, const char * w, size_t bw, int64_t nr, const float * x) {
#if defined(VOCRIT_ONE_ROW_X86)
    const bool f16 = form == weight_form::f16;
    if (has_avx512()) {
        f16 ? dot512_f16(n, s, w, bw, nr, x) : dot512_f32(n, s, w, bw, nr, x);
    } else {
        f16 ? dot256_f16(n, s, w, bw, nr, x) : dot256_f32(n, s, w, bw, nr, x);
    }
#else
    (void) form, (void) n, (void) s, (void) w, (void) bw, (void) nr, (void) x;
#endif
}

void one_row_dot_8_lanes(weight_form form, int64_t n, float * s, const char * w, size_t bw, int64_t nr,
                         const float * x) {
#if defined(VOCRIT_ONE_ROW_X86)
    form == weight_form::f16 ? dot256_f16(n, s, w, bw, nr, x) : dot256_f32(n, s, w, bw, nr, x);
#else
    (void) form, (void) n, (void) s, (void) w, (void) bw, (void) nr, (void) x;
#endif
}

int64_t one_row_block_rows(size_t row_bytes, int64_t rows, int nth) {
    if (nth <= 1) {
        return rows;
    }
    int64_t r = kBlockBytes / static_cast<int64_t>(row_bytes);
    r = std::min(r, rows / (2 * nth));
    return std::max(r, kMinBlockRows);
}

bool one_row_product_fits(const ggml_tensor * dst) {
    const ggml_tensor * w = dst->src[0];
    const ggml_tensor * x = dst->src[1];
    if (!one_row_kernel_available() || (w->type != GGML_TYPE_F16 && w->type != GGML_TYPE_F32) ||
        x->type != GGML_TYPE_F32 || dst->type != GGML_TYPE_F32) {
        return false;
    }
    return x->ne[1] == 1 && x->ne[2] == 1 && x->ne[3] == 1 && w->ne[2] == 1 && w->ne[3] == 1 &&
           x->nb[0] == sizeof(float) && w->nb[0] == ggml_type_size(w->type) && dst->nb[0] == sizeof(float);
}

void one_row_product(const ggml_tensor * dst, const float * x, int ith, int nth, one_row_block_done done,
                     void * done_ctx) {
    const ggml_tensor * src0 = dst->src[0];
    const int64_t k = src0->ne[0];
    const int64_t m = src0->ne[1];
    const size_t bw = src0->nb[1];
    if (x == nullptr) {
        x = static_cast<const float *>(dst->src[1]->data);
    }
    float * y = static_cast<float *>(dst->data);
    const char * w = static_cast<const char *>(src0->data);
    const weight_form form = src0->type == GGML_TYPE_F16 ? weight_form::f16 : weight_form::f32;
    if (m < 1) {
        return;
    }
    const int64_t rows = one_row_block_rows(bw, m, nth);
    const int64_t n_blocks = (m + rows - 1) / rows;
    for (int64_t b = ith; b < n_blocks; b = ggml_cpu_custom_next_unit(static_cast<int>(b))) {
        const int64_t r0 = b * rows;
        const int64_t r1 = std::min(m, r0 + rows);
        one_row_dot(form, k, y + r0, w + r0 * bw, bw, r1 - r0, x);
        if (done != nullptr) {
            done(done_ctx, r0, r1);
        }
    }
}

}  // namespace vocrit
