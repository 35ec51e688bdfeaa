#include "nn/causal_lm/block.h"

#include <cmath>
#include <cstdint>

#include "core/backend/step_attention.h"
#include "core/base/log.h"
#include "nn/fused_rows.h"
#include "nn/matmul.h"

namespace vocrit::causal_lm {
namespace {

using nn::mul_mat_f32acc;

ggml_tensor * refuse(const char * who, const char * what) {
    log_msg(VOCRIT_LOG_ERROR, "causal_lm %s: %s", who, what);
    return nullptr;
}

bool fail(const char * who, const char * what) {
    refuse(who, what);
    return false;
}

bool is_plain(const ggml_tensor * t) { return t->ne[2] == 1 && t->ne[3] == 1; }

// Norm weights are multiplied element-wise into F32 activations, which ggml does only with F32.
bool is_f32_vector(const ggml_tensor * t, int64_t n) {
    return t != nullptr && t->type == GGML_TYPE_F32 && t->ne[0] == n && ggml_nelements(t) == n;
}

bool is_matrix(const ggml_tensor * t, int64_t cols, int64_t rows) {
    return t != nullptr && t->ne[0] == cols && t->ne[1] == rows && is_plain(t);
}

bool is_input(const ggml_tensor * t, ggml_type type, int64_t n) {
    return t != nullptr && t->type == type && ggml_is_contiguous(t) && ggml_nelements(t) == n;
}

// An F16 attention mask of n_kv columns and at least n_tok rows, as the softmax reads it.
bool is_mask(const ggml_tensor * m, int64_t n_kv, int64_t n_tok) {
    return m != nullptr && m->type == GGML_TYPE_F16 && ggml_is_contiguous(m) && m->ne[0] == n_kv &&
           m->ne[1] >= n_tok && is_plain(m);
}

// The cache as one layer call sees it.
struct Layout {
    int64_t row = 0;  // values of one position: n_kv_head * head_dim
    size_t row_bytes = 0;
    int64_t n_ctx = 0;
    int64_t n_blocks = 0;  // (layer, sequence) blocks the tensors hold
};

// Checks what the layer computation relies on apart from a cache: the parameters and the
// weights' shapes for an input of hidden size D. A mismatch here would otherwise trip an
// assertion inside ggml.
bool check_weights(const char * who, const ggml_tensor * x, const BlockView & w, const BlockParams & hp) {
    if (hp.n_head <= 0 || hp.n_kv_head <= 0 || hp.head_dim <= 0 || hp.n_head % hp.n_kv_head != 0 ||
        hp.head_dim % 2 != 0 || !(hp.rope_freq_base > 0.0f) || !(hp.rms_eps >= 0.0f) ||
        !(hp.attn_scale >= 0.0f) || !std::isfinite(hp.attn_scale) || !std::isfinite(hp.residual_scale)) {
        return fail(who, "bad head geometry, rotary parameters or scales");
    }
    if (x == nullptr || x->type != GGML_TYPE_F32) {
        return fail(who, "input must be an F32 tensor");
    }
    const int64_t D = x->ne[0];
    const int64_t Q = (int64_t) hp.n_head * hp.head_dim;
    const int64_t KV = (int64_t) hp.n_kv_head * hp.head_dim;
    if (!is_f32_vector(w.attn_norm, D) || !is_f32_vector(w.ffn_norm, D) ||
        (w.q_norm != nullptr && !is_f32_vector(w.q_norm, hp.head_dim)) ||
        (w.k_norm != nullptr && !is_f32_vector(w.k_norm, hp.head_dim)) ||
        (w.ffn_scale != nullptr && !is_f32_vector(w.ffn_scale, D))) {
        return fail(who, "norm weights missing, not F32 or of the wrong size");
    }
    if (!is_matrix(w.wq, D, Q) || !is_matrix(w.wk, D, KV) || !is_matrix(w.wv, D, KV) ||
        !is_matrix(w.wo, Q, D)) {
        return fail(who, "attention projections missing or of the wrong shape");
    }
    if ((w.wqkv != nullptr && (!is_matrix(w.wqkv, D, Q + 2 * KV) || !ggml_is_contiguous(w.wqkv))) ||
        (w.qk_norm != nullptr &&
         (w.q_norm == nullptr || w.k_norm == nullptr || w.qk_norm->type != GGML_TYPE_F32 ||
          !is_matrix(w.qk_norm, hp.head_dim, (int64_t) hp.n_head + hp.n_kv_head) || !ggml_is_contiguous(w.qk_norm)))) {
        return fail(who, "fused attention weights of the wrong shape");
    }
    // Gate and up as one [D, 2F] matrix, or as two [D, F] ones.
    const bool packed = w.ffn_gate_up != nullptr;
    const int64_t F = packed ? w.ffn_gate_up->ne[1] / 2 : w.ffn_gate != nullptr ? w.ffn_gate->ne[1] : 0;
    const bool halves = packed ? is_matrix(w.ffn_gate_up, D, 2 * F)
                               : is_matrix(w.ffn_gate, D, F) && is_matrix(w.ffn_up, D, F);
    if (F < 1 || !halves || !is_matrix(w.ffn_down, F, D)) {
        return fail(who, "feed-forward weights missing or of the wrong shape");
    }
    return true;
}

// check_weights, then the cache geometry (a mismatch would read another layer's rows).
bool check_layer(const char * who, const ggml_tensor * x, const BlockView & w,
                 const BlockParams & hp, const KvCache & cache, Layout & lay) {
    if (!check_weights(who, x, w, hp)) return false;
    const int64_t KV = (int64_t) hp.n_kv_head * hp.head_dim;
    if (cache.k == nullptr || cache.v == nullptr || cache.k->type != cache.v->type ||
        ggml_nelements(cache.k) != ggml_nelements(cache.v) || cache.n_ctx <= 0 || cache.n_batch < 1) {
        return fail(who, "the KV cache is not initialised");
    }
    const int64_t block = (int64_t) cache.n_ctx * KV;
    if (ggml_nelements(cache.k) % block != 0) {
        return fail(who, "the KV cache was made for another head geometry");
    }
    lay.row = KV;
    lay.row_bytes = ggml_row_size(cache.k->type, KV);
    lay.n_ctx = cache.n_ctx;
    lay.n_blocks = ggml_nelements(cache.k) / block;
    return true;
}

// Attention inputs after the projections, the optional head norms and the rotary embedding:
// q [head_dim, n_head, n_tok, n_seq], k and v [head_dim, n_kv_head, n_tok, n_seq]. The
// positions give one rotary position per token (shared by the sequences).
struct Qkv {
    ggml_tensor * q = nullptr;
    ggml_tensor * k = nullptr;
    ggml_tensor * v = nullptr;
};

ggml_tensor * head_norm(ggml_context * ctx, ggml_tensor * t, ggml_tensor * weight, float eps) {
    return weight == nullptr ? t : ggml_mul(ctx, ggml_rms_norm(ctx, t, eps), weight);
}

ggml_tensor * rope(ggml_context * ctx, ggml_tensor * t, ggml_tensor * positions, const BlockParams & hp) {
    return ggml_rope_ext(ctx, t, positions, nullptr, hp.head_dim, GGML_ROPE_TYPE_NEOX, hp.rope_n_ctx_orig,
                         hp.rope_freq_base, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// Heads [h0, h0 + n) of each token of t, whose tokens lie `tok` bytes apart: [head_dim, n, n_tok, n_seq].
ggml_tensor * heads(ggml_context * ctx, ggml_tensor * t, int64_t h0, int64_t n, int64_t n_tok, int64_t n_seq,
                    size_t tok, const BlockParams & hp) {
    return nn::head_range(ctx, t, hp.head_dim, h0, n, n_tok, n_seq, tok);
}

// One product for q, k and v; the queries and keys share one head norm and one rotation when
// their norms are stacked (or when neither has one).
Qkv project_fused(ggml_context * ctx, ggml_tensor * h, const BlockView & w, const BlockParams & hp, int64_t n_tok,
                  int64_t n_seq, ggml_tensor * positions) {
    ggml_tensor * qkv = mul_mat_f32acc(ctx, w.wqkv, h);  // [Q + 2 KV, n_tok * n_seq]
    const size_t tok = qkv->nb[1];
    const int64_t nq = hp.n_head;
    const int64_t nk = hp.n_kv_head;
    Qkv r;
    r.v = heads(ctx, qkv, nq + nk, nk, n_tok, n_seq, tok, hp);
    if (w.qk_norm != nullptr || (w.q_norm == nullptr && w.k_norm == nullptr)) {
        ggml_tensor * qk = heads(ctx, qkv, 0, nq + nk, n_tok, n_seq, tok, hp);
        qk = rope(ctx, head_norm(ctx, qk, w.qk_norm, hp.rms_eps), positions, hp);  // contiguous
        r.q = heads(ctx, qk, 0, nq, n_tok, n_seq, qk->nb[2], hp);
        r.k = heads(ctx, qk, nq, nk, n_tok, n_seq, qk->nb[2], hp);
        return r;
    }
    r.q = rope(ctx, head_norm(ctx, heads(ctx, qkv, 0, nq, n_tok, n_seq, tok, hp), w.q_norm, hp.rms_eps), positions, hp);
    r.k = rope(ctx, head_norm(ctx, heads(ctx, qkv, nq, nk, n_tok, n_seq, tok, hp), w.k_norm, hp.rms_eps), positions, hp);
    return r;
}

Qkv project(ggml_context * ctx, ggml_tensor * x, const BlockView & w, const BlockParams & hp,
            int64_t n_tok, int64_t n_seq, ggml_tensor * positions) {
    ggml_tensor * h = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_eps), w.attn_norm);
    if (w.wqkv != nullptr) {
        return project_fused(ctx, h, w, hp, n_tok, n_seq, positions);
    }
    Qkv r;
    r.q = ggml_reshape_4d(ctx, mul_mat_f32acc(ctx, w.wq, h), hp.head_dim, hp.n_head, n_tok, n_seq);
    r.k = ggml_reshape_4d(ctx, mul_mat_f32acc(ctx, w.wk, h), hp.head_dim, hp.n_kv_head, n_tok, n_seq);
    r.v = ggml_reshape_4d(ctx, mul_mat_f32acc(ctx, w.wv, h), hp.head_dim, hp.n_kv_head, n_tok, n_seq);
    r.q = rope(ctx, head_norm(ctx, r.q, w.q_norm, hp.rms_eps), positions, hp);
    r.k = rope(ctx, head_norm(ctx, r.k, w.k_norm, hp.rms_eps), positions, hp);
    return r;
}

// t [head_dim, n_kv_head, n_tok, n_seq] (heads contiguous) as cache rows [row, n_tok, n_seq].
ggml_tensor * token_rows(ggml_context * ctx, ggml_tensor * t, const Layout & lay) {
    return ggml_view_3d(ctx, t, lay.row, t->ne[2], t->ne[3], t->nb[2], t->nb[3], 0);
}

// t [head_dim, heads, n, 1] as [head_dim, heads, 1, n]: tokens that stand for sequences.
ggml_tensor * tokens_as_sequences(ggml_context * ctx, ggml_tensor * t) {
    return ggml_view_4d(ctx, t, t->ne[0], t->ne[1], 1, t->ne[2], t->nb[1], t->nb[2], t->nb[2], 0);
}

// Rows [0, n_rows) of n_blocks consecutive blocks from `first_block` on, as [row, n_rows, n_blocks].
ggml_tensor * block_rows(ggml_context * ctx, ggml_tensor * t, const Layout & lay, int64_t first_block,
                         int64_t n_rows, int64_t n_blocks) {
    return ggml_view_3d(ctx, t, lay.row, n_rows, n_blocks, lay.row_bytes, (size_t) lay.n_ctx * lay.row_bytes,
                        (size_t) first_block * (size_t) lay.n_ctx * lay.row_bytes);
}

// The attention's view of positions [0, n_kv) of the written blocks: [head_dim, n_kv,
// n_kv_head, n_blocks]. Taken from the write's result so that the read depends on the write.
ggml_tensor * heads_view(ggml_context * ctx, ggml_tensor * written, const BlockParams & hp,
                         const Layout & lay, int64_t n_kv, int64_t n_blocks) {
    const size_t es = ggml_element_size(written);
    return ggml_view_4d(ctx, written, hp.head_dim, n_kv, hp.n_kv_head, n_blocks, lay.row_bytes,
                        (size_t) hp.head_dim * es, (size_t) lay.n_ctx * lay.row_bytes, 0);
}

// q [head_dim, n_head, n_tok, n_seq] over k, v [head_dim, n_kv, n_kv_head, n_seq] with the
// mask added before the softmax; returns [n_head * head_dim, n_tok, n_seq]. `cpu`: the graph
// computes on the CPU (the cache's backend does).
ggml_tensor * attend(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                     ggml_tensor * mask, const BlockParams & hp, bool flash, bool cpu) {
    const int64_t n_tok = q->ne[2];
    const int64_t n_seq = q->ne[3];
    const int64_t n_kv = k->ne[1];
    const float scale = hp.attn_scale > 0.0f ? hp.attn_scale : 1.0f / std::sqrt((float) hp.head_dim);
    ggml_tensor * qp = ggml_permute(ctx, q, 0, 2, 1, 3);  // [head_dim, n_tok, n_head, n_seq]
    if (flash) {
        ggml_tensor * o = fused_attention(ctx, qp, k, v, mask, scale, cpu);
        return ggml_reshape_3d(ctx, o, (int64_t) hp.n_head * hp.head_dim, n_tok, n_seq);
    }
    // Query head h reads key/value head h / group: repeat each KV head over a group dimension
    // next to it, then fold the two into n_head heads.
    const int64_t group = hp.n_head / hp.n_kv_head;
    auto expand = [&](ggml_tensor * t) {
        ggml_tensor * t4 = ggml_view_4d(ctx, t, hp.head_dim, n_kv, 1, hp.n_kv_head, t->nb[1], t->nb[3], t->nb[2], 0);
        ggml_tensor * r = ggml_repeat_4d(ctx, t4, hp.head_dim, n_kv, group, hp.n_kv_head);
        return ggml_reshape_3d(ctx, r, hp.head_dim, n_kv, hp.n_head);
    };
    ggml_tensor * kr = expand(k);
    ggml_tensor * vr = expand(v);
    ggml_tensor * scores = ggml_mul_mat(ctx, kr, qp);  // [n_kv, n_tok, n_head]
    scores = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, vr, 1, 0, 2, 3));  // [n_kv, head_dim, n_head]
    ggml_tensor * o = ggml_mul_mat(ctx, vt, scores);                        // [head_dim, n_tok, n_head]
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                   // [head_dim, n_head, n_tok]
    return ggml_reshape_3d(ctx, o, (int64_t) hp.n_head * hp.head_dim, n_tok, 1);
}

