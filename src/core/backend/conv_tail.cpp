// The convolution tail node (see conv_tail.h).
//
// The node's sources are the product, the cache, the kernel, the scale and the shift, then the
// bias when it has one; its userdata carries, by its bits, which taps of the depthwise sum ggml's
// kernel adds by a fused multiply-add. Each value is rounded as ggml's nodes round it: the
// sigmoid and the SiLU call the C library's expf as ggml's scalar loops do (a one-value row
// never reaches ggml's vector SiLU); the depthwise sum starts at zero and adds tap by tap in
// order, as a rounded product and a rounded sum, or as one fused multiply-add where ggml's
// compiler contracted that tap (it vectorises the loop's first taps, products apart from their
// in-order sums, and contracts the scalar rest when the build has FMA). Which taps those are is
// asked of ggml's own kernel over values that tell the two apart, when the node is built. This
// file is compiled without contraction, so nothing else fuses.
//
// The node with the first pointwise product inside gives the product's sums as the fused linear
// node does (the layer norm by ggml's steps into each thread's own buffer, the one-row kernel's
// sums, which are the same bits whatever block a row falls in, then the bias as one rounded
// addition) into a product row of the thread's own, of which it fills only its channels' values
// and gates, and runs the tail over them as the tail node would.
#include "core/backend/conv_tail.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/backend/backend.h"
#include "core/backend/cpu_row_ops.h"
#include "core/backend/one_row_product.h"
#include "ggml-cpu.h"

