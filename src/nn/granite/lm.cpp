#include "nn/granite/lm.h"

#include "core/base/log.h"
#include "nn/matmul.h"

namespace vocrit::granite_common {
namespace {

ggml_tensor * refuse(const char * what) {
    log_msg(VOCRIT_LOG_ERROR, "granite decoder layer: %s", what);
    return nullptr;
}

ggml_tensor * rope(ggml_context * ctx, ggml_tensor * t, ggml_tensor * pos, const causal_lm::BlockParams & p) {
    return ggml_rope_ext(ctx, t, pos, nullptr, p.head_dim, GGML_ROPE_TYPE_NEOX, p.rope_n_ctx_orig, p.rope_freq_base,
                         1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

}  // namespace

std::vector<nn::RowFusion> lm_fusions(std::vector<LmLayer> & layers) {
    std::vector<nn::RowFusion> fusions;
    fusions.reserve(2 * layers.size());
    for (LmLayer & l : layers) {
        fusions.push_back({{l.q, l.k, l.v}, &l.qkv, "qkv"});
        fusions.push_back({{l.gate, l.up}, &l.gate_up, "gate_up"});
    }
    return fusions;
}

vocrit_status pack_unfused_gate_up(ggml_backend_t backend, int hidden, int intermediate, std::vector<LmLayer> & layers,
                                   causal_lm::PackedGateUpHandles & out, const char * tag) {
    std::vector<causal_lm::GateUpEntry> entries;
    for (LmLayer & l : layers) {
        // A part pointed elsewhere after the fusion is read from where it now is.
        if (!nn::still_fused(l.qkv, {l.q, l.k, l.v})) l.qkv = nullptr;
        if (!nn::still_fused(l.gate_up, {l.gate, l.up})) l.gate_up = nullptr;
        if (l.gate_up == nullptr) entries.push_back({l.gate, l.up, &l.gate_up});
    }
    if (entries.empty()) return VOCRIT_OK;
    return causal_lm::pack_gate_up(backend, hidden, intermediate, entries, out, tag);
}

causal_lm::BlockView block_view(const LmLayer & w, bool packed_ffn) {
    causal_lm::BlockView v;
    v.attn_norm = w.attn_norm;
    v.ffn_norm = w.ffn_norm;
    v.wq = w.q;
    v.wk = w.k;
    v.wv = w.v;
    v.wo = w.o;
    v.wqkv = w.qkv;
    v.ffn_gate_up = packed_ffn ? w.gate_up : nullptr;
    v.ffn_gate = w.gate;
    v.ffn_up = w.up;
    v.ffn_down = w.down;
    return v;
}

ggml_tensor * lm_layer_bidirectional(ggml_context * ctx, ggml_tensor * x, const LmLayer & w,
                                     const causal_lm::BlockParams & p, ggml_tensor * positions) {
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
