// The step attention nodes (see step_attention.h).
//
// Partials node: units of one chunk of positions and a run of key/value heads, taken from the
// pool's shared counter. A unit takes its heads in passes of up to kMaxHeads query heads:
//  - the query rows rounded to the keys' type (as a per-row dot product would see them), the
//    mask terms of the chunk (-inf: the head does not see the position);
//  - scores position by position, every key/value head's row of the position at once: with
//    groups of 1, 2, 4 or 8 query heads and rows of whole vectors, eight query heads at a time
//    (one lane sum for the eight, kept apart); else two query heads at a time per key/value head;
//  - exponentials against each head's maximum (a head that sees no position weighs none);
//  - the weighted sums of the value rows, with the accumulators in registers over the chunk's
//    positions, several key/value heads side by side where their rows are whole vectors.
// Each sum is taken in the same order whatever the unit's heads, so a head's partial does not
// depend on the split. Rows that are not a whole number of vectors end in a partial vector whose
// lanes past the row are zero.
//
// Join node: each head's partials in chunk order, rescaled to the running maximum, then divided
// by the total.
#include "core/backend/step_attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/backend/attention_node.h"
#include "core/backend/packed_loads.h"
#include "core/backend/packed_products.h"
#include "ggml-cpu.h"

#if defined(VOCRIT_PACKED_X86)
#include "core/backend/cpu_isa.h"
#include "core/backend/vector_exp.h"
#endif

namespace vocrit {

#if defined(VOCRIT_PACKED_X86)

namespace {

constexpr int kMaxGroup = 8;    // query heads per key/value head
constexpr int kMaxHead = 256;   // head size

// -inf in half precision: the one half float that widens to -inf.
constexpr ggml_fp16_t kHalfNegInf = 0xFC00;

// The last position any head's mask row leaves open, plus one (all of n_kv without a mask).
int64_t positions_in_use(const ggml_tensor * mask, int64_t n_kv) {
    if (mask == nullptr) return n_kv;
    int64_t used = 0;
    for (int64_t i2 = 0; i2 < mask->ne[2]; ++i2) {
        const char * row = static_cast<const char *>(mask->data) + i2 * mask->nb[2];
        const auto * mp = reinterpret_cast<const ggml_fp16_t *>(row);
        int64_t n = std::min<int64_t>(n_kv, mask->ne[0]);
        while (n > used && mp[n - 1] == kHalfNegInf) n--;
        used = std::max(used, n);
    }
    return used;
}

int64_t chunks_in_use(const ggml_tensor * mask, int64_t n_kv) {
    return std::max<int64_t>(1, (positions_in_use(mask, n_kv) + kStepChunk - 1) / kStepChunk);
}

}  // namespace

namespace {

constexpr int kW = 16;          // lanes of a vector
constexpr int kMaxHeads = 32;   // query heads of one pass (their rows and scores on the stack)
constexpr int kTile = 16;       // accumulators of the value pass held in registers at once

VOCRIT_AVX512 inline __m512 load_h(const void * p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(static_cast<const __m256i *>(p)));
}

template <bool f16>
VOCRIT_AVX512 inline __m512 load_v(const char * row, int j) {
    return f16 ? load_h(reinterpret_cast<const ggml_fp16_t *>(row) + j * kW)
               : _mm512_loadu_ps(reinterpret_cast<const float *>(row) + j * kW);
}

// The first n (< kW) elements at p, the other lanes zero; nothing past them is read.
template <bool f16>
VOCRIT_AVX512 inline __m512 load_part(const void * p, int n) {
    const auto m = static_cast<__mmask16>((1u << n) - 1);
    return f16 ? _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, p)) : _mm512_maskz_loadu_ps(m, p);
}

// The softmax numerators of a row against its maximum with their total in double precision:
// the CPU backend's own forms (vector_exp.h), so that the sums are its sums.
VOCRIT_AVX512 double soft_max(int n, float * y, const float * x, float max) {
    int i = 0;
    double sum = 0;
    for (; i + 15 < n; i += 16) {
        const __m512 val = vector_exp::expf16(_mm512_sub_ps(_mm512_loadu_ps(x + i), _mm512_set1_ps(max)));
        _mm512_storeu_ps(y + i, val);
        sum += static_cast<double>(_mm512_reduce_add_ps(val));
    }
    for (; i < n; ++i) {
        const float val = expf(x[i] - max);
        sum += static_cast<double>(val);
        y[i] = val;
    }
    return sum;
}

using ScoreRows = float[kMaxHeads][kStepChunk];
using HeadRows = float[kMaxHeads][kMaxHead];

// The value pass of one key/value head over positions [0, n) of a chunk, for the G query heads
// that share it and vectors [j0, j0 + NV) of their rows: the G x NV accumulators stay in
// registers across the positions. Each lane sums its terms in position order.
template <bool f16, int G, int NV>
VOCRIT_AVX512 inline void value_tile(const char * v_rows, size_t v_stride, int64_t n, const uint64_t * live, int kk,
                                     const float (*w)[kStepChunk], float (*acc_out)[kMaxHead], int j0, int part = 0) {
    __m512 acc[G][NV];
    for (int g = 0; g < G; ++g) {
        for (int j = 0; j < NV; ++j) acc[g][j] = _mm512_loadu_ps(acc_out[g] + (j0 + j) * kW);
    }
    for (int64_t i = 0; i < n; ++i) {
        if (((live[kk] >> i) & 1) == 0) continue;
        const char * vr = v_rows + i * v_stride;
        __m512 x[NV];
        for (int j = 0; j < NV; ++j) {
            if (part > 0) {
                x[j] = load_part<f16>(vr + (j0 + j) * kW * (f16 ? sizeof(ggml_fp16_t) : sizeof(float)), part);
            } else {
                x[j] = load_v<f16>(vr, j0 + j);
            }
        }
        for (int g = 0; g < G; ++g) {
            const __m512 wg = _mm512_set1_ps(w[g][i]);
            for (int j = 0; j < NV; ++j) acc[g][j] = _mm512_fmadd_ps(x[j], wg, acc[g][j]);
        }
    }
    for (int g = 0; g < G; ++g) {
        for (int j = 0; j < NV; ++j) _mm512_storeu_ps(acc_out[g] + (j0 + j) * kW, acc[g][j]);
    }
}

// Every whole vector of the rows in tiles of kTile accumulators, the rest one vector at a time,
// then the `part` elements past the whole vectors, if any.
template <bool f16, int G>
VOCRIT_AVX512 void value_head(const char * v_rows, size_t v_stride, int64_t n, const uint64_t * live, int kk,
                              const float (*w)[kStepChunk], float (*acc_out)[kMaxHead], int nvv, int part) {
    constexpr int NV = kTile / G < 8 ? kTile / G : 8;
    int j0 = 0;
    if (NV > 1) {
        for (; j0 + NV <= nvv; j0 += NV) value_tile<f16, G, NV>(v_rows, v_stride, n, live, kk, w, acc_out, j0);
    }
    for (; j0 < nvv; ++j0) value_tile<f16, G, 1>(v_rows, v_stride, n, live, kk, w, acc_out, j0);
    if (part > 0) value_tile<f16, G, 1>(v_rows, v_stride, n, live, kk, w, acc_out, nvv, part);
}