// A branch's output as it joins the residual stream.
ggml_tensor * branch(ggml_context * ctx, ggml_tensor * t, const BlockParams & hp) {
    return hp.residual_scale == 1.0f ? t : ggml_scale(ctx, t, hp.residual_scale);
}

// x + branch(w·a): without a residual scale the addition goes into the product's node.
ggml_tensor * residual_product(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * a,
                               const BlockParams & hp) {
    if (hp.residual_scale != 1.0f) return ggml_add(ctx, x, branch(ctx, mul_mat_f32acc(ctx, w, a), hp));
    nn::linear_parts p;
    p.adds[0] = {x, false};
    p.f32acc = true;
    return nn::linear(ctx, w, a, p);
}

// Output projection, residual, feed-forward and its residual. With last_only, only the last
// token's column goes on past the attention residual.
ggml_tensor * finish(ggml_context * ctx, ggml_tensor * x, ggml_tensor * attn, const BlockView & w,
                     const BlockParams & hp, bool last_only) {
    x = residual_product(ctx, x, w.wo, attn, hp);
    if (last_only && x->ne[1] > 1) {
        x = ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], (size_t) (x->ne[1] - 1) * x->nb[1]);
    }
    ggml_tensor * f = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_eps), w.ffn_norm);
    if (w.ffn_scale != nullptr) {
        f = ggml_mul(ctx, f, w.ffn_scale);
    }
    ggml_tensor * s = w.ffn_gate_up != nullptr ? ggml_swiglu(ctx, mul_mat_f32acc(ctx, w.ffn_gate_up, f))
                                               : ggml_mul(ctx, ggml_silu(ctx, mul_mat_f32acc(ctx, w.ffn_gate, f)),
                                                          mul_mat_f32acc(ctx, w.ffn_up, f));
    return residual_product(ctx, x, w.ffn_down, s, hp);
}

