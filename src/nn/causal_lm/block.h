// One pre-norm decoder layer of the decoder-only language models, as ggml graph builders:
// prompt prefill, one-token step, n-token step, batched step and prefill, and a cache-free
// bidirectional pass.
//
// The builders only add nodes to the caller's context and graph. Each returns the layer's
// output, or null (logged) when the inputs do not fit together. Shapes are ggml's, fastest
// dimension first.
#pragma once

#include <cstdint>

#include "ggml.h"
#include "nn/causal_lm/kv_cache.h"

namespace vocrit::causal_lm {

// One layer's weights (owned by the model). With hidden size D, projected widths
// Q = n_head * head_dim and KV = n_kv_head * head_dim, and feed-forward width F.
struct BlockView {
    ggml_tensor * attn_norm = nullptr;    // [D]
    ggml_tensor * ffn_norm = nullptr;     // [D]
    ggml_tensor * wq = nullptr;           // [D, Q]
    ggml_tensor * wk = nullptr;           // [D, KV]
    ggml_tensor * wv = nullptr;           // [D, KV]
    ggml_tensor * wo = nullptr;           // [Q, D]
    ggml_tensor * q_norm = nullptr;       // [head_dim], optional per-head norm of the queries
    ggml_tensor * k_norm = nullptr;       // [head_dim], optional per-head norm of the keys
    ggml_tensor * ffn_gate_up = nullptr;  // [D, 2F]: gate rows first (see pack_gate_up)
    // [D, F] each: when ffn_gate_up is null, gate and up are read by two products instead.
    ggml_tensor * ffn_gate = nullptr;
    ggml_tensor * ffn_up = nullptr;
    ggml_tensor * ffn_down = nullptr;     // [F, D]
    ggml_tensor * ffn_scale = nullptr;    // [D], optional multiplier of the normalised FFN input
    // Optional, made at load: wq, wk and wv as one [D, Q + 2 KV] matrix (one product for the
    // three), and q_norm and k_norm stacked per head [head_dim, n_head + n_kv_head] (one norm
    // and one rotation for the queries and keys). Each output element is summed as by the
    // separate weights, so the results are the same.
    ggml_tensor * wqkv = nullptr;
    ggml_tensor * qk_norm = nullptr;
};

struct BlockParams {
    int32_t n_head = 0;
    int32_t n_kv_head = 0;
    int32_t head_dim = 0;
    int32_t rope_n_ctx_orig = 0;  // the rotary embedding's training context length
    float rms_eps = 0.0f;
    float rope_freq_base = 0.0f;
    float attn_scale = 0.0f;      // factor of the attention scores; 0 takes 1/sqrt(head_dim)
    float residual_scale = 1.0f;  // factor of the attention's and the feed-forward's outputs before each residual sum
};

// The block constants of a decoder's hyper-parameter record, in the order of the fields above
// (heads, key/value heads, head width, rotary context, norm epsilon, rotary base); the two
// scales keep their defaults.
template <class HParams>
BlockParams decoder_block_params(const HParams & hp) {
    return BlockParams{hp.dec_n_heads,      hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_max_position_embeddings,
                       hp.dec_rms_norm_eps, hp.dec_rope_theta};
}

// Options of block_prefill.
struct BlockOpts {
    bool flash = false;
    bool last_only = false;  // carry only the last position past the attention
    int32_t seq = 0;         // the sequence of a batched cache to fill (0 for single caches)
    int32_t n_batch = 1;     // the cache's sequence count (1 for single caches); must match it
};

// x [D, L]; positions I32 [L]. The layer over a whole sequence without a cache or a mask: every
// position attends every position (a non-autoregressive pass), plain attention. Returns [D, L].
ggml_tensor * block_bidirectional(ggml_context * ctx, ggml_tensor * x, const BlockView & w, const BlockParams & hp,
                                  ggml_tensor * positions);

// x [D, T]; mask F16 [T, T]; positions I32 [T]. Writes positions 0..T-1 of (layer, opts.seq)
// and attends them. Returns [D, T], or [D, 1] with opts.last_only.
ggml_tensor * block_prefill(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & w,
                            const BlockParams & hp, KvCache & cache, int layer, int T,
                            ggml_tensor * mask, ggml_tensor * positions, BlockOpts opts);

// x [D, 1]; mask F16 [n_kv, 1]; positions I32 [1]; kv_indices I64 [1]. Writes the row at
// kv_indices and attends cache positions 0..n_kv-1. Returns [D, 1].
ggml_tensor * block_step(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & w,
                         const BlockParams & hp, KvCache & cache, int layer, int n_kv,
                         ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * kv_indices,
                         bool flash);

// x [D, T]; mask F16 [n_kv, T]; positions I32 [T]; kv_indices I64 [T]. Returns [D, T].
ggml_tensor * block_step_n(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & w,
                           const BlockParams & hp, KvCache & cache, int layer, int T, int n_kv,
                           ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * kv_indices,
                           bool flash);

// One token for each of n_seq sequences of a batched cache: x [D, n_seq]; mask F16
// [n_kv, 1, 1, n_seq]; positions I32 [n_seq]; kv_indices I64 [1, n_seq] (rows within each
// sequence's block). Flash attention only. Returns [D, n_seq].
ggml_tensor * block_step_batched(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x,
                                 const BlockView & w, const BlockParams & hp, KvCache & cache,
                                 int layer, int n_kv, int n_seq, ggml_tensor * mask,
                                 ggml_tensor * positions, ggml_tensor * kv_indices, bool flash);

// T tokens for each of n_seq sequences: x [D, T, n_seq]; one mask F16 [T, T] and one
// positions vector I32 [T] for all; kv_indices I64 [T, n_seq]. Each sequence attends
// positions 0..T-1 of its block. Flash attention only. Returns [D, T, n_seq].
ggml_tensor * block_prefill_batched(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x,
                                    const BlockView & w, const BlockParams & hp, KvCache & cache,
                                    int layer, int T, int n_seq, ggml_tensor * mask,
                                    ggml_tensor * positions, ggml_tensor * kv_indices, bool flash);

}  // namespace vocrit::causal_lm
