// Small conformer graph pieces: naming, layer norm, feed-forward, relative shift, attention
// over prepared heads.
#pragma once

#include "ggml.h"

namespace vocrit::conformer {

// Sets the name when t is not null; returns t.
ggml_tensor * named(ggml_tensor * t, const char * name);

// t laid out contiguously: t itself, reshaped to its own shape, when its bytes already lie so (a
// permutation or transposition that moves only dimensions of one, as a stream's one-frame chunk
// makes), else a copy. The reshape is no node of the graph.
ggml_tensor * contiguous(ggml_context * ctx, ggml_tensor * t);

// The epsilon of the blocks' layer norms.
constexpr float kLayerNormEps = 1e-5f;

// norm(x, kLayerNormEps) * w + b over the fastest dimension (b optional).
ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b);

// w2 * silu(w1 * x + b1) + b2 (biases optional).
ggml_tensor * feed_forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w1, ggml_tensor * b1,
                           ggml_tensor * w2, ggml_tensor * b2);

// x + 0.5 * feed_forward(layer_norm(x)): the half-step residual of a macaron block.
ggml_tensor * macaron_ff_residual(ggml_context * ctx, ggml_tensor * x, ggml_tensor * norm_w, ggml_tensor * norm_b,
                                  ggml_tensor * w1, ggml_tensor * b1, ggml_tensor * w2, ggml_tensor * b2);

// Relative shift of scores s = [P, Q, c, n]: out[i][j] = s[i][Q-1-i+j] (for j < P-Q+i+1), as
// the zero-column trick does it: prepend a zero column, reinterpret as [Q, P+1], drop the
// first Q elements, reinterpret as [P, Q].
ggml_tensor * rel_shift(ggml_context * ctx, ggml_tensor * s);

// Attention of the heads q, k, v [d, T, H, B] scaled by 1/sqrt(d), with an optional additive
// padding mask broadcast over queries and heads: ggml's flash kernel (F32 accumulation) when
// `use_flash` and nothing is masked, else scores, soft-max and the weighted values.
// -> [d, H, T, B]
ggml_tensor * heads_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                              ggml_tensor * pad_mask, bool use_flash);

}  // namespace vocrit::conformer