// Writes the rows of k and v ([head_dim, n_kv_head, n_tok, n_seq]) at kv_indices ([n_tok,
// n_seq] rows within each block) into n_seq blocks starting at first_block, and returns the
// attention's views of positions [0, n_kv) of those blocks.
void write_rows(ggml_context * ctx, ggml_cgraph * gf, const Qkv & qkv, KvCache & cache, const Layout & lay,
                int64_t first_block, ggml_tensor * kv_indices, int64_t n_kv, const BlockParams & hp,
                ggml_tensor ** k_out, ggml_tensor ** v_out) {
    const int64_t n_tok = qkv.k->ne[2];
    const int64_t n_seq = qkv.k->ne[3];
    ggml_tensor * idx = ggml_reshape_2d(ctx, kv_indices, n_tok, n_seq);
    ggml_tensor * kw = ggml_set_rows(ctx, block_rows(ctx, cache.k, lay, first_block, lay.n_ctx, n_seq),
                                     token_rows(ctx, qkv.k, lay), idx);
    ggml_tensor * vw = ggml_set_rows(ctx, block_rows(ctx, cache.v, lay, first_block, lay.n_ctx, n_seq),
                                     token_rows(ctx, qkv.v, lay), idx);
    ggml_build_forward_expand(gf, kw);
    ggml_build_forward_expand(gf, vw);
    *k_out = heads_view(ctx, kw, hp, lay, n_kv, n_seq);
    *v_out = heads_view(ctx, vw, hp, lay, n_kv, n_seq);
}

