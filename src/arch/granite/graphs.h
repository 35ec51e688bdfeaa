// The granite graph builders: encoder, windowed Q-Former projector, decoder prompt pass and
// one-token step, and the batched forms of the last two. Each builds into a context the
// caller made without data and returns its input and output handles; a null graph means the
// graph cannot be built (status 4 for the caller), after an error line.
#pragma once

#include "arch/granite/hparams.h"
#include "arch/granite/weights.h"
#include "ggml.h"
#include "nn/causal_lm/kv_cache.h"
#include "nn/causal_lm/step_loop.h"

namespace vocrit::granite {

// Nodes the session's scheduler can take; a graph that needs more is refused.
constexpr int k_sched_graph_nodes = 32768;

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;      // F32 [I, T]
    ggml_tensor * pos_rows = nullptr;    // I32 [2S - 1]
    ggml_tensor * block_mask = nullptr;  // F32 [S, S, nb]
    ggml_tensor * zero_pad = nullptr;    // F32 [E, nb*S - T], null when T fills the blocks
    ggml_tensor * out = nullptr;         // [E * (1 + |cat|), T]
    ggml_cgraph * graph = nullptr;
    ggml_tensor * input_linear_out = nullptr;
    ggml_tensor * block0 = nullptr;
    ggml_tensor * mid = nullptr;
    ggml_tensor * last = nullptr;
    int n_blocks = 0;
    int valid_last = 0;
};
EncoderGraph build_encoder_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHParams & hp, int T,
                                 bool flash);

struct ProjectorGraph {
    ggml_tensor * enc_in = nullptr;   // F32 [W, T]
    ggml_tensor * enc_pad = nullptr;  // F32 [W, padding], null when T fills the windows
    ggml_tensor * qformer_out = nullptr;
    ggml_tensor * out = nullptr;      // [D, n_audio]
    ggml_tensor * dump_out = nullptr;
    ggml_cgraph * graph = nullptr;
    int n_windows = 0;
    int n_audio = 0;
    int n_pad = 0;
};
ProjectorGraph build_projector_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHParams & hp, int T);

// Multi-head attention of the Q-Former, without a mask: q [H*hd, Nq, B], k and v [H*hd, Nk, B].
ggml_tensor * qformer_attn(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, int n_heads,
                           int head_dim);

struct PrefillGraph {
    ggml_tensor * input_ids = nullptr;       // I32 [T]
    ggml_tensor * audio_features = nullptr;  // F32 [D, n_audio]
    ggml_tensor * positions = nullptr;       // I32 [T]
    ggml_tensor * mask = nullptr;            // F16 [T, T]
    ggml_tensor * logits = nullptr;          // [V], the last position
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * injected = nullptr;
    ggml_tensor * block0 = nullptr;
    ggml_tensor * mid = nullptr;
    ggml_tensor * last = nullptr;
    ggml_tensor * before_head = nullptr;
    ggml_tensor * logits_raw = nullptr;
    ggml_cgraph * graph = nullptr;
    int T = 0, n_audio = 0, n_prefix = 0, n_suffix = 0;
};
PrefillGraph build_prefill_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHParams & hp,
                                 causal_lm::KvCache & cache, int T, int n_audio, int n_prefix, int n_suffix,
                                 bool flash);

struct StepGraph {
    ggml_tensor * input_id = nullptr;  // I32 [1]
    ggml_tensor * position = nullptr;  // I32 [1]
    ggml_tensor * kv_idx = nullptr;    // I64 [1]
    ggml_tensor * mask = nullptr;      // F16 [N, 1]
    ggml_tensor * argmax = nullptr;    // I32 [1]
    ggml_tensor * logits = nullptr;    // [V]
    ggml_cgraph * graph = nullptr;
    int n_kv = 0;
};
StepGraph build_step_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHParams & hp,
                           causal_lm::KvCache & cache, int n_kv, bool flash);

struct BatchedPrefillGraph {
    ggml_tensor * input_ids = nullptr;  // I32 [T, n]
    ggml_tensor * audio_rows = nullptr; // F32 [D, T*n]
    ggml_tensor * keep = nullptr;       // F32 [1, T*n]
    ggml_tensor * positions = nullptr;  // I32 [T]
    ggml_tensor * mask = nullptr;       // F16 [T, T]
    ggml_tensor * rows = nullptr;       // I64 [T, n]
    ggml_tensor * last_pos = nullptr;   // I32 [1, n]
    ggml_tensor * logits = nullptr;     // [V, n]
    ggml_tensor * argmax = nullptr;     // I32 [n]
    ggml_cgraph * graph = nullptr;
};
BatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const GraniteWeights & w,
                                                const GraniteHParams & hp, causal_lm::KvCache & cache, int T, int A,
                                                int n, bool flash);
causal_lm::StepBatchedIO build_step_graph_batched(ggml_context * ctx, const GraniteWeights & w,
                                                  const GraniteHParams & hp, causal_lm::KvCache & cache, int n_kv,
                                                  int n, bool flash);

}  // namespace vocrit::granite
