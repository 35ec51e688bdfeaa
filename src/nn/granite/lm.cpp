#include "nn/granite/lm.h"

#include "core/base/log.h"
#include "nn/matmul.h"

namespace vocrit::granite_common {
namespace {

ggml_tensor * refuse(const char * what) {
    log_msg(VOCRIT_LOG_ERROR, "granite decoder layer: %s", what);
    return nullptr;
}

ggml_tensor * rope(ggml_context * ctx, ggml_tensor * t, ggml_tensor * pos, const LmParams & p) {
    return ggml_rope_ext(ctx, t, pos, nullptr, p.head_dim, GGML_ROPE_TYPE_NEOX, p.n_ctx_train, p.rope_base, 1.0f,
                         0.0f, 1.0f, 32.0f, 1.0f);
}

// Rotary embedding of t [hd, heads, T*B] (as [hd, heads, T, B] when positions are shared).
ggml_tensor * rope_tokens(ggml_context * ctx, ggml_tensor * t, ggml_tensor * pos, const LmParams & p, int64_t heads,
                          int64_t T, int64_t B) {
    if (pos->ne[0] == T * B) {
        return ggml_reshape_4d(ctx, rope(ctx, ggml_reshape_3d(ctx, t, p.head_dim, heads, T * B), pos, p), p.head_dim,
                               heads, T, B);
    }
    return rope(ctx, ggml_reshape_4d(ctx, t, p.head_dim, heads, T, B), pos, p);
}

}  // namespace

ggml_tensor * lm_layer(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const LmLayer & w, const LmParams & p,
                       causal_lm::KvCache & cache, const LmStep & s) {
    const int64_t T = x->ne[1];
    const int64_t B = x->ne[2];
    const int64_t row = static_cast<int64_t>(p.n_kv_head) * p.head_dim;
    if (cache.k == nullptr || cache.v == nullptr || cache.n_ctx <= 0 || cache.n_batch != B) {
        return refuse("the KV cache does not hold these sequences");
    }
    if (s.n_kv < 1 || s.n_kv > cache.n_ctx || T > cache.n_ctx || s.layer < 0 ||
        static_cast<int64_t>(s.layer + 1) * B * cache.n_ctx * row > ggml_nelements(cache.k)) {
        return refuse("rows outside the KV cache");
    }
    if (s.positions == nullptr || (s.positions->ne[0] != T && s.positions->ne[0] != T * B)) {
        return refuse("positions do not match the tokens");
    }
    if (s.rows == nullptr && (B != 1 || T > s.n_kv)) {
        return refuse("a prompt without cache rows must be one sequence within the attended rows");
    }

    ggml_tensor * h = ggml_mul(ctx, ggml_rms_norm(ctx, x, p.rms_eps), w.attn_norm);
    ggml_tensor * q = rope_tokens(ctx, nn::mul_mat_f32acc(ctx, w.q, h), s.positions, p, p.n_head, T, B);
    ggml_tensor * k = rope_tokens(ctx, nn::mul_mat_f32acc(ctx, w.k, h), s.positions, p, p.n_kv_head, T, B);
    ggml_tensor * v = nn::mul_mat_f32acc(ctx, w.v, h);

    // This layer's rows of every sequence: [row, n_ctx, B].
    const size_t row_bytes = ggml_row_size(cache.k->type, row);
    const size_t slab = static_cast<size_t>(cache.n_ctx) * row_bytes;
    const size_t layer_off = static_cast<size_t>(s.layer) * static_cast<size_t>(B) * slab;
    auto layer_rows = [&](ggml_tensor * t) {
        return ggml_view_3d(ctx, t, row, cache.n_ctx, B, row_bytes, slab, layer_off);
    };
    ggml_tensor * kw;
    ggml_tensor * vw;
    ggml_tensor * k3 = ggml_reshape_3d(ctx, k, row, T, B);
    ggml_tensor * v3 = ggml_reshape_3d(ctx, v, row, T, B);
    if (s.rows != nullptr) {
        kw = ggml_set_rows(ctx, layer_rows(cache.k), k3, s.rows);
        vw = ggml_set_rows(ctx, layer_rows(cache.v), v3, s.rows);
    } else {
        kw = ggml_cpy(ctx, k3, ggml_view_3d(ctx, cache.k, row, T, 1, row_bytes, slab, layer_off));
        vw = ggml_cpy(ctx, v3, ggml_view_3d(ctx, cache.v, row, T, 1, row_bytes, slab, layer_off));
    }
    ggml_build_forward_expand(gf, kw);
    ggml_build_forward_expand(gf, vw);
    // Attended rows as [hd, n_kv, Hk, B], read through the writes so they come after them.
    const size_t es = ggml_element_size(cache.k);
    auto heads = [&](ggml_tensor * written) {
        return ggml_view_4d(ctx, written, p.head_dim, s.n_kv, p.n_kv_head, B, row_bytes,
                            static_cast<size_t>(p.head_dim) * es, slab, 0);
    };
    ggml_tensor * kr = heads(kw);
    ggml_tensor * vr = heads(vw);
    ggml_tensor * qp = ggml_permute(ctx, q, 0, 2, 1, 3);  // [hd, T, H, B]
    ggml_tensor * attn;
    if (s.flash) {
        ggml_tensor * o = ggml_flash_attn_ext(ctx, qp, kr, vr, s.mask, p.attn_scale, 0.0f, 0.0f);  // [hd, H, T, B]
        attn = ggml_reshape_3d(ctx, o, static_cast<int64_t>(p.n_head) * p.head_dim, T, B);
    } else {
        // Query head j reads key/value head j / (H / Hk): the product broadcasts that way.
        ggml_tensor * sc = ggml_mul_mat(ctx, kr, qp);  // [n_kv, T, H, B]
        sc = ggml_soft_max_ext(ctx, sc, s.mask, p.attn_scale, 0.0f);
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, vr, 1, 0, 2, 3));  // [n_kv, hd, Hk, B]
        ggml_tensor * o = ggml_mul_mat(ctx, vt, sc);                            // [hd, T, H, B]
        o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                   // [hd, H, T, B]
        attn = ggml_reshape_3d(ctx, o, static_cast<int64_t>(p.n_head) * p.head_dim, T, B);
    }
    x = ggml_add(ctx, x, ggml_scale(ctx, nn::mul_mat_f32acc(ctx, w.o, attn), p.residual_scale));

    ggml_tensor * f = ggml_mul(ctx, ggml_rms_norm(ctx, x, p.rms_eps), w.ffn_norm);
    ggml_tensor * g;
    if (s.packed_ffn && w.gate_up != nullptr) {
        g = ggml_swiglu(ctx, nn::mul_mat_f32acc(ctx, w.gate_up, f));
    } else {
        g = ggml_mul(ctx, ggml_silu(ctx, nn::mul_mat_f32acc(ctx, w.gate, f)), nn::mul_mat_f32acc(ctx, w.up, f));
    }
    return ggml_add(ctx, x, ggml_scale(ctx, nn::mul_mat_f32acc(ctx, w.down, g), p.residual_scale));
}