// A position's rows of a run of heads (heads side by side: one run), brought into the cache.
// Always inlined: GCC drops a prefetch inlined from a plain function into one built for a wider
// target.
struct RowPrefetch {
    const char * p = nullptr;
    size_t row = 0;    // bytes from a position to the next
    size_t head = 0;   // bytes from a head to the next
    int heads = 0;
    size_t bytes = 0;  // of a head's row
    RowPrefetch(const char * p_, size_t row_, size_t head_, int heads_, size_t bytes_)
        : p(p_), row(row_), head(head_), heads(heads_), bytes(bytes_) {
        if (heads > 1 && head == bytes) {
            bytes *= heads;
            heads = 1;
        }
    }
    inline __attribute__((always_inline)) void at(int64_t i) const {
        const char * r = p + i * row;
        for (int h = 0; h < heads; ++h) {
            for (size_t o = 0; o < bytes; o += 64) _mm_prefetch(r + h * head + o, _MM_HINT_T0);
        }
    }
};

// The value pass of KT key/value heads side by side (G query heads each) over positions [0, n)
// of a chunk, rows of NV whole vectors, position by position over the heads' rows. Each lane
// sums its terms in position order, as value_tile does.
template <bool f16, int G, int NV, int KT>
VOCRIT_AVX512 inline void value_rows_tile(const char * v_rows, size_t v_stride, size_t v_head_stride, int64_t n,
                                          const uint64_t * live, int kk0, const float (*w)[kStepChunk],
                                          float (*acc_out)[kMaxHead]) {
    __m512 acc[KT][G][NV];
    for (int t = 0; t < KT; ++t) {
        for (int g = 0; g < G; ++g) {
            for (int j = 0; j < NV; ++j) acc[t][g][j] = _mm512_loadu_ps(acc_out[t * G + g] + j * kW);
        }
    }
    uint64_t tile_live = 0;
    for (int t = 0; t < KT; ++t) tile_live |= live[kk0 + t];
    for (int64_t i = 0; i < n; ++i) {
        if (((tile_live >> i) & 1) == 0) continue;
        for (int t = 0; t < KT; ++t) {
            if (KT > 1 && ((live[kk0 + t] >> i) & 1) == 0) continue;
            const char * vr = v_rows + i * v_stride + t * v_head_stride;
            __m512 x[NV];
            for (int j = 0; j < NV; ++j) x[j] = load_v<f16>(vr, j);
            for (int g = 0; g < G; ++g) {
                const __m512 wg = _mm512_set1_ps(w[t * G + g][i]);
                for (int j = 0; j < NV; ++j) acc[t][g][j] = _mm512_fmadd_ps(x[j], wg, acc[t][g][j]);
            }
        }
    }
    for (int t = 0; t < KT; ++t) {
        for (int g = 0; g < G; ++g) {
            for (int j = 0; j < NV; ++j) _mm512_storeu_ps(acc_out[t * G + g] + j * kW, acc[t][g][j]);
        }
    }
}

// The value pass of nk key/value heads in tiles of as many as the registers hold.
template <bool f16, int G, int NV>
VOCRIT_AVX512 void value_rows(const char * v_rows, size_t v_stride, size_t v_head_stride, int64_t n,
                              const uint64_t * live, int nk, const float (*w)[kStepChunk], float (*acc_out)[kMaxHead]) {
    constexpr int KT0 = kTile / (G * NV);
    constexpr int KT = KT0 >= 4 ? 4 : KT0 >= 2 ? 2 : 1;
    int kk = 0;
    for (; kk + KT <= nk; kk += KT) {
        value_rows_tile<f16, G, NV, KT>(v_rows + kk * v_head_stride, v_stride, v_head_stride, n, live, kk, w + kk * G,
                                        acc_out + kk * G);
    }
    for (; kk < nk; ++kk) {
        value_rows_tile<f16, G, NV, 1>(v_rows + kk * v_head_stride, v_stride, v_head_stride, n, live, kk, w + kk * G,
                                       acc_out + kk * G);
    }
}

// The value pass of nk key/value heads whose rows are nvv whole vectors; false (nothing done)
// where one tile does not hold a whole row.
template <bool f16, int G>
VOCRIT_AVX512 bool value_all(int nvv, const char * v_rows, size_t v_stride, size_t v_head_stride, int64_t n,
                             const uint64_t * live, int nk, const float (*w)[kStepChunk], float (*acc_out)[kMaxHead]) {
    constexpr int MAXNV = kTile / G < 8 ? kTile / G : 8;
    if (nvv > MAXNV) return false;
    switch (nvv) {
#define VOCRIT_STEP_ROWS(NV)                                                                              \
    case NV:                                                                                             \
        if constexpr (MAXNV >= NV) {                                                                     \
            value_rows<f16, G, MAXNV >= NV ? NV : 1>(v_rows, v_stride, v_head_stride, n, live, nk, w, acc_out); \
            return true;                                                                                 \
        }                                                                                                \
        break;
        VOCRIT_STEP_ROWS(1)
        VOCRIT_STEP_ROWS(2)
        VOCRIT_STEP_ROWS(3)
        VOCRIT_STEP_ROWS(4)
        VOCRIT_STEP_ROWS(5)
        VOCRIT_STEP_ROWS(6)
        VOCRIT_STEP_ROWS(7)
        VOCRIT_STEP_ROWS(8)
#undef VOCRIT_STEP_ROWS
        default: break;
    }
    return false;
}