namespace vocrit {

namespace {

// Channels a thread takes at a time: a few cache lines of each source.
constexpr int64_t kChannelBlock = 64;

struct Tail {
    int64_t C;
    int64_t left;
    const float * y;
    float * cache;
    const char * kernel;
    bool kernel_f16;
    const float * bias;
    const float * scale;
    const float * shift;
    float * out;
    uint64_t fused;  // bit j: tap j is a fused multiply-add
};

__attribute__((always_inline)) inline float tap(const Tail & t, int64_t i) {
    return t.kernel_f16 ? ggml_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t *>(t.kernel)[i])
                        : reinterpret_cast<const float *>(t.kernel)[i];
}

// One tap added to the sum: fused, or a rounded product and a rounded sum.
template <bool FMA>
__attribute__((always_inline)) inline float add_tap(float k, float x, float sum, bool fused) {
    if constexpr (FMA) {
        if (fused) return __builtin_fmaf(k, x, sum);
    }
    const float p = k * x;
    return sum + p;
}

template <bool FMA>
__attribute__((always_inline)) inline void channels(const Tail & t, int64_t c0, int64_t c1) {
    const int64_t L = t.left;
    const int64_t K = L + 1;
    for (int64_t c = c0; c < c1; ++c) {
        const float g = t.y[t.C + c];
        const float sig = 1.0f / (1.0f + std::exp(-g));
        const float glu = t.y[c] * sig;
        float * h = t.cache + c * L;
        float sum = 0.0f;
        for (int64_t j = 0; j < L; ++j) sum = add_tap<FMA>(tap(t, c * K + j), h[j], sum, (t.fused >> j) & 1u);
        sum = add_tap<FMA>(tap(t, c * K + L), glu, sum, (t.fused >> L) & 1u);
        for (int64_t j = 0; j + 1 < L; ++j) h[j] = h[j + 1];
        if (L > 0) h[L - 1] = glu;
        float v = sum;
        if (t.bias != nullptr) v = v + t.bias[c];
        v = v * t.scale[c];
        v = v + t.shift[c];
        t.out[c] = v / (1.0f + std::exp(-v));
    }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Fused taps as the instruction (the library's fmaf would be a call per tap). Only run where
// ggml's kernel fused some, which it does only where the processor has the instruction.
__attribute__((target("fma"))) void channels_fma(const Tail & t, int64_t c0, int64_t c1) { channels<true>(t, c0, c1); }
#else
void channels_fma(const Tail & t, int64_t c0, int64_t c1) { channels<true>(t, c0, c1); }
#endif

void channels_plain(const Tail & t, int64_t c0, int64_t c1) { channels<false>(t, c0, c1); }

// Channels [c0, c1) of the tail, their taps fused where ggml's kernel fuses them.
void run_channels(const Tail & t, int64_t c0, int64_t c1) {
    if (t.fused != 0) {
        channels_fma(t, c0, c1);
    } else {
        channels_plain(t, c0, c1);
    }
}

// The tail of a node of C channels writing `dst`, from its operands (the bias may be null).
Tail tail_of(ggml_tensor * dst, const ggml_tensor * cache, const ggml_tensor * kernel, const float * scale,
             const float * shift, const ggml_tensor * bias, uint64_t fused) {
    Tail t{};
    t.C = dst->ne[1];
    t.left = cache->ne[0];
    t.cache = static_cast<float *>(cache->data);
    t.kernel = static_cast<const char *>(kernel->data);
    t.kernel_f16 = kernel->type == GGML_TYPE_F16;
    t.scale = scale;
    t.shift = shift;
    t.bias = bias != nullptr ? static_cast<const float *>(bias->data) : nullptr;
    t.out = static_cast<float *>(dst->data);
    t.fused = fused;
    return t;
}

void compute(ggml_tensor * dst, int ith, int /*nth*/, void * userdata) {
    Tail t = tail_of(dst, dst->src[1], dst->src[2], static_cast<const float *>(dst->src[3]->data),
                     static_cast<const float *>(dst->src[4]->data), dst->src[5],
                     static_cast<uint64_t>(reinterpret_cast<uintptr_t>(userdata)));
    t.y = static_cast<const float *>(dst->src[0]->data);
    const int64_t n_blocks = (t.C + kChannelBlock - 1) / kChannelBlock;
    for (int64_t b = ith; b < n_blocks; b = ggml_cpu_custom_next_unit(static_cast<int>(b))) {
        const int64_t c0 = b * kChannelBlock;
        run_channels(t, c0, std::min(t.C, c0 + kChannelBlock));
    }
}

// Sources: the weight, the input row, the norm's scale, its shift (or null), the product's bias
// (or null), then the tail's cache, kernel, scale and shift (the two rows of one tensor: a node
// takes at most nine operands) and bias (or null). The userdata holds the norm's epsilon by its
// bits above the fused taps' bits.
constexpr int64_t kProductTailMaxTaps = 32;

void compute_with_product(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const ggml_tensor * w = dst->src[0];
    const ggml_tensor * x = dst->src[1];
    const auto bits = reinterpret_cast<uintptr_t>(userdata);
    const auto eps_bits = static_cast<uint32_t>(bits >> 32);
    float eps;
    std::memcpy(&eps, &eps_bits, sizeof eps);
    const ggml_tensor * norm_b = dst->src[3];
    const ggml_tensor * bias = dst->src[4];
    const auto * scale_shift = static_cast<const float *>(dst->src[7]->data);
    Tail t = tail_of(dst, dst->src[5], dst->src[6], scale_shift, scale_shift + dst->ne[1], dst->src[8],
                     static_cast<uint32_t>(bits));
    const int64_t C = t.C;
    const int64_t D = x->ne[0];
    alignas(64) float normed[kFusedNormMaxRow];
    cpu_rows::norm_affine_row(D, normed, static_cast<const float *>(x->data), eps,
                              static_cast<const float *>(dst->src[2]->data),
                              norm_b != nullptr ? static_cast<const float *>(norm_b->data) : nullptr);
    alignas(64) float y[kConvProductTailMaxRow];
    t.y = y;
    const weight_form form = w->type == GGML_TYPE_F16 ? weight_form::f16 : weight_form::f32;
    const size_t bw = w->nb[1];
    const char * wd = static_cast<const char *>(w->data);
    const float * b = bias != nullptr ? static_cast<const float *>(bias->data) : nullptr;
    // A block of channels reads its values' rows and its gates' rows: as many bytes as a block
    // of the one-row product over twice as long rows.
    const int64_t rows = one_row_block_rows(2 * bw, C, nth);
    const int64_t n_blocks = (C + rows - 1) / rows;
    for (int64_t blk = ith; blk < n_blocks; blk = ggml_cpu_custom_next_unit(static_cast<int>(blk))) {
        const int64_t c0 = blk * rows;
        const int64_t c1 = std::min(C, c0 + rows);
        for (const int64_t r0 : {c0, C + c0}) {
            one_row_dot(form, D, y + r0, wd + r0 * bw, bw, c1 - c0, normed);
            if (b != nullptr) {
                for (int64_t r = r0; r < r0 + (c1 - c0); ++r) y[r] = y[r] + b[r];
            }
        }
        run_channels(t, c0, c1);
    }
}

bool f32_vector(const ggml_tensor * t, int64_t n) {
    return t != nullptr && t->type == GGML_TYPE_F32 && ggml_nelements(t) == n && ggml_is_contiguous(t);
}

// The taps (bit j for tap j) of a K-tap depthwise sum that ggml's CPU kernel adds by one fused
// multiply-add, read from the kernel itself: channel j (j >= 1) sums -(1 + 2^-11) at tap 0 and
// (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24 at tap j, zeros elsewhere; the product rounds to 1 + 2^-11,
// so the sum is 0 where tap j is a rounded product and a sum, 2^-24 where it is fused. Tap 0
// adds to zero, where the two agree. False when the probe cannot run.
bool probe_fused_taps(int64_t K, uint64_t & fused) {
    fused = 0;
    if (K < 1 || K > 64) return false;
    ggml_init_params ip = {};
    ip.mem_size = 3 * ggml_tensor_overhead() + ggml_graph_overhead_custom(16, false) +
                  static_cast<size_t>(2 * K * K + K) * sizeof(float) + 1024;
    ggml_context * ctx = ggml_init(ip);
    if (ctx == nullptr) return false;
    ggml_tensor * kern = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, K, 1, 1, K);
    ggml_tensor * in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, K, 1, K, 1);
    auto * k = static_cast<float *>(kern->data);
    auto * x = static_cast<float *>(in->data);
    std::memset(k, 0, ggml_nbytes(kern));
    std::memset(x, 0, ggml_nbytes(in));
    const float lead = -(1.0f + std::ldexp(1.0f, -11));
    const float factor = 1.0f + std::ldexp(1.0f, -12);
    for (int64_t j = 1; j < K; ++j) {
        k[j * K] = lead;
        x[j * K] = 1.0f;
        k[j * K + j] = factor;
        x[j * K + j] = factor;
    }
    ggml_tensor * out = ggml_conv_2d_dw_direct(ctx, kern, in, 1, 1, 0, 0, 1, 1);  // [1, 1, K, 1]
    ggml_cgraph * g = ggml_new_graph_custom(ctx, 16, false);
    ggml_build_forward_expand(g, out);
    const bool ran = ggml_graph_compute_with_ctx(ctx, g, 1) == GGML_STATUS_SUCCESS;
    if (ran) {
        const auto * s = static_cast<const float *>(out->data);
        for (int64_t j = 1; j < K; ++j) {
            if (s[j] != 0.0f) fused |= uint64_t{1} << j;
        }
    }
    ggml_free(ctx);
    return ran;
}

// Whether the tail's own operands are ones the node takes.
bool tail_parts_fit(const conv_tail_parts & p) {
    const ggml_tensor * cache = p.cache;
    if (cache == nullptr || p.kernel == nullptr) return false;
    const int64_t C = cache->ne[1];
    const int64_t left = cache->ne[0];
    if (C < 1 || left < 0 || left + 1 > 64 || cache->ne[2] != 1 || cache->ne[3] != 1 || !f32_vector(cache, left * C)) {
        return false;
    }
    if (!(p.cpu || data_on_cpu(cache))) return false;
    if ((p.kernel->type != GGML_TYPE_F32 && p.kernel->type != GGML_TYPE_F16) ||
        ggml_nelements(p.kernel) != (left + 1) * C || p.kernel->ne[0] != left + 1 || !ggml_is_contiguous(p.kernel)) {
        return false;
    }
    return f32_vector(p.scale, C) && f32_vector(p.shift, C) && (p.bias == nullptr || f32_vector(p.bias, C));
}

}  // namespace

