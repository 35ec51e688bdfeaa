// The one-frame relative-position attention node (see relpos_step_attention.h).
//
// A unit of work is one head, taken from the pool's shared counter and done by one thread in
// three passes:
//  - scores of the open keys, four at a time: each key's product with q + u and its position
//    row's product with q + b summed lane-wise into one vector, reduced once, scaled, the mask
//    term added (masked keys are never read: garbage in an unfilled cache stays out);
//  - the softmax numerators against the row's maximum, with the backend's vector exponential;
//  - the value rows of the open keys with a nonzero weight, the accumulators in registers (tiles
//    of up to eight vectors), divided by the total at the end.
// Rows that are not a whole number of vectors end in a partial vector read with a lane mask,
// nothing past the row touched.
// A step that hands over its caches and the new frame's row reads key L from that row; asked to
// write back, the thread that did a head then shifts the head's slice of each cache up a row
// and puts the new row's in last. Only that thread ever touches those bytes (a head's slices lie
// apart from every other head's), and it has read them all by then.
#include "core/backend/relpos_step_attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/backend/attention_node.h"
#include "core/backend/cpu_isa.h"
#include "core/backend/packed_loads.h"
#include "ggml-cpu.h"

namespace vocrit {

#if defined(VOCRIT_PACKED_X86)
// GCC 12 reads the lane reductions' undefined pass-through operands as uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace {

constexpr int kMaxHead = 256;

// The userdata flag that asks a step node to write its caches back.
constexpr uint32_t kWriteBack = 1;
static_assert(sizeof(void *) == 8, "the node's flags ride above the scale's bits of its userdata");

// Head h's rows of keys or values: the first n_cache where they lie, the one after (a step's new
// frame) apart.
struct Rows {
    const char * at;
    size_t pos;
    int64_t n_cache;
    const char * next;
    const char * operator[](int32_t j) const { return j < n_cache ? at + j * pos : next; }
};

struct Operands {
    const char * q;
    size_t q_head;
    const char * u;
    size_t u_head;
    const char * b;
    size_t b_head;
    const char * k;
    size_t k_pos, k_head;
    const char * v;
    size_t v_pos, v_head;
    const char * p;
    size_t p_pos, p_head;
    const char * k_new;  // a step's new rows [d, H], or null
    size_t k_new_head;
    const char * v_new;
    size_t v_new_head;
    const char * mask;  // one row, or null
    bool mask_f16;
    float * out;
    int64_t d, n_kv;
    int64_t n_cache;  // keys read from k and v: n_kv, or n_kv - 1 with new rows
    float scale;

    Rows keys(int64_t h) const {
        return {k + h * k_head, k_pos, n_cache, k_new != nullptr ? k_new + h * k_new_head : nullptr};
    }
    Rows values(int64_t h) const {
        return {v + h * v_head, v_pos, n_cache, v_new != nullptr ? v_new + h * v_new_head : nullptr};
    }
};

// The indices of the open keys (mask term not -inf) into open and their mask terms (0 without a
// mask) into terms, side by side: score i is key open[i]'s. Returns how many are open.
int open_keys(const Operands & o, float * terms, int32_t * open) {
    int n_open = 0;
    for (int64_t j = 0; j < o.n_kv; ++j) {
        float m = 0.0f;
        if (o.mask != nullptr) {
            m = o.mask_f16 ? ggml_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t *>(o.mask)[j])
                           : reinterpret_cast<const float *>(o.mask)[j];
        }
        if (m == -INFINITY) continue;
        terms[n_open] = m;
        open[n_open++] = static_cast<int32_t>(j);
    }
    return n_open;
}

// ---- 16 lanes (AVX-512) ----

using packed_loads::low_lanes;