// The lane sums of c[0..7], each in the order of _mm512_reduce_add_ps (lane i + lane i+8, then +
// the lane 4 on, then + the lane 2 on, then the two left), eight at once: c[t]'s sum to out[t].
VOCRIT_AVX512 inline __attribute__((always_inline)) void sum8(const __m512 c[8], float out[8]) {
    __m512 t[4];
    for (int p = 0; p < 4; ++p) {
        t[p] = _mm512_add_ps(_mm512_shuffle_f32x4(c[2 * p], c[2 * p + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                             _mm512_shuffle_f32x4(c[2 * p], c[2 * p + 1], _MM_SHUFFLE(3, 2, 3, 2)));
    }
    const __m512 u0 = _mm512_add_ps(_mm512_shuffle_f32x4(t[0], t[1], _MM_SHUFFLE(2, 0, 2, 0)),
                                    _mm512_shuffle_f32x4(t[0], t[1], _MM_SHUFFLE(3, 1, 3, 1)));
    const __m512 u1 = _mm512_add_ps(_mm512_shuffle_f32x4(t[2], t[3], _MM_SHUFFLE(2, 0, 2, 0)),
                                    _mm512_shuffle_f32x4(t[2], t[3], _MM_SHUFFLE(3, 1, 3, 1)));
    const __m512 y = _mm512_add_ps(_mm512_shuffle_ps(u0, u1, _MM_SHUFFLE(1, 0, 1, 0)),
                                   _mm512_shuffle_ps(u0, u1, _MM_SHUFFLE(3, 2, 3, 2)));
    const __m512 z = _mm512_add_ps(y, _mm512_permute_ps(y, _MM_SHUFFLE(2, 3, 0, 1)));
    alignas(64) float zz[16];
    _mm512_store_ps(zz, z);
    for (int b = 0; b < 4; ++b) {
        out[b] = zz[4 * b];
        out[b + 4] = zz[4 * b + 2];
    }
}

// The unscaled scores of eight query heads (8/G key/value heads from kr on, nkv of them real) at
// one position: even vectors in one chain, odd ones in another, the two added, then the lanes.
template <bool f16, int G, int NVK>
VOCRIT_AVX512 inline __attribute__((always_inline)) void scores8(const char * kr, size_t k_head_stride, int nkv,
                                                                 int nvk_any, const float (*qf)[kMaxHead],
                                                                 float out[8]) {
    const int nvk = NVK > 0 ? NVK : nvk_any;
    __m512 c[8];
    for (int t = 0; t < 8 / G; ++t) {
        if (t >= nkv) {
            for (int g = 0; g < G; ++g) c[t * G + g] = _mm512_setzero_ps();
            continue;
        }
        const char * r = kr + t * k_head_stride;
        __m512 a[G], b[G];
        for (int g = 0; g < G; ++g) {
            a[g] = _mm512_setzero_ps();
            b[g] = _mm512_setzero_ps();
        }
        int j = 0;
        for (; j + 1 < nvk; j += 2) {
            const __m512 k0 = load_v<f16>(r, j);
            const __m512 k1 = load_v<f16>(r, j + 1);
            for (int g = 0; g < G; ++g) {
                a[g] = _mm512_fmadd_ps(k0, _mm512_load_ps(qf[t * G + g] + j * 16), a[g]);
                b[g] = _mm512_fmadd_ps(k1, _mm512_load_ps(qf[t * G + g] + (j + 1) * 16), b[g]);
            }
        }
        if (j < nvk) {
            const __m512 k0 = load_v<f16>(r, j);
            for (int g = 0; g < G; ++g) a[g] = _mm512_fmadd_ps(k0, _mm512_load_ps(qf[t * G + g] + j * 16), a[g]);
        }
        for (int g = 0; g < G; ++g) c[t * G + g] = _mm512_add_ps(a[g], b[g]);
    }
    sum8(c, out);
}

// The scores of positions [0, n) of a chunk for the pass's nk key/value heads and their G query
// heads each, added to s_row where a head sees the position; bit i of `open`: some head sees
// position i. Rows of NVK whole vectors (any number with NVK = 0).
template <bool f16, int G, int NVK>
VOCRIT_AVX512 void scores(const char * k_rows, size_t k_stride, size_t k_head_stride, int nk, int64_t n, int nvk,
                          const float (*qf)[kMaxHead], float (*s_row)[kStepChunk], float scale, uint64_t open) {
    const int nh = nk * G;
    for (int64_t i = 0; i < n; ++i) {
        if (((open >> i) & 1) == 0) continue;
        const char * k_row = k_rows + i * k_stride;
        for (int hb = 0; hb < nh; hb += 8) {
            const int kv0 = hb / G;
            float out[8];
            scores8<f16, G, NVK>(k_row + kv0 * k_head_stride, k_head_stride, std::min(8 / G, nk - kv0), nvk, qf + hb,
                                 out);
            const int ne = std::min(8, nh - hb);
            for (int t = 0; t < ne; ++t) {
                if (s_row[hb + t][i] != -INFINITY) s_row[hb + t][i] += out[t] * scale;
            }
        }
    }
}

template <bool f16, int G>
VOCRIT_AVX512 void scores_any(const char * k_rows, size_t k_stride, size_t k_head_stride, int nk, int64_t n, int nvk,
                              const float (*qf)[kMaxHead], float (*s_row)[kStepChunk], float scale, uint64_t open) {
    switch (nvk) {
        case 4: scores<f16, G, 4>(k_rows, k_stride, k_head_stride, nk, n, nvk, qf, s_row, scale, open); break;
        case 8: scores<f16, G, 8>(k_rows, k_stride, k_head_stride, nk, n, nvk, qf, s_row, scale, open); break;
        default: scores<f16, G, 0>(k_rows, k_stride, k_head_stride, nk, n, nvk, qf, s_row, scale, open); break;
    }
}

struct Operands {
    const ggml_tensor * q;
    const ggml_tensor * k;
    const ggml_tensor * v;
    const ggml_tensor * mask;
    float scale;
};

// The sizes a pass works in at W lanes: each row's whole vectors, then the elements past them.
struct PassShape {
    int64_t DK, DV;
    int group, nvk, nvv, pk, pv;
    int64_t DK_pad, DV_pad;  // rows rounded up to whole vectors
    int64_t per_pass;        // key/value heads of one pass
};

PassShape pass_shape(const Operands & o, int W) {
    PassShape p{};
    p.DK = o.k->ne[0];
    p.DV = o.v->ne[0];
    p.group = static_cast<int>(o.q->ne[2] / o.k->ne[2]);
    p.nvk = static_cast<int>(p.DK / W);
    p.nvv = static_cast<int>(p.DV / W);
    p.pk = static_cast<int>(p.DK % W);
    p.pv = static_cast<int>(p.DV % W);
    p.DK_pad = static_cast<int64_t>(p.nvk + (p.pk > 0)) * W;
    p.DV_pad = static_cast<int64_t>(p.nvv + (p.pv > 0)) * W;
    p.per_pass = std::max(1, kMaxHeads / p.group);
    return p;
}

// Query head h's row rounded to the keys' type (as a per-row dot product would see it), in F32,
// zero from DK to DK_pad (the lanes past the row meet the zeros of the keys' partial loads).
void query_row(const Operands & o, int64_t h, int64_t DK, int64_t DK_pad, float * row) {
    const ggml_type dot_type = ggml_get_type_traits_cpu(o.k->type)->vec_dot_type;
    alignas(64) char rounded[kMaxHead * sizeof(float)];
    const auto * src = reinterpret_cast<const float *>(static_cast<const char *>(o.q->data) + h * o.q->nb[2]);
    ggml_get_type_traits_cpu(dot_type)->from_float(src, rounded, DK);
    if (o.k->type == GGML_TYPE_F16) {
        ggml_cpu_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t *>(rounded), row, DK);
    } else {
        std::memcpy(row, rounded, DK * sizeof(float));
    }
    std::memset(row + DK, 0, (DK_pad - DK) * sizeof(float));
}

// Query head h's mask terms from position ic_start on; null without a mask.
const ggml_fp16_t * mask_row(const ggml_tensor * mask, int64_t h, int64_t ic_start) {
    if (mask == nullptr) return nullptr;
    return reinterpret_cast<const ggml_fp16_t *>(static_cast<const char *>(mask->data) + (h % mask->ne[2]) * mask->nb[2]) +
           ic_start;
}

// Positions [ic_start, ic_start + n) for the query heads of key/value heads [kv0, kv1): each
// query head's partial (maximum, total, weighted sum of DV values) at partials + head * stride.
template <bool f16>
VOCRIT_AVX512 void chunk(const Operands & o, int64_t ic_start, int64_t n, int64_t kv0, int64_t kv1, float * partials,
                         int64_t partial_stride) {
    const ggml_tensor * k = o.k;
    const ggml_tensor * v = o.v;
    const ggml_tensor * mask = o.mask;
    const float scale = o.scale;
    const auto [DK, DV, group, nvk, nvv, pk, pv, DK_pad, DV_pad, per_pass] = pass_shape(o, kW);

    alignas(64) HeadRows qf;
    alignas(64) ScoreRows s_row;
    alignas(64) HeadRows acc;
    float M[kMaxHeads];
    float S[kMaxHeads];
    static_assert(kStepChunk <= 64, "a chunk's positions are the bits of a word");
    uint64_t live[kMaxHeads];  // bit i: some head of the pass's key/value head kk weighs position i

    for (int64_t kb = kv0; kb < kv1; kb += per_pass) {
        const int nk = static_cast<int>(std::min<int64_t>(per_pass, kv1 - kb));
        const int nh = nk * group;
        const int64_t h0 = kb * group;

        // Query rows and mask terms.
        for (int hh = 0; hh < nh; ++hh) {
            const int64_t h = h0 + hh;
            query_row(o, h, DK, DK_pad, qf[hh]);
            const ggml_fp16_t * mp = mask_row(mask, h, ic_start);
            if (mp != nullptr) {
                int64_t i = 0;
                for (; i + 16 <= n; i += 16) _mm512_storeu_ps(s_row[hh] + i, load_h(mp + i));
                if (i < n) {
                    _mm512_storeu_ps(s_row[hh] + i, _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(
                                                         packed_loads::low_lanes(n - i), mp + i)));
                }
            } else {
                std::memset(s_row[hh], 0, n * sizeof(float));
            }
        }

        const size_t v_head_bytes = DV * ggml_type_size(v->type);
        if (pk == 0 && (group == 1 || group == 2 || group == 4 || group == 8)) {
            // Eight query heads at once.
            uint64_t open = 0;  // bit i: some head of the pass sees position i
            for (int hh = 0; hh < nh; ++hh) {
                int64_t i = 0;
                for (; i + 16 <= n; i += 16) {
                    open |= static_cast<uint64_t>(_mm512_cmp_ps_mask(_mm512_loadu_ps(s_row[hh] + i),
                                                                     _mm512_set1_ps(-INFINITY), _CMP_NEQ_UQ))
                            << i;
                }
                for (; i < n; ++i) open |= static_cast<uint64_t>(s_row[hh][i] != -INFINITY) << i;
            }
            const char * k_rows = static_cast<const char *>(k->data) + ic_start * k->nb[1] + kb * k->nb[2];
            const size_t ks = k->nb[1], kh = k->nb[2];
            switch (group) {
                case 1: scores_any<f16, 1>(k_rows, ks, kh, nk, n, nvk, qf, s_row, scale, open); break;
                case 2: scores_any<f16, 2>(k_rows, ks, kh, nk, n, nvk, qf, s_row, scale, open); break;
                case 4: scores_any<f16, 4>(k_rows, ks, kh, nk, n, nvk, qf, s_row, scale, open); break;
                default: scores_any<f16, 8>(k_rows, ks, kh, nk, n, nvk, qf, s_row, scale, open); break;
            }
        } else {
            // Two query heads at a time per key/value head; each position's value rows of the
            // pass start coming in as well (the value pass may read them a head at a time).
            for (int64_t i = 0; i < n; ++i) {
                const char * k_row = static_cast<const char *>(k->data) + (ic_start + i) * k->nb[1];
                const char * v_pf = static_cast<const char *>(v->data) + (ic_start + i) * v->nb[1] + kb * v->nb[2];
                for (int kk = 0; kk < nk; ++kk) {
                    for (size_t b = 0; b < v_head_bytes; b += 64) _mm_prefetch(v_pf + kk * v->nb[2] + b, _MM_HINT_T0);
                }
                for (int kk = 0; kk < nk; ++kk) {
                    const char * kr = k_row + (kb + kk) * k->nb[2];
                    for (int g0 = 0; g0 < group; g0 += 2) {
                        const int h = kk * group + g0;
                        const bool two = g0 + 1 < group;
                        const bool open0 = s_row[h][i] != -INFINITY;
                        const bool open1 = two && s_row[h + 1][i] != -INFINITY;
                        if (!open0 && !open1) continue;
                        const float * q0 = qf[h];
                        const float * q1 = qf[two ? h + 1 : h];
                        __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
                        __m512 b0 = _mm512_setzero_ps(), b1 = _mm512_setzero_ps();
                        int j = 0;
                        for (; j + 1 < nvk; j += 2) {
                            const __m512 k0 = load_v<f16>(kr, j);
                            const __m512 k1 = load_v<f16>(kr, j + 1);
                            a0 = _mm512_fmadd_ps(k0, _mm512_loadu_ps(q0 + j * kW), a0);
                            b0 = _mm512_fmadd_ps(k1, _mm512_loadu_ps(q0 + (j + 1) * kW), b0);
                            if (two) {
                                a1 = _mm512_fmadd_ps(k0, _mm512_loadu_ps(q1 + j * kW), a1);
                                b1 = _mm512_fmadd_ps(k1, _mm512_loadu_ps(q1 + (j + 1) * kW), b1);
                            }
                        }
                        for (; j < nvk; ++j) {
                            const __m512 k0 = load_v<f16>(kr, j);
                            a0 = _mm512_fmadd_ps(k0, _mm512_loadu_ps(q0 + j * kW), a0);
                            if (two) a1 = _mm512_fmadd_ps(k0, _mm512_loadu_ps(q1 + j * kW), a1);
                        }
                        if (pk > 0) {
                            const __m512 k0 =
                                load_part<f16>(kr + nvk * kW * (f16 ? sizeof(ggml_fp16_t) : sizeof(float)), pk);
                            __m512 & a = nvk % 2 == 0 ? a0 : b0;
                            a = _mm512_fmadd_ps(k0, _mm512_loadu_ps(q0 + nvk * kW), a);
                            if (two) {
                                __m512 & a_1 = nvk % 2 == 0 ? a1 : b1;
                                a_1 = _mm512_fmadd_ps(k0, _mm512_loadu_ps(q1 + nvk * kW), a_1);
                            }
                        }
                        if (open0) s_row[h][i] += _mm512_reduce_add_ps(_mm512_add_ps(a0, b0)) * scale;
                        if (open1) s_row[h + 1][i] += _mm512_reduce_add_ps(_mm512_add_ps(a1, b1)) * scale;
                    }
                }
            }
        }

        // Exponentials against each head's maximum; a head that sees no position weighs none.
        for (int hh = 0; hh < nh; ++hh) {
            int64_t i = 0;
            __m512 vm = _mm512_set1_ps(-INFINITY);
            for (; i + 16 <= n; i += 16) vm = _mm512_max_ps(_mm512_loadu_ps(s_row[hh] + i), vm);
            float mx = _mm512_reduce_max_ps(vm);
            for (; i < n; ++i) mx = std::max(mx, s_row[hh][i]);
            M[hh] = mx;
            if (mx == -INFINITY) {
                S[hh] = 0.0f;
                std::memset(s_row[hh], 0, n * sizeof(float));
            } else {
                S[hh] = static_cast<float>(soft_max(static_cast<int>(n), s_row[hh], s_row[hh], mx));
            }
            std::memset(acc[hh], 0, DV_pad * sizeof(float));
        }
        for (int kk = 0; kk < nk; ++kk) {
            uint64_t bits = 0;
            for (int g = 0; g < group; ++g) {
                const int h = kk * group + g;
                if (M[h] == -INFINITY) continue;
                int64_t i = 0;
                for (; i + 16 <= n; i += 16) {
                    bits |= static_cast<uint64_t>(
                                _mm512_cmp_ps_mask(_mm512_loadu_ps(s_row[h] + i), _mm512_setzero_ps(), _CMP_NEQ_UQ))
                            << i;
                }
                for (; i < n; ++i) bits |= static_cast<uint64_t>(s_row[h][i] != 0.0f) << i;
            }
            live[kk] = bits;
        }

        // The weighted sums of the value rows: several key/value heads at a time, position by
        // position; else one key/value head at a time.
        bool done = false;
        if (pv == 0) {
            const char * v_rows0 = static_cast<const char *>(v->data) + ic_start * v->nb[1] + kb * v->nb[2];
            const size_t vs = v->nb[1], vh = v->nb[2];
            switch (group) {
                case 1: done = value_all<f16, 1>(nvv, v_rows0, vs, vh, n, live, nk, s_row, acc); break;
                case 2: done = value_all<f16, 2>(nvv, v_rows0, vs, vh, n, live, nk, s_row, acc); break;
                case 4: done = value_all<f16, 4>(nvv, v_rows0, vs, vh, n, live, nk, s_row, acc); break;
                case 8: done = value_all<f16, 8>(nvv, v_rows0, vs, vh, n, live, nk, s_row, acc); break;
                default: break;
            }
        }
        for (int kk = 0; kk < nk && !done; ++kk) {
            const char * v_rows = static_cast<const char *>(v->data) + ic_start * v->nb[1] + (kb + kk) * v->nb[2];
            const int h = kk * group;
            switch (group) {
                case 1: value_head<f16, 1>(v_rows, v->nb[1], n, live, kk, s_row + h, acc + h, nvv, pv); break;
                case 2: value_head<f16, 2>(v_rows, v->nb[1], n, live, kk, s_row + h, acc + h, nvv, pv); break;
                case 4: value_head<f16, 4>(v_rows, v->nb[1], n, live, kk, s_row + h, acc + h, nvv, pv); break;
                case 8: value_head<f16, 8>(v_rows, v->nb[1], n, live, kk, s_row + h, acc + h, nvv, pv); break;
                default:
                    for (int g = 0; g < group; ++g) {
                        value_head<f16, 1>(v_rows, v->nb[1], n, live, kk, s_row + h + g, acc + h + g, nvv, pv);
                    }
                    break;
            }
        }
        for (int hh = 0; hh < nh; ++hh) {
            float * partial = partials + (h0 + hh) * partial_stride;
            partial[0] = M[hh];
            partial[1] = S[hh];
            std::memcpy(partial + 2, acc[hh], DV * sizeof(float));
        }
    }
}

