// The few-query attention node (see few_query_attention.h).
//
// One unit of work is one head and a group of up to four queries (two for heads wider than 64),
// done by one thread in three passes:
//  - scores: sixteen positions at a time, each query's lane-wise products with the sixteen key
//    rows summed into one vector by a fixed tree (half-float keys are widened into a small
//    buffer first, once for all the queries);
//  - softmax over the whole row, in single precision with the sums in vector lanes;
//  - values: each value row widened once and multiplied into every query's accumulators, which
//    stay in registers over all positions; the softmax's division comes last.
#include "core/backend/few_query_attention.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/backend/attention_node.h"
#include "core/backend/cpu_isa.h"
#include "core/backend/packed_loads.h"
#include "core/backend/packed_products.h"
#include "core/backend/vector_exp.h"

namespace vocrit {

#if defined(VOCRIT_PACKED_X86)

namespace {

using packed_loads::load_row;
using packed_loads::low_lanes;
using packed_loads::softmax_numerators;

constexpr int kMaxVecs = 8;  // 16-lane vectors per head row: head size up to 128

// Bytes the prefetches run ahead of the block of rows in use.
constexpr int64_t kAheadBytes = 16384;

constexpr int group_of(int nv) { return nv <= 4 ? 4 : 2; }

struct Operands : attention_node::Views {
    const char * mask;
    size_t mask_row;
    bool mask_f16;
};

// Position p's sums go into v[slot(p)], so that lane p of lane_sums is position p's total.
constexpr int slot(int p) { return 4 * (p % 4) + p / 4; }

// Lane 4k + m of the result is the sum of all sixteen lanes of v[4m + k].
VOCRIT_AVX512 inline __m512 lane_sums(const __m512 v[16]) {
    __m512 a[8];
    for (int i = 0; i < 8; ++i) {
        const __m512 u = _mm512_shuffle_f32x4(v[2 * i], v[2 * i + 1], _MM_SHUFFLE(1, 0, 1, 0));
        const __m512 w = _mm512_shuffle_f32x4(v[2 * i], v[2 * i + 1], _MM_SHUFFLE(3, 2, 3, 2));
        a[i] = _mm512_add_ps(u, w);
    }
    __m512 b[4];
    for (int i = 0; i < 4; ++i) {
        const __m512 u = _mm512_shuffle_f32x4(a[2 * i], a[2 * i + 1], _MM_SHUFFLE(2, 0, 2, 0));
        const __m512 w = _mm512_shuffle_f32x4(a[2 * i], a[2 * i + 1], _MM_SHUFFLE(3, 1, 3, 1));
        b[i] = _mm512_add_ps(u, w);
    }
    const __m512 c0 = _mm512_add_ps(_mm512_unpacklo_ps(b[0], b[1]), _mm512_unpackhi_ps(b[0], b[1]));
    const __m512 c1 = _mm512_add_ps(_mm512_unpacklo_ps(b[2], b[3]), _mm512_unpackhi_ps(b[2], b[3]));
    const __m512d d0 = _mm512_castps_pd(c0);
    const __m512d d1 = _mm512_castps_pd(c1);
    return _mm512_add_ps(_mm512_castpd_ps(_mm512_unpacklo_pd(d0, d1)), _mm512_castpd_ps(_mm512_unpackhi_pd(d0, d1)));
}

// Heads h0 .. h1 - 1, queries j0 .. j0 + nj - 1, block of positions by block, so that one
// thread with every head reads the cache row after row (a head's slice alone is a few cache lines
// a whole row apart, which the prefetchers do not follow). s: G rows of ld floats per head; acc:
// G * NV vectors per head, then G reciprocals per head; kb: 16 rows of NV * 16 floats.
template <weight_form F, int NV>
VOCRIT_AVX512 void unit(const Operands & o, int64_t h0, int64_t h1, int64_t j0, int nj, float * s, int64_t ld,
                        float * acc_mem, float * kb) {
    constexpr int G = group_of(NV);
    constexpr int64_t es = F == weight_form::f16 ? 2 : 4;
    const int64_t P = o.n_kv;
    const int64_t nh = h1 - h0;
    __mmask16 cm[NV];
    for (int c = 0; c < NV; ++c) cm[c] = low_lanes(o.hd - 16 * c);
    // Cache lines of the heads' span of a row (heads lie side by side in the decoders' caches).
    const int64_t span_lines = ((nh - 1) * std::max<int64_t>(o.k_head, o.v_head) + o.hd * es + 63) / 64;
    // Prefetches are issued a block of 16 rows at a time, so they reach past the block in use by
    // about kAheadBytes of rows (a head's slice needs more rows than whole rows do): one thread
    // over every head of whisper base's cross cache (2 KB rows) otherwise read its own block's rows
    // as demand misses, at about 10 GB/s.
    const int64_t ahead = 16 + std::clamp<int64_t>(kAheadBytes / (64 * span_lines), 2, 32);
    const __m512 scale = _mm512_set1_ps(o.scale);

    // Scores, scaled and masked.
    for (int64_t p0 = 0; p0 < P; p0 += 16) {
        const int64_t np = std::min<int64_t>(16, P - p0);
        for (int64_t pp = 0; pp < 16; ++pp) {
            const char * next = o.k + h0 * o.k_head + std::min(p0 + ahead + pp, P - 1) * o.k_pos;
            for (int64_t l = 0; l < span_lines; ++l) _mm_prefetch(next + 64 * l, _MM_HINT_T0);
        }
        for (int64_t h = h0; h < h1; ++h) {
            const char * kh = o.k + h * o.k_head;
            // Rows past the end repeat the last one; their lanes are never read.
            const float * rows[16];
            if constexpr (F == weight_form::f16) {
                for (int pp = 0; pp < 16; ++pp) {
                    const char * kr = kh + (p0 + std::min<int64_t>(pp, np - 1)) * o.k_pos;
                    float * dst = kb + pp * NV * 16;
                    for (int c = 0; c < NV; ++c) _mm512_storeu_ps(dst + 16 * c, load_row<F>(kr, 16 * c, cm[c]));
                    rows[pp] = dst;
                }
            } else {
                for (int pp = 0; pp < 16; ++pp) {
                    rows[pp] = reinterpret_cast<const float *>(kh + (p0 + std::min<int64_t>(pp, np - 1)) * o.k_pos);
                }
            }
            float * sh = s + (h - h0) * G * ld;
            for (int j = 0; j < nj; ++j) {
                const float * qj = reinterpret_cast<const float *>(o.q + h * o.q_head + (j0 + j) * o.q_row);
                __m512 qv[NV];
                for (int c = 0; c < NV; ++c) qv[c] = _mm512_maskz_loadu_ps(cm[c], qj + 16 * c);
                __m512 part[16];
#pragma GCC unroll 16
                for (int pp = 0; pp < 16; ++pp) {
                    __m512 a = _mm512_mul_ps(qv[0], _mm512_maskz_loadu_ps(cm[0], rows[pp]));
#pragma GCC unroll 8
                    for (int c = 1; c < NV; ++c) {
                        a = _mm512_fmadd_ps(qv[c], _mm512_maskz_loadu_ps(cm[c], rows[pp] + 16 * c), a);
                    }
                    part[slot(pp)] = a;
                }
                __m512 sc = _mm512_mul_ps(lane_sums(part), scale);
                if (o.mask != nullptr) {
                    const char * mr = o.mask + (j0 + j) * o.mask_row;
                    const __m512 m = o.mask_f16 ? load_row<weight_form::f16>(mr, p0, low_lanes(np))
                                                : load_row<weight_form::f32>(mr, p0, low_lanes(np));
                    sc = _mm512_add_ps(sc, m);
                }
                _mm512_storeu_ps(sh + j * ld + p0, sc);
            }
        }
    }

    // Softmax numerators in place (rows of absent queries weigh zero), and the reciprocal of
    // each query's total.
    float * recip = acc_mem + nh * G * NV * 16;
    for (int64_t h = 0; h < nh; ++h) {
        for (int j = 0; j < G; ++j) {
            float * sj = s + (h * G + j) * ld;
            if (j >= nj) {
                std::memset(sj, 0, static_cast<size_t>(ld) * sizeof(float));
                continue;
            }
            recip[h * G + j] = softmax_numerators(sj, P, (P + 15) / 16 * 16);
        }
    }

    // Values, a block of positions at a time for every head.
    constexpr int64_t kBlock = 16;
    for (int64_t p0 = 0; p0 < P; p0 += kBlock) {
        const int64_t p1 = std::min(P, p0 + kBlock);
        for (int64_t pp = 0; pp < kBlock; ++pp) {
            const char * next = o.v + h0 * o.v_head + std::min(p0 + ahead + pp, P - 1) * o.v_pos;
            for (int64_t l = 0; l < span_lines; ++l) _mm_prefetch(next + 64 * l, _MM_HINT_T0);
        }
        for (int64_t h = 0; h < nh; ++h) {
            __m512 acc[G][NV];
            float * am = acc_mem + h * G * NV * 16;
            for (int j = 0; j < G; ++j) {
                for (int c = 0; c < NV; ++c) {
                    acc[j][c] = p0 == 0 ? _mm512_setzero_ps() : _mm512_loadu_ps(am + (j * NV + c) * 16);
                }
            }
            const char * vh = o.v + (h0 + h) * o.v_head;
            const float * sh = s + h * G * ld;
            for (int64_t p = p0; p < p1; ++p) {
                const char * vr = vh + p * o.v_pos;
                __m512 x[NV];
#pragma GCC unroll 8
                for (int c = 0; c < NV; ++c) x[c] = load_row<F>(vr, 16 * c, cm[c]);
#pragma GCC unroll 4
                for (int j = 0; j < G; ++j) {
                    const __m512 w = _mm512_set1_ps(sh[j * ld + p]);
#pragma GCC unroll 8
                    for (int c = 0; c < NV; ++c) acc[j][c] = _mm512_fmadd_ps(w, x[c], acc[j][c]);
                }
            }
            for (int j = 0; j < G; ++j) {
                for (int c = 0; c < NV; ++c) _mm512_storeu_ps(am + (j * NV + c) * 16, acc[j][c]);
            }
        }
    }
    for (int64_t h = 0; h < nh; ++h) {
        const float * am = acc_mem + h * G * NV * 16;
        for (int j = 0; j < nj; ++j) {
            float * out = reinterpret_cast<float *>(o.out + (j0 + j) * o.out_row) + (h0 + h) * o.hd;
            const __m512 r = _mm512_set1_ps(recip[h * G + j]);
            for (int c = 0; c < NV; ++c) {
                _mm512_mask_storeu_ps(out + 16 * c, cm[c], _mm512_mul_ps(_mm512_loadu_ps(am + (j * NV + c) * 16), r));
            }
        }
    }
}

using unit_fn = void (*)(const Operands &, int64_t, int64_t, int64_t, int, float *, int64_t, float *, float *);

template <weight_form F>
constexpr unit_fn kUnits[kMaxVecs] = {&unit<F, 1>, &unit<F, 2>, &unit<F, 3>, &unit<F, 4>,
                                      &unit<F, 5>, &unit<F, 6>, &unit<F, 7>, &unit<F, 8>};

// ---- The unit in 8-lane vectors (AVX2 with FMA and F16C) ----
//
// The same three passes with rows of NV 8-lane vectors (the last one partial where the head
// size is not a multiple of eight): scores eight positions at a time (lane_sums of packed_loads8:
// lane p, position p); the softmax with the CPU backend's 8-lane exponential; the values in
// register tiles of a few vectors for the group's queries (sixteen registers hold no more), a
// block of positions at a time, each lane summing in position order.

namespace l8 = packed_loads8;

// Vectors [c0, c0 + NVT) of the G queries' accumulators over positions [p0, p1) of one head
// (LAST: the last of them is the row's partial vector, `part` values).
template <weight_form F, int G, int NVT, bool LAST>
VOCRIT_AVX2 inline void value_tile8(const char * vh, int64_t v_pos, const float * sh, int64_t ld, int64_t p0,
                                    int64_t p1, float * am, int NV, int c0, int part) {
    constexpr bool f16 = F == weight_form::f16;
    constexpr int64_t es = f16 ? 2 : 4;
    __m256 acc[G][NVT];
    for (int j = 0; j < G; ++j) {
        for (int c = 0; c < NVT; ++c) {
            acc[j][c] = p0 == 0 ? _mm256_setzero_ps() : _mm256_loadu_ps(am + (j * NV + c0 + c) * 8);
        }
    }
    for (int64_t p = p0; p < p1; ++p) {
        const char * vr = vh + p * v_pos + c0 * 8 * es;
        __m256 w[G];
        for (int j = 0; j < G; ++j) w[j] = _mm256_broadcast_ss(sh + j * ld + p);
        for (int c = 0; c < NVT; ++c) {
            const __m256 x = LAST && c == NVT - 1 ? l8::load_part<f16>(vr + c * 8 * es, part)
                                                  : l8::load<f16>(vr + c * 8 * es);
            for (int j = 0; j < G; ++j) acc[j][c] = _mm256_fmadd_ps(w[j], x, acc[j][c]);
        }
    }
    for (int j = 0; j < G; ++j) {
        for (int c = 0; c < NVT; ++c) _mm256_storeu_ps(am + (j * NV + c0 + c) * 8, acc[j][c]);
    }
}

// Vector c of a row of nv vectors, the last `part` values long (8: whole).
template <bool f16>
VOCRIT_AVX2 inline __m256 row_vector(const void * row, int c, int nv, int part) {
    const char * at = static_cast<const char *>(row) + c * 8 * (f16 ? 2 : 4);
    return c < nv - 1 || part == 8 ? l8::load<f16>(at) : l8::load_part<f16>(at, part);
}

// unit's passes in 8-lane vectors: NV vectors per head row (up to 16). The scratch as unit's
// (its sizes hold the 8-lane forms: kb holds 8 rows of NV * 8 floats).
template <weight_form F, int NV>
VOCRIT_AVX2 void unit8(const Operands & o, int64_t h0, int64_t h1, int64_t j0, int nj, float * s, int64_t ld,
                       float * acc_mem, float * kb) {
    constexpr int G = group_of((NV + 1) / 2);
    constexpr bool f16 = F == weight_form::f16;
    constexpr int64_t es = f16 ? 2 : 4;
    const int64_t P = o.n_kv;
    const int64_t nh = h1 - h0;
    const int part = static_cast<int>(o.hd - 8 * (NV - 1));  // values of the last vector (8: whole)
    const bool whole = part == 8;
    const int64_t span_lines = ((nh - 1) * std::max<int64_t>(o.k_head, o.v_head) + o.hd * es + 63) / 64;
    const int64_t ahead = 16 + std::clamp<int64_t>(kAheadBytes / (64 * span_lines), 2, 32);
    const __m256 scale = _mm256_set1_ps(o.scale);

    // Scores, scaled and masked.
    for (int64_t p0 = 0; p0 < P; p0 += 8) {
        const int64_t np = std::min<int64_t>(8, P - p0);
        for (int64_t pp = 0; pp < 8; ++pp) {
            const char * next = o.k + h0 * o.k_head + std::min(p0 + ahead + pp, P - 1) * o.k_pos;
            for (int64_t l = 0; l < span_lines; ++l) _mm_prefetch(next + 64 * l, _MM_HINT_T0);
        }
        for (int64_t h = h0; h < h1; ++h) {
            const char * kh = o.k + h * o.k_head;
            // Rows past the end repeat the last one; their lanes are never read. Half floats and
            // rows ending in a partial vector are widened first, zero past the row.
            const float * rows[8];
            if (f16 || !whole) {
                for (int pp = 0; pp < 8; ++pp) {
                    const char * kr = kh + (p0 + std::min<int64_t>(pp, np - 1)) * o.k_pos;
                    float * dst = kb + pp * NV * 8;
                    for (int c = 0; c < NV; ++c) _mm256_storeu_ps(dst + 8 * c, row_vector<f16>(kr, c, NV, part));
                    rows[pp] = dst;
                }
            } else {
                for (int pp = 0; pp < 8; ++pp) {
                    rows[pp] = reinterpret_cast<const float *>(kh + (p0 + std::min<int64_t>(pp, np - 1)) * o.k_pos);
                }
            }
            float * sh = s + (h - h0) * G * ld;
            for (int j = 0; j < nj; ++j) {
                const float * qj = reinterpret_cast<const float *>(o.q + h * o.q_head + (j0 + j) * o.q_row);
                __m256 part_sums[8];
                __m256 qv = row_vector<false>(qj, 0, NV, part);
                for (int pp = 0; pp < 8; ++pp) part_sums[pp] = _mm256_mul_ps(qv, _mm256_loadu_ps(rows[pp]));
#pragma GCC unroll 16
                for (int c = 1; c < NV; ++c) {
                    qv = row_vector<false>(qj, c, NV, part);
#pragma GCC unroll 8
                    for (int pp = 0; pp < 8; ++pp) {
                        part_sums[pp] = _mm256_fmadd_ps(qv, _mm256_loadu_ps(rows[pp] + 8 * c), part_sums[pp]);
                    }
                }
                __m256 sc = _mm256_mul_ps(l8::lane_sums(part_sums), scale);
                if (o.mask != nullptr) {
                    const char * mr = o.mask + (j0 + j) * o.mask_row;
                    __m256 m;
                    if (np == 8) {
                        m = o.mask_f16 ? l8::load<true>(mr + p0 * 2) : l8::load<false>(mr + p0 * 4);
                    } else {
                        const int k = static_cast<int>(np);
                        m = o.mask_f16 ? l8::load_part<true>(mr + p0 * 2, k) : l8::load_part<false>(mr + p0 * 4, k);
                    }
                    sc = _mm256_add_ps(sc, m);
                }
                _mm256_storeu_ps(sh + j * ld + p0, sc);
            }
        }
    }

    // Softmax numerators in place (rows of absent queries weigh zero), and the reciprocal of
    // each query's total.
    float * recip = acc_mem + nh * G * NV * 8;
    for (int64_t h = 0; h < nh; ++h) {
        for (int j = 0; j < G; ++j) {
            float * sj = s + (h * G + j) * ld;
            if (j >= nj) {
                std::memset(sj, 0, static_cast<size_t>(ld) * sizeof(float));
                continue;
            }
            recip[h * G + j] = l8::softmax_numerators(sj, P, (P + 7) / 8 * 8);
        }
    }

    // Values, a block of positions at a time for every head; tiles of eight accumulators.
    constexpr int64_t kBlock = 16;
    constexpr int NVT = 8 / G;
    for (int64_t p0 = 0; p0 < P; p0 += kBlock) {
        const int64_t p1 = std::min(P, p0 + kBlock);
        for (int64_t pp = 0; pp < kBlock; ++pp) {
            const char * next = o.v + h0 * o.v_head + std::min(p0 + ahead + pp, P - 1) * o.v_pos;
            for (int64_t l = 0; l < span_lines; ++l) _mm_prefetch(next + 64 * l, _MM_HINT_T0);
        }
        for (int64_t h = 0; h < nh; ++h) {
            float * am = acc_mem + h * G * NV * 8;
            const char * vh = o.v + (h0 + h) * o.v_head;
            const float * sh = s + h * G * ld;
            // Whole vectors in tiles, then a partial last one on its own.
            const int n_whole = whole ? NV : NV - 1;
            int c0 = 0;
            for (; c0 + NVT <= n_whole; c0 += NVT) {
                value_tile8<F, G, NVT, false>(vh, o.v_pos, sh, ld, p0, p1, am, NV, c0, 8);
            }
            for (; c0 < n_whole; ++c0) value_tile8<F, G, 1, false>(vh, o.v_pos, sh, ld, p0, p1, am, NV, c0, 8);
            if (!whole) value_tile8<F, G, 1, true>(vh, o.v_pos, sh, ld, p0, p1, am, NV, c0, part);
        }
    }
    for (int64_t h = 0; h < nh; ++h) {
        const float * am = acc_mem + h * G * NV * 8;
        for (int j = 0; j < nj; ++j) {
            float * out = reinterpret_cast<float *>(o.out + (j0 + j) * o.out_row) + (h0 + h) * o.hd;
            const __m256 r = _mm256_set1_ps(recip[h * G + j]);
            for (int c = 0; c < NV; ++c) {
                const __m256 y = _mm256_mul_ps(_mm256_loadu_ps(am + (j * NV + c) * 8), r);
                if (c < NV - 1 || whole) {
                    _mm256_storeu_ps(out + 8 * c, y);
                } else {
                    _mm256_maskstore_ps(out + 8 * c, l8::low_lanes(part), y);
                }
            }
        }
    }
}

template <weight_form F>
constexpr unit_fn kUnits8[2 * kMaxVecs] = {&unit8<F, 1>,  &unit8<F, 2>,  &unit8<F, 3>,  &unit8<F, 4>,
                                           &unit8<F, 5>,  &unit8<F, 6>,  &unit8<F, 7>,  &unit8<F, 8>,
                                           &unit8<F, 9>,  &unit8<F, 10>, &unit8<F, 11>, &unit8<F, 12>,
                                           &unit8<F, 13>, &unit8<F, 14>, &unit8<F, 15>, &unit8<F, 16>};

void compute(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const ggml_tensor * mask = dst->src[3];
    Operands o{};
    static_cast<attention_node::Views &>(o) = attention_node::views_of(dst, userdata);
    o.mask = mask != nullptr ? static_cast<const char *>(mask->data) : nullptr;
    o.mask_row = mask != nullptr ? mask->nb[1] : 0;
    o.mask_f16 = mask != nullptr && mask->type == GGML_TYPE_F16;
    const int64_t H = o.H;
    const int nv = static_cast<int>((o.hd + 15) / 16);  // 16-lane vectors of a row
    const int G = group_of(nv);
    const int64_t groups = (o.n_q + G - 1) / G;
    const int64_t ld = (o.n_kv + 15) / 16 * 16;
    // Units: a group of queries over a run of heads. One thread takes every head of a group
    // (rows read whole); more threads split the heads into runs, so that about one unit each.
    const int64_t runs = std::min<int64_t>(H, std::max<int64_t>(1, (nth + groups - 1) / groups));
    const int64_t run_max = (H + runs - 1) / runs;
    thread_local std::vector<float> scratch;
    const size_t need = static_cast<size_t>(run_max * G * (ld + kMaxVecs * 16 + 1) + 16 * kMaxVecs * 16);
    if (scratch.size() < need) scratch.resize(need);
    float * s = scratch.data();
    float * acc = s + run_max * G * ld;
    float * kb = acc + run_max * G * (kMaxVecs * 16 + 1);
    const bool f16 = dst->src[1]->type == GGML_TYPE_F16;
    const int nv8 = static_cast<int>((o.hd + 7) / 8);
    unit_fn fn = nullptr;
    if (kernel_isa_has(cpu_isa::avx512)) {
        fn = f16 ? kUnits<weight_form::f16>[nv - 1] : kUnits<weight_form::f32>[nv - 1];
    } else {
        fn = f16 ? kUnits8<weight_form::f16>[nv8 - 1] : kUnits8<weight_form::f32>[nv8 - 1];
    }
    for (int64_t u = ith; u < groups * runs; u += nth) {
        const int64_t run = u % runs;
        const int64_t j0 = (u / runs) * G;
        const int nj = static_cast<int>(std::min<int64_t>(G, o.n_q - j0));
        fn(o, run * H / runs, (run + 1) * H / runs, j0, nj, s, ld, acc, kb);
    }
}

}  // namespace

bool few_query_attention_fits(const ggml_tensor * q, const ggml_tensor * k, const ggml_tensor * v,
                              const ggml_tensor * mask) {
    if (!kernel_isa_has(cpu_isa::avx2) || q == nullptr || k == nullptr || v == nullptr) return false;
    const int64_t hd = q->ne[0];
    const int64_t n_kv = k->ne[1];
    const bool q_ok = q->type == GGML_TYPE_F32 && q->nb[0] == sizeof(float) && q->ne[3] == 1 && hd >= 1 &&
                      hd <= 16 * kMaxVecs && q->ne[2] >= 1 && q->ne[2] <= kFewQueriesMax;
    const bool kv_ok = (k->type == GGML_TYPE_F32 || k->type == GGML_TYPE_F16) && v->type == k->type &&
                       k->nb[0] == ggml_type_size(k->type) && v->nb[0] == k->nb[0] && k->ne[0] == hd &&
                       v->ne[0] == hd && k->ne[2] == q->ne[1] && v->ne[2] == q->ne[1] && v->ne[1] == n_kv &&
                       n_kv >= 1 && k->ne[3] == 1 && v->ne[3] == 1;
    const bool mask_ok = mask == nullptr ||
                         ((mask->type == GGML_TYPE_F32 || mask->type == GGML_TYPE_F16) &&
                          mask->nb[0] == ggml_type_size(mask->type) && mask->ne[0] >= n_kv &&
                          mask->ne[1] >= q->ne[2] && mask->ne[2] == 1 && mask->ne[3] == 1);
    return q_ok && kv_ok && mask_ok;
}

ggml_tensor * few_query_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                                  ggml_tensor * mask, float scale) {
    ggml_tensor * args[4] = {q, k, v, mask};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0] * q->ne[1], q->ne[2], 1, 1, args, mask != nullptr ? 4 : 3,
                          &compute, GGML_N_TASKS_MAX, attention_node::to_userdata(scale));
}

#else

bool few_query_attention_fits(const ggml_tensor *, const ggml_tensor *, const ggml_tensor *, const ggml_tensor *) {
    return false;
}

ggml_tensor * few_query_attention(ggml_context *, ggml_tensor *, ggml_tensor *, ggml_tensor *, ggml_tensor *, float) {
    return nullptr;
}

#endif

}  // namespace vocrit