// One-sequence step over n_tok tokens (block_step and block_step_n).
ggml_tensor * step_impl(const char * who, ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x,
                        const BlockView & w, const BlockParams & hp, KvCache & cache, int layer, int T,
                        int n_kv, ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * kv_indices,
                        bool flash) {
    Layout lay;
    if (ctx == nullptr || gf == nullptr || !check_layer(who, x, w, hp, cache, lay)) {
        return nullptr;
    }
    // Sequence 0 of the layer, so a batched cache is read as its first sequence.
    const int64_t blk = (int64_t) cache.n_batch * layer;
    if (layer < 0 || blk >= lay.n_blocks) {
        return refuse(who, "layer outside the KV cache");
    }
    if (T < 1 || x->ne[1] != T || !is_plain(x)) {
        return refuse(who, "input is not one column per token");
    }
    if (n_kv < 1 || n_kv > lay.n_ctx) {
        return refuse(who, "attended positions outside the KV cache");
    }
    if (!is_input(positions, GGML_TYPE_I32, T) || !is_input(kv_indices, GGML_TYPE_I64, T)) {
        return refuse(who, "positions must be I32 and cache rows I64, one per token");
    }
    if (!is_mask(mask, n_kv, T)) {
        return refuse(who, "mask must be F16 [n_kv, tokens]");
    }
    const Qkv qkv = project(ctx, x, w, hp, T, 1, positions);
    ggml_tensor * k = nullptr;
    ggml_tensor * v = nullptr;
    write_rows(ctx, gf, qkv, cache, lay, blk, kv_indices, n_kv, hp, &k, &v);
    ggml_tensor * attn = attend(ctx, qkv.q, k, v, mask, hp, flash, cache.cpu);  // [Q, T, 1]
    return finish(ctx, x, attn, w, hp, false);
}