template <bool f16>
VOCRIT_AVX512 inline __m512 load16(const char * row, int c, __mmask16 m) {
    if constexpr (f16) {
        return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, reinterpret_cast<const ggml_fp16_t *>(row) + 16 * c));
    } else {
        return _mm512_maskz_loadu_ps(m, reinterpret_cast<const float *>(row) + 16 * c);
    }
}

// Scores of the T keys open[0..T): q + u against the key rows and q + b against the position
// rows, summed in the same lanes.
template <bool f16, int T>
VOCRIT_AVX512 inline void scores16(const Operands & o, const Rows & kh, const char * ph, const int32_t * open,
                                   const float * qu, const float * qb, int nv, __mmask16 last, const float * terms,
                                   float * s) {
    __m512 a[T];
    __m512 c2[T];
    const char * kr[T];
    const char * pr[T];
    for (int t = 0; t < T; ++t) {
        a[t] = _mm512_setzero_ps();
        c2[t] = _mm512_setzero_ps();
        kr[t] = kh[open[t]];
        pr[t] = ph + open[t] * o.p_pos;
    }
    for (int c = 0; c < nv; ++c) {
        const __mmask16 m = c == nv - 1 ? last : static_cast<__mmask16>(0xFFFF);
        const __m512 x = _mm512_loadu_ps(qu + 16 * c);
        const __m512 y = _mm512_loadu_ps(qb + 16 * c);
        for (int t = 0; t < T; ++t) {
            a[t] = _mm512_fmadd_ps(x, load16<f16>(kr[t], c, m), a[t]);
            c2[t] = _mm512_fmadd_ps(y, load16<false>(pr[t], c, m), c2[t]);
        }
    }
    for (int t = 0; t < T; ++t) {
        s[t] = o.scale * _mm512_reduce_add_ps(_mm512_add_ps(a[t], c2[t])) + terms[t];
    }
}

// Vectors [c0, c0 + NT) of the output row: the weighted value rows of the open keys.
template <bool f16, int NT>
VOCRIT_AVX512 inline void values16(const Rows & vh, const int32_t * open, int n_open, const float * w, int c0, int nv,
                                   __mmask16 last, float inv, float * out) {
    __m512 acc[NT];
    __mmask16 m[NT];
    for (int t = 0; t < NT; ++t) {
        acc[t] = _mm512_setzero_ps();
        m[t] = c0 + t == nv - 1 ? last : static_cast<__mmask16>(0xFFFF);
    }
    for (int i = 0; i < n_open; ++i) {
        if (w[i] == 0.0f) continue;
        const __m512 wj = _mm512_set1_ps(w[i]);
        const char * row = vh[open[i]];
        for (int t = 0; t < NT; ++t) acc[t] = _mm512_fmadd_ps(wj, load16<f16>(row, c0 + t, m[t]), acc[t]);
    }
    const __m512 r = _mm512_set1_ps(inv);
    for (int t = 0; t < NT; ++t) _mm512_mask_storeu_ps(out + 16 * (c0 + t), m[t], _mm512_mul_ps(acc[t], r));
}

