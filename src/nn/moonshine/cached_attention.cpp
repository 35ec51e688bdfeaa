// The decoder's self- and cross-attention over the key/value cache, for both recognisers.
#include "nn/fused_rows.h"
#include "nn/matmul.h"
#include "nn/moonshine/block_weights.h"
#include "nn/moonshine/moonshine.h"

namespace vocrit::moonshine {
namespace {

// q [hd, H, T·n] (heads contiguous in a column; columns may lie apart) → [hd, T, H, n].
ggml_tensor * heads_for_attention(ggml_context * ctx, ggml_tensor * q, int T, int n) {
    // Strides come from q itself and not from its shape, since q may be a view into a wider fused
    // product, which a reshape to four dimensions would refuse. The T·n columns are cut into n
    // runs of T, so column t of sequence s is found at (s·T + t)·nb[2].
    ggml_tensor * q4 = ggml_view_4d(ctx, q, q->ne[0], q->ne[1], T, n, q->nb[1], q->nb[2],
                                    q->nb[2] * static_cast<size_t>(T), 0);
    return ggml_permute(ctx, q4, 0, 2, 1, 3);
}

}  // namespace

// The fused path relies on the order of heads within a column: H query heads, then H key heads,
// then H value heads. With D = 288 and 8 heads, a column has 864 values, so hd = 864 / 24 = 36,
// and the queries start at head 0, the keys at 8 and the values at 16.
SelfQkv self_qkv(ggml_context * ctx, const MoonshineDecBlock & b, const nn::PendingNorm & in, int n_heads,
                 ggml_tensor * positions, int n_rot, float theta) {
    const int64_t cols = in.x->ne[1];
    SelfQkv r;
    if (nn::still_fused(b.self_qkv, {b.self_q, b.self_k, b.self_v})) {
        nn::linear_parts p;
        p.f32acc = true;
        ggml_tensor * qkv = nn::normed_linear(ctx, b.self_qkv, in, p);  // [3 D, cols]
        const int64_t hd = qkv->ne[0] / (3 * static_cast<int64_t>(n_heads));
        // The queries and keys lie side by side in each column: one rotation for both.
        ggml_tensor * qk_in = nn::head_range(ctx, qkv, hd, 0, 2 * n_heads, cols, 1, qkv->nb[1]);
        ggml_tensor * qk = rope_partial(ctx, qk_in, positions, n_rot, theta);
        // The column stride is read from qk because it depends on the rotation: a rotated result
        // packs 2·H heads per column, whereas with n_rot < 2 rope_partial hands back the view,
        // which still steps over the values.
        r.q = nn::head_range(ctx, qk, hd, 0, n_heads, cols, 1, qk->nb[2]);
        r.k = nn::head_range(ctx, qk, hd, n_heads, n_heads, cols, 1, qk->nb[2]);
        r.v = nn::head_range(ctx, qkv, hd, 2 * n_heads, n_heads, cols, 1, qkv->nb[1]);
        return r;
    }
    const int64_t hd = b.self_q->ne[1] / n_heads;
    // The norm is built once here and its output feeds all three products.
    ggml_tensor * h = nn::layer_norm_nodes(ctx, in);
    r.q = ggml_reshape_3d(ctx, nn::mul_mat_f32acc(ctx, b.self_q, h), hd, n_heads, cols);
    r.k = ggml_reshape_3d(ctx, nn::mul_mat_f32acc(ctx, b.self_k, h), hd, n_heads, cols);
    r.v = ggml_reshape_3d(ctx, nn::mul_mat_f32acc(ctx, b.self_v, h), hd, n_heads, cols);
    r.q = rope_partial(ctx, r.q, positions, n_rot, theta);
    r.k = rope_partial(ctx, r.k, positions, n_rot, theta);
    return r;
}

// The attention below reads the cache through views of the cache tensors, not through the results
// of the writes, so no graph edge links the two. Expanding the writes into gf first is what makes
// them run before the reads; built later, attention would see the old contents of the new rows.
ggml_tensor * self_attend_cached(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * q, ggml_tensor * k,
                                 ggml_tensor * v, const MoonshineKvCache & cache, int layer, int n_heads, int n_tokens,
                                 int n_seq, int n_past, int n_kv, ggml_tensor * kv_idx, ggml_tensor * mask, float scale,
                                 int padded_head_dim, bool flash) {
    const int64_t hd = q->ne[0];
    const int64_t D = hd * n_heads;
    const size_t es = ggml_type_size(cache.self_k->type);
    const size_t row = static_cast<size_t>(D) * es;
    // The cache is laid out by layer, then sequence, then position. With D = 288, F16 and n_ctx =
    // 194, a row is 576 bytes and a slab 111744, so layer 2 of a single sequence starts at 223488.
    // n_seq is part of the stride and must therefore match the batch the cache was made for.
    const size_t slab = static_cast<size_t>(cache.n_ctx) * row;  // one sequence of one layer
    const size_t layer_off = static_cast<size_t>(layer) * static_cast<size_t>(n_seq) * slab;
    if (kv_idx == nullptr) {
        const int64_t n = D * n_tokens;
        // The new rows are consecutive, so one flat copy per tensor is enough. n_past + n_tokens
        // must stay within n_ctx, because the next layer's rows follow directly.
        const size_t off = layer_off + static_cast<size_t>(n_past) * row;
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.self_k, n, off)));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.self_v, n, off)));
    } else {
        // Here the write position is tensor data, not a view offset, so it is not fixed when the
        // graph is built.
        ggml_tensor * kd = ggml_view_3d(ctx, cache.self_k, D, cache.n_ctx, n_seq, row, slab, layer_off);
        ggml_tensor * vd = ggml_view_3d(ctx, cache.self_v, D, cache.n_ctx, n_seq, row, slab, layer_off);
        // One column per sequence; the columns may lie apart (views of a fused product).
        auto rows = [&](ggml_tensor * t) { return ggml_view_3d(ctx, t, D, 1, n_seq, t->nb[2], t->nb[2], 0); };
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, kd, rows(k), kv_idx));
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, vd, rows(v), kv_idx));
    }
    ggml_tensor * qh = heads_for_attention(ctx, q, n_tokens, n_seq);
    // Stepping a whole row per position and hd values per head reads the stored rows as [hd, n_kv,
    // H, n_seq] without a permute or a copy. n_kv must reach past the rows just written, or the
    // new tokens cannot attend to themselves.
    ggml_tensor * kc = ggml_view_4d(ctx, cache.self_k, hd, n_kv, n_heads, n_seq, row, hd * es, slab, layer_off);
    ggml_tensor * vc = ggml_view_4d(ctx, cache.self_v, hd, n_kv, n_heads, n_seq, row, hd * es, slab, layer_off);
    return attend_padded(ctx, qh, kc, vc, mask, scale, padded_head_dim, flash, cache.cpu);
}