// The batched builders' shared checks: flash attention only (refused with `no_flash`), the
// layer, and n_seq sequences of the layer's blocks. Returns the layer's first block, or -1.
int64_t batched_blocks(const char * who, const char * no_flash, ggml_context * ctx, ggml_cgraph * gf,
                       const ggml_tensor * x, const BlockView & w, const BlockParams & hp, const KvCache & cache,
                       int layer, int n_seq, bool flash, Layout & lay) {
    if (!flash) {
        refuse(who, no_flash);
        return -1;
    }
    if (ctx == nullptr || gf == nullptr || !check_layer(who, x, w, hp, cache, lay)) {
        return -1;
    }
    const int64_t blk = (int64_t) cache.n_batch * layer;
    if (layer < 0 || n_seq < 1 || n_seq > cache.n_batch || blk + n_seq > lay.n_blocks) {
        refuse(who, "sequences or layer outside the KV cache");
        return -1;
    }
    return blk;
}

}  // namespace

ggml_tensor * block_bidirectional(ggml_context * ctx, ggml_tensor * x, const BlockView & w, const BlockParams & hp,
                                  ggml_tensor * positions) {
    const char * who = "block_bidirectional";
    if (ctx == nullptr || !check_weights(who, x, w, hp)) {
        return nullptr;
    }
    const int64_t L = x->ne[1];
    if (L < 1 || !is_plain(x)) {
        return refuse(who, "input is not one column per position");
    }
    if (!is_input(positions, GGML_TYPE_I32, L)) {
        return refuse(who, "positions must be I32, one per position");
    }
    const Qkv qkv = project(ctx, x, w, hp, L, 1, positions);
    // Keys and values as the attention reads them from a cache: [head_dim, L, n_kv_head, 1].
    ggml_tensor * k = ggml_permute(ctx, qkv.k, 0, 2, 1, 3);
    ggml_tensor * v = ggml_permute(ctx, qkv.v, 0, 2, 1, 3);
    ggml_tensor * attn = attend(ctx, qkv.q, k, v, nullptr, hp, false, false);  // [Q, L, 1]
    return finish(ctx, x, attn, w, hp, false);
}