template <bool f16>
VOCRIT_AVX512 void head16(const Operands & o, int64_t h, int n_open, const int32_t * open, const float * terms,
                          float * s) {
    const int64_t d = o.d;
    const int nv = static_cast<int>((d + 15) / 16);
    const __mmask16 last = low_lanes(d - 16 * (nv - 1));
    float * out = o.out + h * d;

    // q + u (rounded to half where the keys are half floats, as ggml's product of half-float keys
    // rounds its other operand) and q + b; lanes past the row zero.
    alignas(64) float qu[kMaxHead];
    alignas(64) float qb[kMaxHead];
    const auto * q = reinterpret_cast<const float *>(o.q + h * o.q_head);
    const auto * u = reinterpret_cast<const float *>(o.u + h * o.u_head);
    const auto * b = reinterpret_cast<const float *>(o.b + h * o.b_head);
    for (int c = 0; c < nv; ++c) {
        const __mmask16 m = c == nv - 1 ? last : static_cast<__mmask16>(0xFFFF);
        const __m512 x = _mm512_maskz_loadu_ps(m, q + 16 * c);
        __m512 xu = _mm512_add_ps(x, _mm512_maskz_loadu_ps(m, u + 16 * c));
        if (f16) xu = _mm512_cvtph_ps(_mm512_cvtps_ph(xu, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        _mm512_store_ps(qu + 16 * c, xu);
        _mm512_store_ps(qb + 16 * c, _mm512_add_ps(x, _mm512_maskz_loadu_ps(m, b + 16 * c)));
    }

    const Rows kh = o.keys(h);
    const char * ph = o.p + h * o.p_head;
    int i = 0;
    for (; i + 4 <= n_open; i += 4) scores16<f16, 4>(o, kh, ph, open + i, qu, qb, nv, last, terms + i, s + i);
    for (; i < n_open; ++i) scores16<f16, 1>(o, kh, ph, open + i, qu, qb, nv, last, terms + i, s + i);

    // Numerators in place, lanes past the open keys weighing none.
    __m512 mx = _mm512_set1_ps(-INFINITY);
    for (i = 0; i < n_open; i += 16) mx = _mm512_max_ps(mx, _mm512_mask_loadu_ps(mx, low_lanes(n_open - i), s + i));
    const __m512 top = _mm512_set1_ps(_mm512_reduce_max_ps(mx));
    __m512 total = _mm512_setzero_ps();
    for (i = 0; i < n_open; i += 16) {
        const __mmask16 m = low_lanes(n_open - i);
        const __m512 e = _mm512_maskz_mov_ps(m, vector_exp::expf16(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, s + i), top)));
        _mm512_mask_storeu_ps(s + i, m, e);
        total = _mm512_add_ps(total, e);
    }
    const float inv = 1.0f / _mm512_reduce_add_ps(total);

    const Rows vh = o.values(h);
    for (int c0 = 0; c0 < nv; c0 += 8) {
        switch (std::min(8, nv - c0)) {
            case 1: values16<f16, 1>(vh, open, n_open, s, c0, nv, last, inv, out); break;
            case 2: values16<f16, 2>(vh, open, n_open, s, c0, nv, last, inv, out); break;
            case 3: values16<f16, 3>(vh, open, n_open, s, c0, nv, last, inv, out); break;
            case 4: values16<f16, 4>(vh, open, n_open, s, c0, nv, last, inv, out); break;
            case 5: values16<f16, 5>(vh, open, n_open, s, c0, nv, last, inv, out); break;
            case 6: values16<f16, 6>(vh, open, n_open, s, c0, nv, last, inv, out); break;
            case 7: values16<f16, 7>(vh, open, n_open, s, c0, nv, last, inv, out); break;
            default: values16<f16, 8>(vh, open, n_open, s, c0, nv, last, inv, out); break;
        }
    }
}

// ---- 8 lanes (AVX2 with FMA and F16C): the same passes ----

namespace l8 = packed_loads8;

// Vector c of a row of nv vectors whose last one holds `part` values (8: whole).
template <bool f16>
VOCRIT_AVX2 inline __m256 load8(const char * row, int c, int nv, int part) {
    const char * at = row + c * 8 * (f16 ? 2 : 4);
    return c < nv - 1 || part == 8 ? l8::load<f16>(at) : l8::load_part<f16>(at, part);
}