ggml_tensor * lm_layer_bidirectional(ggml_context * ctx, ggml_tensor * x, const LmLayer & w, const LmParams & p,
                                     ggml_tensor * positions) {
    const int64_t L = x->ne[1];
    if (p.n_head < 1 || p.n_kv_head < 1 || p.head_dim < 1 || p.n_head % p.n_kv_head != 0) {
        return refuse("heads do not divide");
    }
    if (positions == nullptr || positions->ne[0] != L || w.gate == nullptr || w.up == nullptr) {
        return refuse("positions or feed-forward weights do not match the sequence");
    }
    ggml_tensor * h = ggml_mul(ctx, ggml_rms_norm(ctx, x, p.rms_eps), w.attn_norm);
    ggml_tensor * q = rope(ctx, ggml_reshape_3d(ctx, nn::mul_mat_f32acc(ctx, w.q, h), p.head_dim, p.n_head, L),
                           positions, p);  // [hd, H, L]
    ggml_tensor * k = rope(ctx, ggml_reshape_3d(ctx, nn::mul_mat_f32acc(ctx, w.k, h), p.head_dim, p.n_kv_head, L),
                           positions, p);  // [hd, Hk, L]
    ggml_tensor * v = ggml_reshape_3d(ctx, nn::mul_mat_f32acc(ctx, w.v, h), p.head_dim, p.n_kv_head, L);
    ggml_tensor * qp = ggml_permute(ctx, q, 0, 2, 1, 3);               // [hd, L, H]
    ggml_tensor * kp = ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3));  // [hd, L, Hk]
    // Query head j reads key/value head j / (H / Hk): the product broadcasts that way.
    ggml_tensor * sc = ggml_mul_mat(ctx, kp, qp);  // [L (keys), L (queries), H]
    sc = ggml_soft_max_ext(ctx, sc, nullptr, p.attn_scale, 0.0f);
    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [L, hd, Hk]
    ggml_tensor * o = ggml_mul_mat(ctx, vt, sc);                           // [hd, L, H]
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                  // [hd, H, L]
    ggml_tensor * attn = ggml_reshape_2d(ctx, o, static_cast<int64_t>(p.n_head) * p.head_dim, L);
    x = ggml_add(ctx, x, ggml_scale(ctx, nn::mul_mat_f32acc(ctx, w.o, attn), p.residual_scale));

    ggml_tensor * f = ggml_mul(ctx, ggml_rms_norm(ctx, x, p.rms_eps), w.ffn_norm);
    ggml_tensor * g =
        ggml_mul(ctx, ggml_silu(ctx, nn::mul_mat_f32acc(ctx, w.gate, f)), nn::mul_mat_f32acc(ctx, w.up, f));
    return ggml_add(ctx, x, ggml_scale(ctx, nn::mul_mat_f32acc(ctx, w.down, g), p.residual_scale));
}

}  // namespace vocrit::granite_common