// ---- The partials in 8-lane vectors (AVX2 with FMA and F16C) ----
//
// The same passes as the 16-lane chunk above: rows of whole 8-lane vectors and then a partial
// one, scores eight query heads at a time for any group (one chain per head, one lane sum for the
// eight), the exponentials in the CPU backend's 8-lane form, value accumulators in register tiles
// over the chunk's positions. A head's sums are taken in the same order whatever the unit's heads.
// At this width the passes wait on memory more than they compute (a one-thread step over a cache
// of a few hundred positions reads it at about half the machine's bandwidth): the score pass
// reads each position's key rows one row after another and brings the position's value rows in,
// and the value pass brings its tile's rows in kValueAhead positions ahead.

namespace l8 = packed_loads8;

constexpr int kW8 = 8;
constexpr int kValueAhead = 8;  // positions ahead that the value pass brings its rows in

// The value pass of one key/value head's G query heads over a chunk's live positions, for
// vectors [j0, j0 + NV) of their rows (PART: the one partial vector at j0, `part` values).
template <bool f16, int G, int NV, bool PART>
VOCRIT_AVX2 inline void value_tile8(const char * v_rows, size_t v_stride, uint64_t live, const float (*w)[kStepChunk],
                                    float (*acc_out)[kMaxHead], int j0, int part) {
    constexpr size_t es = f16 ? sizeof(ggml_fp16_t) : sizeof(float);
    __m256 acc[G][NV];
    for (int g = 0; g < G; ++g) {
        for (int j = 0; j < NV; ++j) acc[g][j] = _mm256_loadu_ps(acc_out[g] + (j0 + j) * kW8);
    }
    constexpr size_t tile_bytes = NV * kW8 * es;
    for (uint64_t bits = live; bits != 0; bits &= bits - 1) {
        const int i = __builtin_ctzll(bits);
        const char * vr = v_rows + i * v_stride + static_cast<size_t>(j0) * kW8 * es;
        // The tile's part of the row kValueAhead positions on (past the chunk: the next chunk's,
        // or none; a prefetch does not fault).
        const char * pf = vr + kValueAhead * v_stride;
        for (size_t o = 0; o < tile_bytes; o += 64) _mm_prefetch(pf + o, _MM_HINT_T0);
        _mm_prefetch(pf + tile_bytes - 1, _MM_HINT_T0);
        __m256 wg[G];
        for (int g = 0; g < G; ++g) wg[g] = _mm256_set1_ps(w[g][i]);
        for (int j = 0; j < NV; ++j) {
            const __m256 x = PART ? l8::load_part<f16>(vr, part) : l8::load<f16>(vr + j * kW8 * es);
            for (int g = 0; g < G; ++g) acc[g][j] = _mm256_fmadd_ps(x, wg[g], acc[g][j]);
        }
    }
    for (int g = 0; g < G; ++g) {
        for (int j = 0; j < NV; ++j) _mm256_storeu_ps(acc_out[g] + (j0 + j) * kW8, acc[g][j]);
    }
}