template <bool f16, int T>
VOCRIT_AVX2 inline void scores8(const Operands & o, const Rows & kh, const char * ph, const int32_t * open,
                                const float * qu, const float * qb, int nv, int part, const float * terms, float * s) {
    __m256 a[T];
    __m256 c2[T];
    const char * kr[T];
    const char * pr[T];
    for (int t = 0; t < T; ++t) {
        a[t] = _mm256_setzero_ps();
        c2[t] = _mm256_setzero_ps();
        kr[t] = kh[open[t]];
        pr[t] = ph + open[t] * o.p_pos;
    }
    for (int c = 0; c < nv; ++c) {
        const __m256 x = _mm256_load_ps(qu + 8 * c);
        const __m256 y = _mm256_load_ps(qb + 8 * c);
        for (int t = 0; t < T; ++t) {
            a[t] = _mm256_fmadd_ps(x, load8<f16>(kr[t], c, nv, part), a[t]);
            c2[t] = _mm256_fmadd_ps(y, load8<false>(pr[t], c, nv, part), c2[t]);
        }
    }
    for (int t = 0; t < T; ++t) s[t] = o.scale * l8::sum(_mm256_add_ps(a[t], c2[t])) + terms[t];
}

template <bool f16, int NT>
VOCRIT_AVX2 inline void values8(const Rows & vh, const int32_t * open, int n_open, const float * w, int c0, int nv,
                                int part, float inv, float * out) {
    __m256 acc[NT];
    for (int t = 0; t < NT; ++t) acc[t] = _mm256_setzero_ps();
    for (int i = 0; i < n_open; ++i) {
        if (w[i] == 0.0f) continue;
        const __m256 wj = _mm256_set1_ps(w[i]);
        const char * row = vh[open[i]];
        for (int t = 0; t < NT; ++t) acc[t] = _mm256_fmadd_ps(wj, load8<f16>(row, c0 + t, nv, part), acc[t]);
    }
    const __m256 r = _mm256_set1_ps(inv);
    for (int t = 0; t < NT; ++t) {
        const __m256 y = _mm256_mul_ps(acc[t], r);
        if (c0 + t < nv - 1 || part == 8) {
            _mm256_storeu_ps(out + 8 * (c0 + t), y);
        } else {
            _mm256_maskstore_ps(out + 8 * (c0 + t), l8::low_lanes(part), y);
        }
    }
}

