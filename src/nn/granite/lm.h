// The Granite language-model layer: attention scores scaled by attention_multiplier (not by
// 1/sqrt(head_dim)) and each residual branch scaled by residual_multiplier, over a
// causal_lm::KvCache.
#pragma once

#include "ggml.h"
#include "nn/causal_lm/kv_cache.h"

namespace vocrit::granite_common {

struct LmLayer {
    ggml_tensor * attn_norm = nullptr;
    ggml_tensor * ffn_norm = nullptr;
    ggml_tensor * q = nullptr;
    ggml_tensor * k = nullptr;
    ggml_tensor * v = nullptr;
    ggml_tensor * o = nullptr;
    ggml_tensor * gate = nullptr;
    ggml_tensor * up = nullptr;
    ggml_tensor * down = nullptr;
    ggml_tensor * gate_up = nullptr;  // packed [gate; up], optional
};

struct LmParams {
    int n_head = 0;
    int n_kv_head = 0;
    int head_dim = 0;
    int n_ctx_train = 0;
    float rms_eps = 1e-6f;
    float rope_base = 10000.0f;
    float attn_scale = 1.0f;
    float residual_scale = 1.0f;
};

// Where the layer's keys and values go and what it attends.
struct LmStep {
    int layer = 0;
    int n_kv = 0;                    // cache rows attended, per sequence
    ggml_tensor * positions = nullptr;  // I32: T entries shared by every sequence, or T*B
    ggml_tensor * rows = nullptr;       // I64 [T, B] cache rows; null: rows 0..T-1 (one sequence)
    ggml_tensor * mask = nullptr;       // F16 [n_kv, T] shared, or [n_kv, T, 1, B]
    bool flash = true;
    bool packed_ffn = true;             // use gate_up with swiglu when present
};

// x [D, T, B] -> [D, T, B], or null after an error line for a geometry the cache cannot hold.
ggml_tensor * lm_layer(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const LmLayer & w, const LmParams & p,
                       causal_lm::KvCache & cache, const LmStep & s);

// The same layer over a whole sequence without a cache and without any mask: every position
// attends every position (the non-autoregressive pass). x [D, L] -> [D, L]; positions I32 [L].
// The feed-forward uses the separate gate and up weights. Null after an error line.
ggml_tensor * lm_layer_bidirectional(ggml_context * ctx, ggml_tensor * x, const LmLayer & w, const LmParams & p,
                                     ggml_tensor * positions);

}  // namespace vocrit::granite_common