// Vectors [j0, nvv) in tiles of NV, then of NV / 2, ... (each lane sums in position order, so
// the tiling does not change a sum).
template <bool f16, int G, int NV>
VOCRIT_AVX2 void value_cols8(const char * v_rows, size_t v_stride, uint64_t live, const float (*w)[kStepChunk],
                             float (*acc_out)[kMaxHead], int j0, int nvv) {
    for (; j0 + NV <= nvv; j0 += NV) value_tile8<f16, G, NV, false>(v_rows, v_stride, live, w, acc_out, j0, 0);
    if constexpr (NV > 1) value_cols8<f16, G, NV / 2>(v_rows, v_stride, live, w, acc_out, j0, nvv);
}

// One key/value head's value pass: its query heads' accumulators at most eight vectors at once
// (the sixteen registers also hold the weights and a value vector).
template <bool f16, int G>
VOCRIT_AVX2 void value_head8(const char * v_rows, size_t v_stride, uint64_t live, const float (*w)[kStepChunk],
                             float (*acc_out)[kMaxHead], int nvv, int pv) {
    constexpr int NV = 8 / G;
    value_cols8<f16, G, NV>(v_rows, v_stride, live, w, acc_out, 0, nvv);
    if (pv > 0) value_tile8<f16, G, 1, true>(v_rows, v_stride, live, w, acc_out, nvv, pv);
}