template <bool f16>
VOCRIT_AVX2 void head8(const Operands & o, int64_t h, int n_open, const int32_t * open, const float * terms,
                       float * s) {
    const int64_t d = o.d;
    const int nv = static_cast<int>((d + 7) / 8);
    const int part = static_cast<int>(d - 8 * (nv - 1));
    float * out = o.out + h * d;

    alignas(32) float qu[kMaxHead];
    alignas(32) float qb[kMaxHead];
    const char * q = o.q + h * o.q_head;
    const char * u = o.u + h * o.u_head;
    const char * b = o.b + h * o.b_head;
    for (int c = 0; c < nv; ++c) {
        const __m256 x = load8<false>(q, c, nv, part);
        __m256 xu = _mm256_add_ps(x, load8<false>(u, c, nv, part));
        if (f16) xu = _mm256_cvtph_ps(_mm256_cvtps_ph(xu, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        _mm256_store_ps(qu + 8 * c, xu);
        _mm256_store_ps(qb + 8 * c, _mm256_add_ps(x, load8<false>(b, c, nv, part)));
    }

    const Rows kh = o.keys(h);
    const char * ph = o.p + h * o.p_head;
    int i = 0;
    for (; i + 4 <= n_open; i += 4) scores8<f16, 4>(o, kh, ph, open + i, qu, qb, nv, part, terms + i, s + i);
    for (; i < n_open; ++i) scores8<f16, 1>(o, kh, ph, open + i, qu, qb, nv, part, terms + i, s + i);

    // Numerators in place; s has room for a whole last vector (its lanes past the keys weigh none).
    __m256 mx = _mm256_set1_ps(-INFINITY);
    for (i = 0; i + 8 <= n_open; i += 8) mx = _mm256_max_ps(mx, _mm256_loadu_ps(s + i));
    float top = l8::max(mx);
    for (; i < n_open; ++i) top = std::max(top, s[i]);
    const __m256 t = _mm256_set1_ps(top);
    __m256 total = _mm256_setzero_ps();
    for (i = 0; i < n_open; i += 8) {
        const __m256 live = _mm256_castsi256_ps(l8::low_lanes(n_open - i));
        const __m256 e = _mm256_and_ps(live, vector_exp::expf8(_mm256_sub_ps(_mm256_loadu_ps(s + i), t)));
        _mm256_storeu_ps(s + i, e);
        total = _mm256_add_ps(total, e);
    }
    const float inv = 1.0f / l8::sum(total);

    const Rows vh = o.values(h);
    for (int c0 = 0; c0 < nv; c0 += 8) {
        switch (std::min(8, nv - c0)) {
            case 1: values8<f16, 1>(vh, open, n_open, s, c0, nv, part, inv, out); break;
            case 2: values8<f16, 2>(vh, open, n_open, s, c0, nv, part, inv, out); break;
            case 3: values8<f16, 3>(vh, open, n_open, s, c0, nv, part, inv, out); break;
            case 4: values8<f16, 4>(vh, open, n_open, s, c0, nv, part, inv, out); break;
            case 5: values8<f16, 5>(vh, open, n_open, s, c0, nv, part, inv, out); break;
            case 6: values8<f16, 6>(vh, open, n_open, s, c0, nv, part, inv, out); break;
            case 7: values8<f16, 7>(vh, open, n_open, s, c0, nv, part, inv, out); break;
            default: values8<f16, 8>(vh, open, n_open, s, c0, nv, part, inv, out); break;
        }
    }
}

using head_fn = void (*)(const Operands &, int64_t, int, const int32_t *, const float *, float *);

// One head's slice of a cache moved on by a frame: rows [0, L) at stride pos, each of `bytes`,
// take the next row's, and the last takes the new frame's.
void shift_in(char * rows, size_t pos, int64_t L, const char * fresh, size_t bytes) {
    for (int64_t j = 0; j + 1 < L; ++j) std::memcpy(rows + j * pos, rows + (j + 1) * pos, bytes);
    std::memcpy(rows + (L - 1) * pos, fresh, bytes);
}

// Sources: q, bias_u, bias_v, k, v, p, the mask (or null) and, for a step's caches, the new rows
// k_new and v_new.
void compute(ggml_tensor * dst, int ith, int, void * userdata) {
    const ggml_tensor * q = dst->src[0];
    const ggml_tensor * k = dst->src[3];
    const ggml_tensor * v = dst->src[4];
    const ggml_tensor * mask = dst->src[6];
    const ggml_tensor * k_new = dst->src[7];
    const ggml_tensor * v_new = dst->src[8];
    Operands o{};
    o.q = static_cast<const char *>(q->data);
    o.q_head = q->nb[1];
    o.u = static_cast<const char *>(dst->src[1]->data);
    o.u_head = dst->src[1]->nb[1];
    o.b = static_cast<const char *>(dst->src[2]->data);
    o.b_head = dst->src[2]->nb[1];
    o.k = static_cast<const char *>(k->data);
    o.k_pos = k->nb[1];
    o.k_head = k->nb[2];
    o.v = static_cast<const char *>(v->data);
    o.v_pos = v->nb[1];
    o.v_head = v->nb[2];
    o.p = static_cast<const char *>(dst->src[5]->data);
    o.p_pos = dst->src[5]->nb[1];
    o.p_head = dst->src[5]->nb[2];
    if (k_new != nullptr) {
        o.k_new = static_cast<const char *>(k_new->data);
        o.k_new_head = k_new->nb[1];
        o.v_new = static_cast<const char *>(v_new->data);
        o.v_new_head = v_new->nb[1];
    }
    o.mask = mask != nullptr ? static_cast<const char *>(mask->data) : nullptr;
    o.mask_f16 = mask != nullptr && mask->type == GGML_TYPE_F16;
    o.out = static_cast<float *>(dst->data);
    o.d = q->ne[0];
    o.n_cache = k->ne[1];
    o.n_kv = o.n_cache + (k_new != nullptr ? 1 : 0);
    o.scale = attention_node::from_userdata(userdata);
    const bool write_back = k_new != nullptr && (attention_node::flags_of(userdata) & kWriteBack) != 0;
    const size_t row_bytes = static_cast<size_t>(o.d) * ggml_type_size(k->type);
    const bool f16 = k->type == GGML_TYPE_F16;
    head_fn fn = nullptr;
    if (kernel_isa_has(cpu_isa::avx512)) {
        fn = f16 ? &head16<true> : &head16<false>;
    } else {
        fn = f16 ? &head8<true> : &head8<false>;
    }
    // The mask is every head's: its open keys are found once, and a head they all close is zeros.
    float terms[kRelposStepKeysMax];
    int32_t open[kRelposStepKeysMax];
    const int n_open = open_keys(o, terms, open);
    float s[kRelposStepKeysMax + 8];
    const int64_t H = q->ne[1];
    for (int64_t h = ith; h < H; h = ggml_cpu_custom_next_unit(static_cast<int>(h))) {
        if (n_open == 0) {
            std::memset(o.out + h * o.d, 0, static_cast<size_t>(o.d) * sizeof(float));
        } else {
            fn(o, h, n_open, open, terms, s);
        }
        if (write_back) {
            shift_in(static_cast<char *>(k->data) + h * o.k_head, o.k_pos, o.n_cache, o.k_new + h * o.k_new_head,
                     row_bytes);
            shift_in(static_cast<char *>(v->data) + h * o.v_head, o.v_pos, o.n_cache, o.v_new + h * o.v_new_head,
                     row_bytes);
        }
    }
}

bool rows_of(const ggml_tensor * t, ggml_type type, int64_t d) {
    return t != nullptr && t->type == type && t->ne[0] == d && t->nb[0] == ggml_type_size(type) && t->ne[3] == 1;
}

// Both forms' checks, over n_kv keys of which k and v hold the first k->ne[1].
bool fits_keys(const ggml_tensor * q, const ggml_tensor * bias_u, const ggml_tensor * bias_v, const ggml_tensor * k,
               const ggml_tensor * v, const ggml_tensor * p, const ggml_tensor * mask, int64_t n_kv) {
    if (!kernel_isa_has(cpu_isa::avx2) || q == nullptr || k == nullptr) return false;
    const int64_t d = q->ne[0];
    const int64_t H = q->ne[1];
    const ggml_type kv = k->type;
    const bool q_ok = rows_of(q, GGML_TYPE_F32, d) && d >= 1 && d <= kMaxHead && H >= 1 && q->ne[2] == 1;
    const bool bias_ok = rows_of(bias_u, GGML_TYPE_F32, d) && rows_of(bias_v, GGML_TYPE_F32, d) &&
                         bias_u->ne[1] == H && bias_v->ne[1] == H && bias_u->ne[2] == 1 && bias_v->ne[2] == 1;
    const bool kv_ok = (kv == GGML_TYPE_F32 || kv == GGML_TYPE_F16) && rows_of(k, kv, d) && rows_of(v, kv, d) &&
                       n_kv >= 1 && n_kv <= kRelposStepKeysMax && v->ne[1] == k->ne[1] && k->ne[2] == H &&
                       v->ne[2] == H;
    const bool p_ok = rows_of(p, GGML_TYPE_F32, d) && p->ne[1] >= n_kv && p->ne[2] == H;
    const bool mask_ok = mask == nullptr ||
                         ((mask->type == GGML_TYPE_F32 || mask->type == GGML_TYPE_F16) &&
                          mask->nb[0] == ggml_type_size(mask->type) && mask->ne[0] >= n_kv && mask->ne[1] == 1 &&
                          mask->ne[2] == 1 && mask->ne[3] == 1);
    return q_ok && bias_ok && kv_ok && p_ok && mask_ok;
}

}  // namespace

bool relpos_step_attention_fits(const ggml_tensor * q, const ggml_tensor * bias_u, const ggml_tensor * bias_v,
                                const ggml_tensor * k, const ggml_tensor * v, const ggml_tensor * p,
                                const ggml_tensor * mask) {
    return k != nullptr && fits_keys(q, bias_u, bias_v, k, v, p, mask, k->ne[1]);
}

bool relpos_step_attention_fits(const ggml_tensor * q, const ggml_tensor * bias_u, const ggml_tensor * bias_v,
                                const StepRows & kv, const ggml_tensor * p, const ggml_tensor * mask,
                                bool write_back) {
    if (q == nullptr || kv.k_cache == nullptr || kv.v_cache == nullptr) return false;
    const int64_t d = q->ne[0];
    const ggml_type type = kv.k_cache->type;
    auto new_row = [&](const ggml_tensor * t) {
        return rows_of(t, type, d) && t->ne[1] == q->ne[1] && t->ne[2] == 1;
    };
    // Each head's slices of the rows apart from every other head's: threads on two heads write
    // no common byte.
    auto heads_apart = [&](const ggml_tensor * t) {
        return t->nb[2] >= static_cast<size_t>(d) * ggml_type_size(type) && t->nb[1] >= t->ne[2] * t->nb[2];
    };
    return kv.k_cache->ne[1] >= 1 && new_row(kv.k_new) && new_row(kv.v_new) &&
           (!write_back || (heads_apart(kv.k_cache) && heads_apart(kv.v_cache))) &&
           fits_keys(q, bias_u, bias_v, kv.k_cache, kv.v_cache, p, mask, kv.k_cache->ne[1] + 1);
}

ggml_tensor * relpos_step_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * bias_u, ggml_tensor * bias_v,
                                    ggml_tensor * k, ggml_tensor * v, ggml_tensor * p, ggml_tensor * mask,
                                    float scale) {
    ggml_tensor * args[7] = {q, bias_u, bias_v, k, v, p, mask};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0] * q->ne[1], 1, 1, 1, args, mask != nullptr ? 7 : 6, &compute,
                          GGML_N_TASKS_MAX, attention_node::to_userdata(scale));
}

