// The decoder's self- and cross-attention over the key/value cache, for both recognisers.
#include "nn/moonshine/moonshine.h"

namespace vocrit::moonshine {
namespace {

// q [hd, H, T·n] → [hd, T, H, n].
ggml_tensor * heads_for_attention(ggml_context * ctx, ggml_tensor * q, int T, int n) {
    ggml_tensor * q4 = ggml_reshape_4d(ctx, q, q->ne[0], q->ne[1], T, n);
    return ggml_permute(ctx, q4, 0, 2, 1, 3);
}

}  // namespace

ggml_tensor * self_attend_cached(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * q, ggml_tensor * k,
                                 ggml_tensor * v, const MoonshineKvCache & cache, int layer, int n_heads, int n_tokens,
                                 int n_seq, int n_past, int n_kv, ggml_tensor * kv_idx, ggml_tensor * mask, float scale,
                                 int padded_head_dim, bool flash) {
    const int64_t hd = q->ne[0];
    const int64_t D = hd * n_heads;
    const size_t es = ggml_type_size(cache.self_k->type);
    const size_t row = static_cast<size_t>(D) * es;
    const size_t slab = static_cast<size_t>(cache.n_ctx) * row;  // one sequence of one layer
    const size_t layer_off = static_cast<size_t>(layer) * static_cast<size_t>(n_seq) * slab;
    if (kv_idx == nullptr) {
        const int64_t n = D * n_tokens;
        const size_t off = layer_off + static_cast<size_t>(n_past) * row;
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.self_k, n, off)));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.self_v, n, off)));
    } else {
        ggml_tensor * kd = ggml_view_3d(ctx, cache.self_k, D, cache.n_ctx, n_seq, row, slab, layer_off);
        ggml_tensor * vd = ggml_view_3d(ctx, cache.self_v, D, cache.n_ctx, n_seq, row, slab, layer_off);
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, kd, ggml_reshape_3d(ctx, k, D, 1, n_seq), kv_idx));
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, vd, ggml_reshape_3d(ctx, v, D, 1, n_seq), kv_idx));
    }
    ggml_tensor * qh = heads_for_attention(ctx, q, n_tokens, n_seq);
    ggml_tensor * kc = ggml_view_4d(ctx, cache.self_k, hd, n_kv, n_heads, n_seq, row, hd * es, slab, layer_off);
    ggml_tensor * vc = ggml_view_4d(ctx, cache.self_v, hd, n_kv, n_heads, n_seq, row, hd * es, slab, layer_off);
    return attend_padded(ctx, qh, kc, vc, mask, scale, padded_head_dim, flash);
}

ggml_tensor * cross_attend_cached(ggml_context * ctx, ggml_tensor * q, const MoonshineKvCache & cache, int layer,
                                  int n_heads, int n_tokens, int n_seq, int T_enc, ggml_tensor * mask, float scale,
                                  int padded_head_dim, bool flash) {
    const int64_t hd = q->ne[0];
    const int64_t D = hd * n_heads;
    const size_t es = ggml_type_size(cache.cross_k->type);
    const size_t nb1 = static_cast<size_t>(D) * es;
    const size_t nb3 = static_cast<size_t>(cache.n_enc) * nb1;
    const size_t off = static_cast<size_t>(layer) * static_cast<size_t>(n_seq) * nb3;
    ggml_tensor * qh = heads_for_attention(ctx, q, n_tokens, n_seq);
    ggml_tensor * k = ggml_view_4d(ctx, cache.cross_k, hd, T_enc, n_heads, n_seq, nb1, hd * es, nb3, off);
    ggml_tensor * v = ggml_view_4d(ctx, cache.cross_v, hd, T_enc, n_heads, n_seq, nb1, hd * es, nb3, off);
    return attend_padded(ctx, qh, k, v, mask, scale, padded_head_dim, flash);
}

}  // namespace vocrit::moonshine