// The unscaled scores at one position of the pass's query heads hb .. hb + 7: one chain per head
// over its row's nvk whole vectors and then the pk values past them. G query heads per key/value
// head (G = 0: any number, `group`); rows of NVK whole vectors (NVK = 0: any number, nvk). Heads
// past the pass's nh read the last key/value head's row against zero query rows (their lanes are
// not used).
template <bool f16, int G, int NVK>
VOCRIT_AVX2 inline __m256 scores8x(const char * k_row, size_t k_head_stride, int hb, int nh, int group, int nvk_any,
                                   int pk, const float (*qf)[kMaxHead]) {
    constexpr size_t es = f16 ? sizeof(ggml_fp16_t) : sizeof(float);
    constexpr size_t vb = kW8 * es;
    const int nvk = NVK > 0 ? NVK : nvk_any;
    const float(*q)[kMaxHead] = qf + hb;
    __m256 c[8];
    for (int t = 0; t < 8; ++t) c[t] = _mm256_setzero_ps();
    if constexpr (G > 0) {
        constexpr int T = 8 / G;
        const char * r[T];
        for (int t = 0; t < T; ++t) r[t] = k_row + std::min(hb / G + t, (nh - 1) / G) * k_head_stride;
        // A row at a time, in order (rows read across, several at once, cost more in waits on
        // memory than one chain per head costs in latency).
        for (int t = 0; t < T; ++t) {
            for (int j = 0; j < nvk; ++j) {
                const __m256 k = l8::load<f16>(r[t] + j * vb);
                for (int g = 0; g < G; ++g) {
                    c[t * G + g] = _mm256_fmadd_ps(k, _mm256_load_ps(q[t * G + g] + j * kW8), c[t * G + g]);
                }
            }
        }
        if (pk > 0) {
            for (int t = 0; t < T; ++t) {
                const __m256 k = l8::load_part<f16>(r[t] + nvk * vb, pk);
                for (int g = 0; g < G; ++g) {
                    c[t * G + g] = _mm256_fmadd_ps(k, _mm256_load_ps(q[t * G + g] + nvk * kW8), c[t * G + g]);
                }
            }
        }
    } else {
        const char * r[8];
        bool same[8];
        for (int t = 0; t < 8; ++t) {
            r[t] = k_row + (std::min(hb + t, nh - 1) / group) * k_head_stride;
            same[t] = t > 0 && r[t] == r[t - 1];
        }
        if constexpr (f16) {
            // Consecutive heads mostly share a row: each vector of a row is widened once.
            for (int j = 0; j < nvk; ++j) {
                __m256 k = _mm256_setzero_ps();
                for (int t = 0; t < 8; ++t) {
                    if (!same[t]) k = l8::load<f16>(r[t] + j * vb);
                    c[t] = _mm256_fmadd_ps(k, _mm256_load_ps(q[t] + j * kW8), c[t]);
                }
            }
        } else {
            for (int t = 0; t < 8; ++t) {
                for (int j = 0; j < nvk; ++j) {
                    c[t] = _mm256_fmadd_ps(l8::load<f16>(r[t] + j * vb), _mm256_load_ps(q[t] + j * kW8), c[t]);
                }
            }
        }
        if (pk > 0) {
            for (int t = 0; t < 8; ++t) {
                c[t] = _mm256_fmadd_ps(l8::load_part<f16>(r[t] + nvk * vb, pk), _mm256_load_ps(q[t] + nvk * kW8), c[t]);
            }
        }
    }
    return l8::lane_sums(c);
}

// The scores of a chunk's positions [0, n) for the pass's nh query heads, added to s_row where a
// head sees the position (bit i of `open`: some head does). Each position's value rows start
// coming in for the value pass (bringing key rows in ahead as well only slowed the pass: the key
// rows are read in order, and the hardware follows them).
template <bool f16, int G, int NVK>
VOCRIT_AVX2 void scores8(const char * k_rows, size_t k_stride, size_t k_head_stride, int nh, int group, int64_t n,
                         int nvk, int pk, const float (*qf)[kMaxHead], float (*s_row)[kStepChunk], float scale,
                         uint64_t open, const RowPrefetch & v_rows) {
    const __m256 vscale = _mm256_set1_ps(scale);
    for (int64_t i = 0; i < n; ++i) {
        v_rows.at(i);
        if (((open >> i) & 1) == 0) continue;
        const char * k_row = k_rows + i * k_stride;
        for (int hb = 0; hb < nh; hb += 8) {
            alignas(32) float out[8];
            _mm256_store_ps(out, _mm256_mul_ps(scores8x<f16, G, NVK>(k_row, k_head_stride, hb, nh, group, nvk, pk, qf),
                                               vscale));
            const int ne = std::min(8, nh - hb);
            for (int t = 0; t < ne; ++t) {
                if (s_row[hb + t][i] != -INFINITY) s_row[hb + t][i] += out[t];
            }
        }
    }
}

template <bool f16, int G>
VOCRIT_AVX2 void scores8_any(const char * k_rows, size_t k_stride, size_t k_head_stride, int nh, int group,
                             int64_t n, int nvk, int pk, const float (*qf)[kMaxHead], float (*s_row)[kStepChunk],
                             float scale, uint64_t open, const RowPrefetch & v_rows) {
    switch (nvk) {
        case 8:
            scores8<f16, G, 8>(k_rows, k_stride, k_head_stride, nh, group, n, nvk, pk, qf, s_row, scale, open, v_rows);
            break;
        case 16:
            scores8<f16, G, 16>(k_rows, k_stride, k_head_stride, nh, group, n, nvk, pk, qf, s_row, scale, open, v_rows);
            break;
        default:
            scores8<f16, G, 0>(k_rows, k_stride, k_head_stride, nh, group, n, nvk, pk, qf, s_row, scale, open, v_rows);
            break;
    }
}

// The softmax numerators of a row against its maximum with their total in double precision, in
// the CPU backend's 8-lane form.
VOCRIT_AVX2 double soft_max8(int n, float * y, const float * x, float max) {
    int i = 0;
    double sum = 0;
    for (; i + 7 < n; i += 8) {
        const __m256 val = vector_exp::expf8(_mm256_sub_ps(_mm256_loadu_ps(x + i), _mm256_set1_ps(max)));
        _mm256_storeu_ps(y + i, val);
        sum += static_cast<double>(l8::sum(val));
    }
    for (; i < n; ++i) {
        const float val = expf(x[i] - max);
        sum += static_cast<double>(val);
        y[i] = val;
    }
    return sum;
}

// Bits of positions [0, n) whose value in `row` is not `x`.
VOCRIT_AVX2 inline uint64_t bits_not(const float * row, int64_t n, float x) {
    uint64_t bits = 0;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 ne = _mm256_cmp_ps(_mm256_loadu_ps(row + i), _mm256_set1_ps(x), _CMP_NEQ_UQ);
        bits |= static_cast<uint64_t>(_mm256_movemask_ps(ne)) << i;
    }
    for (; i < n; ++i) bits |= static_cast<uint64_t>(row[i] != x) << i;
    return bits;
}