ggml_tensor * block_prefill(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & w,
                            const BlockParams & hp, KvCache & cache, int layer, int T,
                            ggml_tensor * mask, ggml_tensor * positions, BlockOpts opts) {
    const char * who = "block_prefill";
    Layout lay;
    if (ctx == nullptr || gf == nullptr || !check_layer(who, x, w, hp, cache, lay)) {
        return nullptr;
    }
    // Another sequence count would place the rows in other layers' or sequences' blocks.
    if (opts.n_batch != cache.n_batch) {
        return refuse(who, "options name another sequence count than the KV cache holds");
    }
    if (opts.seq < 0 || opts.seq >= opts.n_batch || layer < 0) {
        return refuse(who, "sequence or layer outside the KV cache");
    }
    const int64_t blk = (int64_t) opts.seq + (int64_t) opts.n_batch * layer;
    if (blk >= lay.n_blocks) {
        return refuse(who, "sequence or layer outside the KV cache");
    }
    if (T < 1 || T > lay.n_ctx || x->ne[1] != T || !is_plain(x)) {
        return refuse(who, "prompt length does not fit the KV cache or the input");
    }
    if (!is_input(positions, GGML_TYPE_I32, T)) {
        return refuse(who, "positions must be I32, one per token");
    }
    if (!is_mask(mask, T, T)) {
        return refuse(who, "mask must be F16 [T, T]");
    }
    const Qkv qkv = project(ctx, x, w, hp, T, 1, positions);
    // The prompt starts the sequence: its rows go to positions 0..T-1.
    ggml_tensor * kw = ggml_cpy(ctx, qkv.k, block_rows(ctx, cache.k, lay, blk, T, 1));
    ggml_tensor * vw = ggml_cpy(ctx, qkv.v, block_rows(ctx, cache.v, lay, blk, T, 1));
    ggml_build_forward_expand(gf, kw);
    ggml_build_forward_expand(gf, vw);
    ggml_tensor * k = heads_view(ctx, kw, hp, lay, T, 1);
    ggml_tensor * v = heads_view(ctx, vw, hp, lay, T, 1);
    ggml_tensor * attn = attend(ctx, qkv.q, k, v, mask, hp, opts.flash, cache.cpu);  // [Q, T, 1]
    return finish(ctx, x, attn, w, hp, opts.last_only);
}

ggml_tensor * block_step(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & w,
                         const BlockParams & hp, KvCache & cache, int layer, int n_kv,
                         ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * kv_indices,
                         bool flash) {
    return step_impl("block_step", ctx, gf, x, w, hp, cache, layer, 1, n_kv, mask, positions, kv_indices, flash);
}

