// The tiled attention node (see tiled_attention.h).
//
// The work goes out in runs of one head's tiles of twelve queries. For a run, a thread packs the
// head's keys (panels of 32 positions, each panel's head values one 32-wide row after another) and
// its values (rows padded to whole vectors), unless it packed that head for its previous run, then
// for each tile:
//  - scores: the twelve queries against a panel at a time, 24 sums in registers over the head's
//    values, scaled on the way out into a row per query;
//  - softmax of each row in place, in single precision with the sums in vector lanes;
//  - values: six queries at a time, up to four vectors of the head's values each in registers
//    over all positions; the softmax's division comes last.
// At the AVX2 width the same steps run in 8 lanes (below): the packing and the runs are shared.
#include "core/backend/tiled_attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/backend/attention_node.h"
#include "core/backend/cpu_isa.h"
#include "core/backend/packed_loads.h"
#include "core/backend/packed_products.h"
#include "core/backend/vector_exp.h"
#include "ggml-cpu.h"

namespace vocrit {

#if defined(VOCRIT_PACKED_X86)

namespace {

using packed_loads::low_lanes;
using packed_loads::softmax_numerators;

constexpr int kTile = 12;       // queries per unit (scores: 12 x 2 vectors of sums)
constexpr int kHalf = 6;        // queries per pass of the values product (6 x 4 vectors)
constexpr int kPanel = 32;      // positions per packed key panel
constexpr int64_t kMaxHead = 128;

using Operands = attention_node::Views;

// The per-thread buffers of one head: packed keys and values, a tile's queries (transposed) and
// score rows, the tile's reciprocals.
struct Buffers {
    float * kt;   // panels * hd * kPanel
    float * vp;   // n_kv * hdp
    float * qt;   // hd * kTile
    float * s;    // kTile * ld
    float * recip;  // kTile
};

// (Plain stores and copies: no target of its own, so that the 8-lane form shares it.)
void pack_head(const Operands & o, int64_t h, int64_t hdp, const Buffers & b) {
    const int64_t panels = (o.n_kv + kPanel - 1) / kPanel;
    std::memset(b.kt, 0, static_cast<size_t>(panels * o.hd * kPanel) * sizeof(float));
    for (int64_t p = 0; p < o.n_kv; ++p) {
        const float * kr = reinterpret_cast<const float *>(o.k + p * o.k_pos + h * o.k_head);
        float * dst = b.kt + (p / kPanel) * o.hd * kPanel + p % kPanel;
        for (int64_t l = 0; l < o.hd; ++l) dst[l * kPanel] = kr[l];
        const float * vr = reinterpret_cast<const float *>(o.v + p * o.v_pos + h * o.v_head);
        float * vd = b.vp + p * hdp;
        std::memcpy(vd, vr, static_cast<size_t>(o.hd) * sizeof(float));
        for (int64_t d = o.hd; d < hdp; ++d) vd[d] = 0.0f;
    }
}

// The tile's queries from j0 on, transposed into qt (absent ones zero); returns how many there are.
int tile_queries(const Operands & o, const Buffers & b, int64_t h, int64_t j0) {
    const int nj = static_cast<int>(std::min<int64_t>(kTile, o.n_q - j0));
    for (int64_t l = 0; l < o.hd; ++l) {
        for (int i = 0; i < kTile; ++i) {
            b.qt[l * kTile + i] =
                i < nj ? reinterpret_cast<const float *>(o.q + h * o.q_head + (j0 + i) * o.q_row)[l] : 0.0f;
        }
    }
    return nj;
}

// Scores of the tile's queries (qt: hd rows of kTile values) against every panel.
VOCRIT_AVX512 void scores(const Operands & o, const Buffers & b, int64_t ld) {
    const int64_t panels = (o.n_kv + kPanel - 1) / kPanel;
    const __m512 scale = _mm512_set1_ps(o.scale);
    for (int64_t pn = 0; pn < panels; ++pn) {
        const float * kp = b.kt + pn * o.hd * kPanel;
        __m512 acc[kTile][2];
#pragma GCC unroll 12
        for (int i = 0; i < kTile; ++i) acc[i][0] = acc[i][1] = _mm512_setzero_ps();
        for (int64_t l = 0; l < o.hd; ++l) {
            const __m512 k0 = _mm512_loadu_ps(kp + l * kPanel);
            const __m512 k1 = _mm512_loadu_ps(kp + l * kPanel + 16);
            const float * ql = b.qt + l * kTile;
#pragma GCC unroll 12
            for (int i = 0; i < kTile; ++i) {
                const __m512 qb = _mm512_set1_ps(ql[i]);
                acc[i][0] = _mm512_fmadd_ps(qb, k0, acc[i][0]);
                acc[i][1] = _mm512_fmadd_ps(qb, k1, acc[i][1]);
            }
        }
        float * sp = b.s + pn * kPanel;
#pragma GCC unroll 12
        for (int i = 0; i < kTile; ++i) {
            _mm512_storeu_ps(sp + i * ld, _mm512_mul_ps(acc[i][0], scale));
            _mm512_storeu_ps(sp + i * ld + 16, _mm512_mul_ps(acc[i][1], scale));
        }
    }
}

// Softmax numerators in place over the n_kv positions of each live row (the panel's padding and
// the rows of absent queries weigh zero), and the reciprocal of each row's total.
VOCRIT_AVX512 void softmax_rows(const Operands & o, const Buffers & b, int64_t ld, int nj) {
    for (int j = 0; j < kTile; ++j) {
        float * sj = b.s + j * ld;
        if (j >= nj) {
            std::memset(sj, 0, static_cast<size_t>(ld) * sizeof(float));
            b.recip[j] = 0.0f;
            continue;
        }
        b.recip[j] = softmax_numerators(sj, o.n_kv, ld);
    }
}

// Values of rows r0 .. r0 + kHalf - 1 for vectors c0 .. c0 + NC - 1 of the head.
template <int NC>
VOCRIT_AVX512 void values(const Operands & o, const Buffers & b, int64_t ld, int64_t hdp, int r0, int64_t c0,
                          int nj, int64_t h, int64_t j0) {
    __m512 acc[kHalf][NC];
#pragma GCC unroll 6
    for (int i = 0; i < kHalf; ++i) {
#pragma GCC unroll 4
        for (int c = 0; c < NC; ++c) acc[i][c] = _mm512_setzero_ps();
    }
    const float * s0 = b.s + r0 * ld;
    const float * vc = b.vp + 16 * c0;
    for (int64_t p = 0; p < o.n_kv; ++p) {
        __m512 x[NC];
#pragma GCC unroll 4
        for (int c = 0; c < NC; ++c) x[c] = _mm512_loadu_ps(vc + p * hdp + 16 * c);
#pragma GCC unroll 6
        for (int i = 0; i < kHalf; ++i) {
            const __m512 w = _mm512_set1_ps(s0[i * ld + p]);
#pragma GCC unroll 4
            for (int c = 0; c < NC; ++c) acc[i][c] = _mm512_fmadd_ps(w, x[c], acc[i][c]);
        }
    }
    for (int i = 0; i < kHalf && r0 + i < nj; ++i) {
        float * out = reinterpret_cast<float *>(o.out + (j0 + r0 + i) * o.out_row) + h * o.hd;
        const __m512 r = _mm512_set1_ps(b.recip[r0 + i]);
        for (int c = 0; c < NC; ++c) {
            const int64_t col = 16 * (c0 + c);
            _mm512_mask_storeu_ps(out + col, low_lanes(o.hd - col), _mm512_mul_ps(acc[i][c], r));
        }
    }
}

using values_fn = void (*)(const Operands &, const Buffers &, int64_t, int64_t, int, int64_t, int, int64_t, int64_t);
constexpr values_fn kValues[4] = {&values<1>, &values<2>, &values<3>, &values<4>};

VOCRIT_AVX512 void unit(const Operands & o, const Buffers & b, int64_t ld, int64_t hdp, int64_t h, int64_t j0) {
    const int nj = tile_queries(o, b, h, j0);
    scores(o, b, ld);
    softmax_rows(o, b, ld, nj);
    const int64_t nv = hdp / 16;
    for (int r0 = 0; r0 < nj; r0 += kHalf) {
        for (int64_t c0 = 0; c0 < nv; c0 += 4) {
            const int nc = static_cast<int>(std::min<int64_t>(4, nv - c0));
            kValues[nc - 1](o, b, ld, hdp, r0, c0, nj, h, j0);
        }
    }
}

// ---- 8 lanes (AVX2 with FMA) ----
//
// The same tile of twelve queries, for processors without AVX-512: scores six queries by half a
// panel (sixteen positions, two 8-lane registers) at a time, twelve sums in registers; the
// softmax with the 8-lane exponential; values six queries by two vectors of the head's values.
namespace eight {

constexpr int kRows = 6;  // queries per pass of the scores and of the values product

VOCRIT_AVX2 void scores(const Operands & o, const Buffers & b, int64_t ld) {
    const int64_t panels = (o.n_kv + kPanel - 1) / kPanel;
    const __m256 scale = _mm256_set1_ps(o.scale);
    for (int64_t pn = 0; pn < panels; ++pn) {
        for (int half = 0; half < 2; ++half) {
            const float * kp = b.kt + pn * o.hd * kPanel + 16 * half;
            for (int r0 = 0; r0 < kTile; r0 += kRows) {
                __m256 acc[kRows][2];
#pragma GCC unroll 6
                for (int i = 0; i < kRows; ++i) acc[i][0] = acc[i][1] = _mm256_setzero_ps();
                for (int64_t l = 0; l < o.hd; ++l) {
                    const __m256 k0 = _mm256_loadu_ps(kp + l * kPanel);
                    const __m256 k1 = _mm256_loadu_ps(kp + l * kPanel + 8);
                    const float * ql = b.qt + l * kTile + r0;
#pragma GCC unroll 6
                    for (int i = 0; i < kRows; ++i) {
                        const __m256 qb = _mm256_broadcast_ss(ql + i);
                        acc[i][0] = _mm256_fmadd_ps(qb, k0, acc[i][0]);
                        acc[i][1] = _mm256_fmadd_ps(qb, k1, acc[i][1]);
                    }
                }
                float * sp = b.s + pn * kPanel + 16 * half + r0 * ld;
#pragma GCC unroll 6
                for (int i = 0; i < kRows; ++i) {
                    _mm256_storeu_ps(sp + i * ld, _mm256_mul_ps(acc[i][0], scale));
                    _mm256_storeu_ps(sp + i * ld + 8, _mm256_mul_ps(acc[i][1], scale));
                }
            }
        }
    }
}

// Values of rows r0 .. r0 + kRows - 1 for 8-lane vectors c0 .. c0 + NC - 1 of the head.
template <int NC>
VOCRIT_AVX2 void values(const Operands & o, const Buffers & b, int64_t ld, int64_t hdp, int r0, int64_t c0, int nj,
                        int64_t h, int64_t j0) {
    __m256 acc[kRows][NC];
#pragma GCC unroll 6
    for (int i = 0; i < kRows; ++i) {
#pragma GCC unroll 2
        for (int c = 0; c < NC; ++c) acc[i][c] = _mm256_setzero_ps();
    }
    const float * s0 = b.s + r0 * ld;
    const float * vc = b.vp + 8 * c0;
    for (int64_t p = 0; p < o.n_kv; ++p) {
        __m256 x[NC];
#pragma GCC unroll 2
        for (int c = 0; c < NC; ++c) x[c] = _mm256_loadu_ps(vc + p * hdp + 8 * c);
#pragma GCC unroll 6
        for (int i = 0; i < kRows; ++i) {
            const __m256 w = _mm256_broadcast_ss(s0 + i * ld + p);
#pragma GCC unroll 2
            for (int c = 0; c < NC; ++c) acc[i][c] = _mm256_fmadd_ps(w, x[c], acc[i][c]);
        }
    }
    for (int i = 0; i < kRows && r0 + i < nj; ++i) {
        float * out = reinterpret_cast<float *>(o.out + (j0 + r0 + i) * o.out_row) + h * o.hd;
        const __m256 r = _mm256_set1_ps(b.recip[r0 + i]);
        for (int c = 0; c < NC; ++c) {
            const int64_t col = 8 * (c0 + c);
            const __m256 y = _mm256_mul_ps(acc[i][c], r);
            if (o.hd - col >= 8) {
                _mm256_storeu_ps(out + col, y);
            } else {
                _mm256_maskstore_ps(out + col, packed_loads8::low_lanes(static_cast<int>(o.hd - col)), y);
            }
        }
    }
}

VOCRIT_AVX2 void unit(const Operands & o, const Buffers & b, int64_t ld, int64_t hdp, int64_t h, int64_t j0) {
    const int nj = tile_queries(o, b, h, j0);
    eight::scores(o, b, ld);
    for (int j = 0; j < kTile; ++j) {
        // As the 16-lane softmax_rows: absent queries' rows weigh zero.
        float * sj = b.s + j * ld;
        b.recip[j] = j < nj ? packed_loads8::softmax_numerators(sj, o.n_kv, ld) : 0.0f;
        if (j >= nj) std::memset(sj, 0, static_cast<size_t>(ld) * sizeof(float));
    }
    const int64_t nv = (o.hd + 7) / 8;
    for (int r0 = 0; r0 < nj; r0 += kRows) {
        for (int64_t c0 = 0; c0 < nv; c0 += 2) {
            if (nv - c0 >= 2) {
                eight::values<2>(o, b, ld, hdp, r0, c0, nj, h, j0);
            } else {
                eight::values<1>(o, b, ld, hdp, r0, c0, nj, h, j0);
            }
        }
    }
}

}  // namespace eight

void compute(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const Operands o = attention_node::views_of(dst, userdata);
    const int64_t hdp = (o.hd + 15) / 16 * 16;
    const int64_t panels = (o.n_kv + kPanel - 1) / kPanel;
    const int64_t ld = panels * kPanel;
    const int64_t tiles = (o.n_q + kTile - 1) / kTile;
    // Runs of a head's tiles, about four per thread, taken one at a time from the pool's
    // counter: a thread that lost its core delays one run, not a fixed share.
    const int64_t per_head = std::min<int64_t>(tiles, std::max<int64_t>(1, (4 * nth + o.H - 1) / o.H));
    const int64_t runs = o.H * per_head;
    if (ith >= runs) return;
    thread_local std::vector<float> scratch;
    const size_t need =
        static_cast<size_t>(panels * o.hd * kPanel + o.n_kv * hdp + o.hd * kTile + kTile * ld + kTile) + 16;
    if (scratch.size() < need) scratch.resize(need);
    Buffers b{};
    b.kt = scratch.data();
    b.vp = b.kt + panels * o.hd * kPanel;
    b.qt = b.vp + o.n_kv * hdp;
    b.s = b.qt + o.hd * kTile;
    b.recip = b.s + kTile * ld;
    const bool wide = kernel_isa_has(cpu_isa::avx512);
    int64_t packed = -1;
    for (int64_t r = ith; r < runs; r = ggml_cpu_custom_next_unit(static_cast<int>(r))) {
        const int64_t h = r / per_head;
        const int64_t part = r % per_head;
        if (h != packed) {
            pack_head(o, h, hdp, b);
            packed = h;
        }
        for (int64_t t = tiles * part / per_head; t < tiles * (part + 1) / per_head; ++t) {
            if (wide) {
                unit(o, b, ld, hdp, h, t * kTile);
            } else {
                eight::unit(o, b, ld, hdp, h, t * kTile);
            }
        }
    }
}

}  // namespace

bool tiled_attention_fits(const ggml_tensor * q, const ggml_tensor * k, const ggml_tensor * v) {
    if (!kernel_isa_has(cpu_isa::avx2) || q == nullptr || k == nullptr || v == nullptr) return false;
    const int64_t hd = q->ne[0];
    const bool q_ok = q->type == GGML_TYPE_F32 && q->nb[0] == sizeof(float) && q->ne[3] == 1 && hd >= 1 &&
                      hd <= kMaxHead && q->ne[2] >= 1;
    const bool kv_ok = k->type == GGML_TYPE_F32 && v->type == GGML_TYPE_F32 && k->nb[0] == sizeof(float) &&
                       v->nb[0] == sizeof(float) && k->ne[0] == hd && v->ne[0] == hd && k->ne[2] == q->ne[1] &&
                       v->ne[2] == q->ne[1] && v->ne[1] == k->ne[1] && k->ne[1] >= 1 && k->ne[3] == 1 &&
                       v->ne[3] == 1;
    return q_ok && kv_ok;
}

ggml_tensor * tiled_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, float scale) {
    ggml_tensor * args[3] = {q, k, v};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0] * q->ne[1], q->ne[2], 1, 1, args, 3, &compute,
                          GGML_N_TASKS_MAX, attention_node::to_userdata(scale));
}

#else

bool tiled_attention_fits(const ggml_tensor *, const ggml_tensor *, const ggml_tensor *) { return false; }

ggml_tensor * tiled_attention(ggml_context *, ggml_tensor *, ggml_tensor *, ggml_tensor *, float) { return nullptr; }

#endif

}  // namespace vocrit