// chunk's passes in 8-lane vectors.
template <bool f16>
VOCRIT_AVX2 void chunk8(const Operands & o, int64_t ic_start, int64_t n, int64_t kv0, int64_t kv1, float * partials,
                        int64_t partial_stride) {
    const ggml_tensor * k = o.k;
    const ggml_tensor * v = o.v;
    const ggml_tensor * mask = o.mask;
    const auto [DK, DV, group, nvk, nvv, pk, pv, DK_pad, DV_pad, per_pass] = pass_shape(o, kW8);

    alignas(64) HeadRows qf;
    alignas(64) ScoreRows s_row;
    alignas(64) HeadRows acc;
    float M[kMaxHeads];
    float S[kMaxHeads];

    for (int64_t kb = kv0; kb < kv1; kb += per_pass) {
        const int nk = static_cast<int>(std::min<int64_t>(per_pass, kv1 - kb));
        const int nh = nk * group;
        const int64_t h0 = kb * group;

        // Query rows and mask terms; the rows up to the next eight heads are zero (the score
        // pass's lanes past the pass's heads).
        for (int hh = nh; hh < (nh + 7) / 8 * 8; ++hh) std::memset(qf[hh], 0, DK_pad * sizeof(float));
        for (int hh = 0; hh < nh; ++hh) {
            const int64_t h = h0 + hh;
            query_row(o, h, DK, DK_pad, qf[hh]);
            const ggml_fp16_t * mp = mask_row(mask, h, ic_start);
            if (mp != nullptr) {
                int64_t i = 0;
                for (; i + 8 <= n; i += 8) _mm256_storeu_ps(s_row[hh] + i, l8::load<true>(mp + i));
                for (; i < n; ++i) s_row[hh][i] = _cvtsh_ss(mp[i]);
            } else {
                std::memset(s_row[hh], 0, n * sizeof(float));
            }
        }

        uint64_t open = 0;  // bit i: some head of the pass sees position i
        for (int hh = 0; hh < nh; ++hh) open |= bits_not(s_row[hh], n, -INFINITY);
        const char * k_rows = static_cast<const char *>(k->data) + ic_start * k->nb[1] + kb * k->nb[2];
        const char * v_rows = static_cast<const char *>(v->data) + ic_start * v->nb[1] + kb * v->nb[2];
        const RowPrefetch v_here(v_rows, v->nb[1], v->nb[2], nk, DV * ggml_type_size(v->type));
        const size_t ks = k->nb[1], kh = k->nb[2];
        switch (group) {
            case 1: scores8_any<f16, 1>(k_rows, ks, kh, nh, group, n, nvk, pk, qf, s_row, o.scale, open, v_here); break;
            case 2: scores8_any<f16, 2>(k_rows, ks, kh, nh, group, n, nvk, pk, qf, s_row, o.scale, open, v_here); break;
            case 4: scores8_any<f16, 4>(k_rows, ks, kh, nh, group, n, nvk, pk, qf, s_row, o.scale, open, v_here); break;
            case 8: scores8_any<f16, 8>(k_rows, ks, kh, nh, group, n, nvk, pk, qf, s_row, o.scale, open, v_here); break;
            default: scores8_any<f16, 0>(k_rows, ks, kh, nh, group, n, nvk, pk, qf, s_row, o.scale, open, v_here); break;
        }

        // Exponentials against each head's maximum; a head that sees no position weighs none.
        for (int hh = 0; hh < nh; ++hh) {
            int64_t i = 0;
            __m256 vm = _mm256_set1_ps(-INFINITY);
            for (; i + 8 <= n; i += 8) vm = _mm256_max_ps(_mm256_loadu_ps(s_row[hh] + i), vm);
            float mx = l8::max(vm);
            for (; i < n; ++i) mx = std::max(mx, s_row[hh][i]);
            M[hh] = mx;
            if (mx == -INFINITY) {
                S[hh] = 0.0f;
                std::memset(s_row[hh], 0, n * sizeof(float));
            } else {
                S[hh] = static_cast<float>(soft_max8(static_cast<int>(n), s_row[hh], s_row[hh], mx));
            }
            std::memset(acc[hh], 0, DV_pad * sizeof(float));
        }

        // The weighted sums of the value rows, a key/value head at a time over the positions its
        // heads weigh.
        for (int kk = 0; kk < nk; ++kk) {
            const int h = kk * group;
            uint64_t live = 0;
            for (int g = 0; g < group; ++g) {
                if (M[h + g] != -INFINITY) live |= bits_not(s_row[h + g], n, 0.0f);
            }
            const char * vr = v_rows + kk * v->nb[2];
            const size_t vs = v->nb[1];
            switch (group) {
                case 1: value_head8<f16, 1>(vr, vs, live, s_row + h, acc + h, nvv, pv); break;
                case 2: value_head8<f16, 2>(vr, vs, live, s_row + h, acc + h, nvv, pv); break;
                case 4: value_head8<f16, 4>(vr, vs, live, s_row + h, acc + h, nvv, pv); break;
                case 8: value_head8<f16, 8>(vr, vs, live, s_row + h, acc + h, nvv, pv); break;
                default:
                    for (int g = 0; g < group; ++g) value_head8<f16, 1>(vr, vs, live, s_row + h + g, acc + h + g, nvv, pv);
                    break;
            }
        }
        for (int hh = 0; hh < nh; ++hh) {
            float * partial = partials + (h0 + hh) * partial_stride;
            partial[0] = M[hh];
            partial[1] = S[hh];
            std::memcpy(partial + 2, acc[hh], DV * sizeof(float));
        }
    }
}