ggml_tensor * block_step_n(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & w,
                           const BlockParams & hp, KvCache & cache, int layer, int T, int n_kv,
                           ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * kv_indices,
                           bool flash) {
    return step_impl("block_step_n", ctx, gf, x, w, hp, cache, layer, T, n_kv, mask, positions, kv_indices, flash);
}

ggml_tensor * block_step_batched(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x,
                                 const BlockView & w, const BlockParams & hp, KvCache & cache,
                                 int layer, int n_kv, int n_seq, ggml_tensor * mask,
                                 ggml_tensor * positions, ggml_tensor * kv_indices, bool flash) {
    const char * who = "block_step_batched";
    Layout lay;
    const int64_t blk = batched_blocks(who, "non-flash path unsupported", ctx, gf, x, w, hp, cache, layer, n_seq,
                                       flash, lay);
    if (blk < 0) {
        return nullptr;
    }
    if (x->ne[1] != n_seq || !is_plain(x)) {
        return refuse(who, "input is not one column per sequence");
    }
    if (n_kv < 1 || n_kv > lay.n_ctx) {
        return refuse(who, "attended positions outside the KV cache");
    }
    if (!is_input(positions, GGML_TYPE_I32, n_seq) || !is_input(kv_indices, GGML_TYPE_I64, n_seq)) {
        return refuse(who, "positions must be I32 and cache rows I64, one per sequence");
    }
    if (!is_input(mask, GGML_TYPE_F16, (int64_t) n_kv * n_seq) || mask->ne[0] != n_kv) {
        return refuse(who, "mask must be F16 [n_kv, 1, 1, n_seq]");
    }
    // One token per sequence: the sequences stand in the token dimension for the rotary
    // embedding (one position each) and move to their own dimension for the cache.
    Qkv qkv = project(ctx, x, w, hp, n_seq, 1, positions);
    qkv.q = tokens_as_sequences(ctx, qkv.q);
    qkv.k = tokens_as_sequences(ctx, qkv.k);
    qkv.v = tokens_as_sequences(ctx, qkv.v);
    ggml_tensor * k = nullptr;
    ggml_tensor * v = nullptr;
    write_rows(ctx, gf, qkv, cache, lay, blk, kv_indices, n_kv, hp, &k, &v);
    ggml_tensor * m = ggml_reshape_4d(ctx, mask, n_kv, 1, 1, n_seq);
    ggml_tensor * attn = attend(ctx, qkv.q, k, v, m, hp, true, cache.cpu);  // [Q, 1, n_seq]
    attn = ggml_reshape_2d(ctx, attn, attn->ne[0], n_seq);
    return finish(ctx, x, attn, w, hp, false);
}

ggml_tensor * block_prefill_batched(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x,
                                    const BlockView & w, const BlockParams & hp, KvCache & cache,
                                    int layer, int T, int n_seq, ggml_tensor * mask,
                                    ggml_tensor * positions, ggml_tensor * kv_indices, bool flash) {
    const char * who = "block_prefill_batched";
    Layout lay;
    const int64_t blk = batched_blocks(who, "non-flash unsupported", ctx, gf, x, w, hp, cache, layer, n_seq, flash,
                                       lay);
    if (blk < 0) {
        return nullptr;
    }
    if (T < 1 || T > lay.n_ctx || x->ne[1] != T || x->ne[2] != n_seq || x->ne[3] != 1) {
        return refuse(who, "input is not [hidden, T, n_seq] or T does not fit the KV cache");
    }
    if (!is_input(positions, GGML_TYPE_I32, T) || !is_input(kv_indices, GGML_TYPE_I64, (int64_t) T * n_seq)) {
        return refuse(who, "positions must be I32 [T] and cache rows I64 [T, n_seq]");
    }
    if (!is_mask(mask, T, T)) {
        return refuse(who, "mask must be F16 [T, T]");
    }
    const Qkv qkv = project(ctx, x, w, hp, T, n_seq, positions);
    ggml_tensor * k = nullptr;
    ggml_tensor * v = nullptr;
    write_rows(ctx, gf, qkv, cache, lay, blk, kv_indices, T, hp, &k, &v);
    ggml_tensor * attn = attend(ctx, qkv.q, k, v, mask, hp, true, cache.cpu);
    return finish(ctx, x, attn, w, hp, false);
}

}  // namespace vocrit::causal_lm
