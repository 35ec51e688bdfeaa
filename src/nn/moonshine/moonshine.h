// Pieces the two Moonshine recognisers (the offline one and the streaming one) share: the
// decoder's key/value cache, the compute-context reset, the SwiGLU block of
// the decoder, attention over heads padded to a wider width, and the family's fixed
// capabilities.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml-backend.h"
#include "core/session/graph_scratch.h"
#include "ggml.h"
#include "nn/enc_dec_kv_cache.h"
#include "nn/matmul.h"

struct vocrit_model;

namespace vocrit {
class SessionCore;
}

namespace vocrit::moonshine {

// The decoder's cache: the shared encoder-decoder cache (layouts in nn/enc_dec_kv_cache.h);
// keys are stored rotated.
using MoonshineKvCache = nn::EncDecKvCache;

// nn::init_enc_dec_cache with the type message noting "(only F16/F32)" and no size logged.
bool kv_cache_init(MoonshineKvCache & cache, ggml_backend_t backend, int n_ctx, int n_enc, int d_model, int n_layers,
                   ggml_type type, const char * tag = "moonshine");
// nn::init_enc_dec_cache_batched likewise.
bool kv_cache_init_batched(MoonshineKvCache & cache, ggml_backend_t backend, int n_ctx, int n_enc, int d_model,
                           int n_layers, int n_batch, ggml_type type, const char * tag = "moonshine");

// residual + (fc2 · (silu(gate) · value) + fc2_bias), where fc1 · norm(in) + fc1_bias gives
// 2·F_d rows: the first F_d are the value half, the last F_d the gate half. Either bias may be
// null. The norm goes into the first product's node, the residual into the second's.
ggml_tensor * ffn_decoder_swiglu(ggml_context * ctx, const nn::PendingNorm & in, ggml_tensor * fc1_w,
                                 ggml_tensor * fc1_b, ggml_tensor * fc2_w, ggml_tensor * fc2_b, int ffn_dim,
                                 ggml_tensor * residual);

// gelu(fc1 · x + fc1_bias): the encoder feed-forward's first half.
ggml_tensor * encoder_ffn_up(ggml_context * ctx, ggml_tensor * fc1_w, ggml_tensor * fc1_b, ggml_tensor * x);

// Attention of q [head_dim, T_q, H, B] over k, v [head_dim, T_k, H, B] (views of any strides,
// F32 or F16), optionally masked by an F16 mask [T_k, T_q, 1, B]. Heads are padded with zeros
// to `padded_head_dim` first (when wider) and the result is cut back to head_dim; the scale
// is applied to the scores. Returns [head_dim·H, T_q, B]. `cpu`: the graph computes on the CPU
// (a decoding step's fused attention is then the engine's step attention).
ggml_tensor * attend_padded(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, ggml_tensor * mask,
                            float scale, int padded_head_dim, bool flash, bool cpu = false);

// Rotates the first n_rot channels of each head of x [head_dim, H, T] by adjacent pairs; no
// change when n_rot < 2.
ggml_tensor * rope_partial(ggml_context * ctx, ggml_tensor * x, ggml_tensor * positions, int n_rot, float theta);

// The decoder's self-attention inputs of the normalised rows of `in` [D, T·n]: q, k (rotated) and
// v [hd, H, T·n]. One product (which takes the norm in) and one rotation for the queries and keys
// when the block's q, k, v are fused (then views whose columns lie apart), else one of each per
// part.
struct SelfQkv {
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr;
};
SelfQkv self_qkv(ggml_context * ctx, const struct MoonshineDecBlock & b, const nn::PendingNorm & in, int n_heads,
                 ggml_tensor * positions, int n_rot, float theta);

// The session's graph context replaced by a fresh one of `bytes` (see replace_graph_ctx).
inline bool ensure_compute_ctx(SessionCore & session, size_t bytes) { return replace_graph_ctx(session, bytes); }

// Decoder attention over the cache of layer `layer` (D = H·hd channels; heads padded to
// `padded_head_dim` as in attend_padded). The self form first writes the layer's new keys and
// values k, v [D, T·n]: with kv_idx null, T tokens of the single sequence at positions n_past
// onward; otherwise one token per sequence of n_seq at the row kv_idx names (I64 [1]). q is
// [hd, H, T·n]; attention covers the first n_kv positions, under the F16 mask when given. The
// cross form attends over the first T_enc cached encoder frames of each sequence. Both return
// [hd·H, T, n].
ggml_tensor * self_attend_cached(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * q, ggml_tensor * k,
                                 ggml_tensor * v, const MoonshineKvCache & cache, int layer, int n_heads, int n_tokens,
                                 int n_seq, int n_past, int n_kv, ggml_tensor * kv_idx, ggml_tensor * mask, float scale,
                                 int padded_head_dim, bool flash);
ggml_tensor * cross_attend_cached(ggml_context * ctx, ggml_tensor * q, const MoonshineKvCache & cache, int layer,
                                  int n_heads, int n_tokens, int n_seq, int T_enc, ggml_tensor * mask, float scale,
                                  int padded_head_dim, bool flash);

// The family's fixed capabilities: 16 kHz, no timestamps, no translation, feature bit 3.
void apply_family_invariants(vocrit_model & model);

}  // namespace vocrit::moonshine