// The partials node: dst F32 [2 + DV, chunks, H], chunk c of head h at (h * chunks + c) rows;
// `wide`: in 16-lane vectors, else in 8-lane ones.
template <bool wide>
void partials_node(ggml_tensor * dst, int ith, int nth, void * userdata) {
    Operands o{};
    o.q = dst->src[0];
    o.k = dst->src[1];
    o.v = dst->src[2];
    o.mask = dst->src[3];
    o.scale = attention_node::from_userdata(userdata);
    const int64_t n_kv = o.k->ne[1];
    const int64_t n_used = positions_in_use(o.mask, n_kv);
    const int64_t n_chunks = std::max<int64_t>(1, (n_used + kStepChunk - 1) / kStepChunk);
    const int64_t n_kv_head = o.k->ne[2];
    // Units of one chunk and a run of key/value heads: with half as many chunks as threads or
    // fewer (a step's self-attention over its first few hundred positions), the heads split among
    // the threads too. With more chunks, whole rows stay in one unit (units of a few heads read
    // parts of each position's row, and with most threads busy anyway that cost more than it
    // gained). A head's partial is the same in any unit (see the file's head).
    int64_t kv_per_unit = n_kv_head;
    if (2 * n_chunks <= nth) {
        const int64_t want = std::min<int64_t>(n_kv_head, (nth + n_chunks - 1) / n_chunks);
        kv_per_unit = (n_kv_head + want - 1) / want;
    }
    const int64_t n_kv_units = (n_kv_head + kv_per_unit - 1) / kv_per_unit;
    const int64_t n_units = n_chunks * n_kv_units;
    float * partials = static_cast<float *>(dst->data);
    const int64_t partial_size = dst->ne[0];
    const int64_t partial_stride = dst->ne[1] * partial_size;
    const bool f16 = o.k->type == GGML_TYPE_F16;
    for (int64_t u = ith; u < n_units; u = ggml_cpu_custom_next_unit(static_cast<int>(u))) {
        const int64_t c = u / n_kv_units;
        const int64_t kv0 = (u % n_kv_units) * kv_per_unit;
        const int64_t kv1 = std::min(kv0 + kv_per_unit, n_kv_head);
        const int64_t ic_start = c * kStepChunk;
        const int64_t n = std::min(ic_start + kStepChunk, n_used) - ic_start;
        float * at = partials + c * partial_size;
        const int64_t m = std::max<int64_t>(n, 0);
        if (wide) {
            if (f16) {
                chunk<true>(o, ic_start, m, kv0, kv1, at, partial_stride);
            } else {
                chunk<false>(o, ic_start, m, kv0, kv1, at, partial_stride);
            }
        } else if (f16) {
            chunk8<true>(o, ic_start, m, kv0, kv1, at, partial_stride);
        } else {
            chunk8<false>(o, ic_start, m, kv0, kv1, at, partial_stride);
        }
    }
}

// The join node: dst F32 [DV, H]; src[0] the partials, src[1] the mask (or none); the key count
// in userdata. Built into each width's node below.
inline __attribute__((always_inline)) void join_heads(ggml_tensor * dst, int ith, void * userdata) {
    const ggml_tensor * parts = dst->src[0];
    const ggml_tensor * mask = dst->src[1];
    const auto n_kv = static_cast<int64_t>(reinterpret_cast<intptr_t>(userdata));
    const int64_t n_chunks = chunks_in_use(mask, n_kv);
    const int64_t DV = dst->ne[0];
    const int64_t n_head = dst->ne[1];
    const int64_t partial_size = parts->ne[0];
    float acc[kMaxHead];
    for (int64_t h = ith; h < n_head; h = ggml_cpu_custom_next_unit(static_cast<int>(h))) {
        float m_all = -INFINITY;
        float s_all = 0.0f;
        std::memset(acc, 0, DV * sizeof(float));
        const float * head = static_cast<const float *>(parts->data) + h * parts->ne[1] * partial_size;
        for (int64_t c = 0; c < n_chunks; ++c) {
            const float * partial = head + c * partial_size;
            const float m_c = partial[0];
            const float s_c = partial[1];
            if (s_c == 0.0f) continue;
            const float m_new = fmaxf(m_all, m_c);
            const float scale_old = expf(m_all - m_new);
            const float scale_new = expf(m_c - m_new);
            for (int64_t d = 0; d < DV; ++d) acc[d] = acc[d] * scale_old + partial[2 + d] * scale_new;
            s_all = s_all * scale_old + s_c * scale_new;
            m_all = m_new;
        }
        if (s_all != 0.0f) {
            const float s_inv = 1.0f / s_all;
            for (int64_t d = 0; d < DV; ++d) acc[d] *= s_inv;
        }
        std::memcpy(static_cast<char *>(dst->data) + h * dst->nb[1], acc, DV * sizeof(float));
    }
}

VOCRIT_AVX512 void join_node(ggml_tensor * dst, int ith, int, void * userdata) { join_heads(dst, ith, userdata); }

VOCRIT_AVX2 void join_node8(ggml_tensor * dst, int ith, int, void * userdata) { join_heads(dst, ith, userdata); }

}  // namespace

#endif

bool step_attention_fits(const ggml_tensor * q, const ggml_tensor * k, const ggml_tensor * v,
                         const ggml_tensor * mask) {
#if defined(VOCRIT_PACKED_X86)
    static const bool cpu_ok = kernel_isa_has(cpu_isa::avx2);
    if (!cpu_ok || q == nullptr || k == nullptr || v == nullptr) return false;
    const bool q_ok = q->type == GGML_TYPE_F32 && q->nb[0] == sizeof(float) && q->ne[1] == 1 && q->ne[3] == 1 &&
                      q->ne[0] == k->ne[0];
    const bool kv_ok = (k->type == GGML_TYPE_F32 || k->type == GGML_TYPE_F16) && v->type == k->type &&
                       k->nb[0] == ggml_type_size(k->type) && v->nb[0] == ggml_type_size(v->type) &&
                       k->ne[1] >= kStepChunk && v->ne[1] == k->ne[1] && k->ne[3] == 1 && v->ne[3] == 1 &&
                       k->ne[0] >= 1 && k->ne[0] <= kMaxHead && v->ne[0] >= 1 && v->ne[0] <= kMaxHead;
    const bool heads_ok = kv_ok && q->ne[2] >= 1 && k->ne[2] >= 1 && v->ne[2] == k->ne[2] &&
                          q->ne[2] % k->ne[2] == 0 && q->ne[2] / k->ne[2] <= kMaxGroup;
    const bool mask_ok = mask == nullptr || (mask->type == GGML_TYPE_F16 && ggml_is_contiguous(mask) &&
                                             mask->ne[0] >= k->ne[1] && mask->ne[1] >= 1 && mask->ne[2] >= 1 &&
                                             q->ne[2] % mask->ne[2] == 0 && mask->ne[3] == 1);
    return q_ok && heads_ok && mask_ok;
#else
    (void) q;
    (void) k;
    (void) v;
    (void) mask;
    return false;
#endif
}

ggml_tensor * step_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                             ggml_tensor * mask, float scale) {
#if defined(VOCRIT_PACKED_X86)
    const int64_t n_kv = k->ne[1];
    const int64_t max_chunks = (n_kv + kStepChunk - 1) / kStepChunk;
    const bool wide = kernel_isa_has(cpu_isa::avx512);
    ggml_tensor * args[4] = {q, k, v, mask};
    ggml_tensor * parts = ggml_custom_4d(ctx, GGML_TYPE_F32, 2 + v->ne[0], max_chunks, q->ne[2], 1, args,
                                         mask != nullptr ? 4 : 3, wide ? &partials_node<true> : &partials_node<false>,
                                         GGML_N_TASKS_MAX, attention_node::to_userdata(scale));
    ggml_tensor * join_args[2] = {parts, mask};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, v->ne[0], q->ne[2], 1, 1, join_args, mask != nullptr ? 2 : 1,
                          wide ? &join_node : &join_node8, GGML_N_TASKS_MAX,
                          reinterpret_cast<void *>(static_cast<intptr_t>(n_kv)));
#else
    (void) ctx;
    (void) q;
    (void) k;
    (void) v;
    (void) mask;
    (void) scale;
    return nullptr;
#endif
}

ggml_tensor * fused_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                              ggml_tensor * mask, float scale, bool cpu) {
    if (cpu && step_attention_fits(q, k, v, mask)) return step_attention(ctx, q, k, v, mask, scale);
    return ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
}

}  // namespace vocrit