// Nothing is written here: the cross keys and values must already be in the cache when the graph
// runs.
ggml_tensor * cross_attend_cached(ggml_context * ctx, ggml_tensor * q, const MoonshineKvCache & cache, int layer,
                                  int n_heads, int n_tokens, int n_seq, int T_enc, ggml_tensor * mask, float scale,
                                  int padded_head_dim, bool flash) {
    const int64_t hd = q->ne[0];
    const int64_t D = hd * n_heads;
    const size_t es = ggml_type_size(cache.cross_k->type);
    const size_t nb1 = static_cast<size_t>(D) * es;
    // Strides use the allocated n_enc, while the views below expose only T_enc frames. With n_enc
    // = 400 and T_enc = 100, the next sequence still starts 400 rows on.
    const size_t nb3 = static_cast<size_t>(cache.n_enc) * nb1;
    const size_t off = static_cast<size_t>(layer) * static_cast<size_t>(n_seq) * nb3;
    ggml_tensor * qh = heads_for_attention(ctx, q, n_tokens, n_seq);
    ggml_tensor * k = ggml_view_4d(ctx, cache.cross_k, hd, T_enc, n_heads, n_seq, nb1, hd * es, nb3, off);
    ggml_tensor * v = ggml_view_4d(ctx, cache.cross_v, hd, T_enc, n_heads, n_seq, nb1, hd * es, nb3, off);
    return attend_padded(ctx, qh, k, v, mask, scale, padded_head_dim, flash, cache.cpu);
}

}  // namespace vocrit::moonshine