ggml_tensor * relpos_step_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * bias_u, ggml_tensor * bias_v,
                                    const StepRows & kv, ggml_tensor * p, ggml_tensor * mask, float scale,
                                    bool write_back) {
    ggml_tensor * args[9] = {q, bias_u, bias_v, kv.k_cache, kv.v_cache, p, mask, kv.k_new, kv.v_new};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0] * q->ne[1], 1, 1, 1, args, 9, &compute, GGML_N_TASKS_MAX,
                          attention_node::to_userdata(scale, write_back ? kWriteBack : 0));
}

#else

bool relpos_step_attention_fits(const ggml_tensor *, const ggml_tensor *, const ggml_tensor *, const ggml_tensor *,
                                const ggml_tensor *, const ggml_tensor *, const ggml_tensor *) {
    return false;
}

ggml_tensor * relpos_step_attention(ggml_context *, ggml_tensor *, ggml_tensor *, ggml_tensor *, ggml_tensor *,
                                    ggml_tensor *, ggml_tensor *, ggml_tensor *, float) {
    return nullptr;
}

bool relpos_step_attention_fits(const ggml_tensor *, const ggml_tensor *, const ggml_tensor *, const StepRows &,
                                const ggml_tensor *, const ggml_tensor *, bool) {
    return false;
}

ggml_tensor * relpos_step_attention(ggml_context *, ggml_tensor *, ggml_tensor *, ggml_tensor *, const StepRows &,
                                    ggml_tensor *, ggml_tensor *, float, bool) {
    return nullptr;
}

#endif

}  // namespace vocrit