bool conv_tail_applies(const ggml_tensor * y, const conv_tail_parts & p) {
    if (y == nullptr || !tail_parts_fit(p)) return false;
    const int64_t C = p.cache->ne[1];
    return y->type == GGML_TYPE_F32 && ggml_nrows(y) == 1 && y->ne[0] == 2 * C && ggml_is_contiguous(y);
}

ggml_tensor * conv_tail(ggml_context * ctx, ggml_tensor * y, const conv_tail_parts & p) {
    uint64_t fused = 0;
    if (!conv_tail_applies(y, p) || !probe_fused_taps(p.cache->ne[0] + 1, fused)) return nullptr;
    static_assert(sizeof(uintptr_t) >= 8, "the fused taps are carried in a 64-bit pointer");
    ggml_tensor * args[6] = {y, p.cache, p.kernel, p.scale, p.shift, p.bias};
    const int n = p.bias != nullptr ? 6 : 5;
    return ggml_custom_4d(ctx, GGML_TYPE_F32, 1, p.cache->ne[1], 1, 1, args, n, &compute, GGML_N_TASKS_MAX,
                          reinterpret_cast<void *>(static_cast<uintptr_t>(fused)));
}

ggml_tensor * conv_product_tail(ggml_context * ctx, ggml_tensor * w1, ggml_tensor * x, const linear_parts & pw1,
                                const conv_tail_parts & tail) {
    // Exactly the two fused nodes' forms: the norm inside the product's node, at most the bias
    // after its sums, nothing else.
    if (w1 == nullptr || x == nullptr || pw1.norm_w == nullptr || pw1.adds[1].t != nullptr || pw1.halve ||
        pw1.gelu || pw1.silu || !tail_parts_fit(tail)) {
        return nullptr;
    }
    const int64_t C = tail.cache->ne[1];
    const int64_t taps = tail.cache->ne[0] + 1;
    if (w1->ne[1] != 2 * C || 2 * C > kConvProductTailMaxRow || taps > kProductTailMaxTaps) return nullptr;
    linear_parts norm_only = pw1;
    norm_only.adds[0] = {};
    if (!fused_linear_applies(w1, x, norm_only) || !fused_linear_applies(w1, x, pw1)) return nullptr;
    ggml_tensor * bias = pw1.adds[0].t;  // one F32 row of 2C values: the fused linear node takes no other
    // The scale and the shift must be the rows of one [C, 2] tensor.
    ggml_tensor * scale_shift = tail.scale->view_src;
    if (scale_shift == nullptr || tail.shift->view_src != scale_shift || tail.scale->view_offs != 0 ||
        tail.shift->view_offs != static_cast<size_t>(C) * sizeof(float) || scale_shift->type != GGML_TYPE_F32 ||
        scale_shift->ne[0] != C || ggml_nelements(scale_shift) != 2 * C || !ggml_is_contiguous(scale_shift)) {
        return nullptr;
    }
    uint64_t fused = 0;
    if (!probe_fused_taps(taps, fused)) return nullptr;
    uint32_t eps_bits;
    std::memcpy(&eps_bits, &pw1.norm_eps, sizeof eps_bits);
    static_assert(sizeof(uintptr_t) >= 8, "the node's epsilon and fused taps are carried in a 64-bit pointer");
    const uintptr_t bits = (static_cast<uintptr_t>(eps_bits) << 32) | static_cast<uint32_t>(fused);
    ggml_tensor * args[9] = {w1, x, pw1.norm_w, pw1.norm_b, bias, tail.cache, tail.kernel, scale_shift, tail.bias};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, 1, C, 1, 1, args, 9, &compute_with_product, GGML_N_TASKS_MAX,
                          reinterpret_cast<void *>(bits));
}

}  // namespace vocrit
