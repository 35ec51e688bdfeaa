// Multi-head attention of the Whisper-style networks: pre-projected queries against keys and
// values laid out per head, on ggml's fused kernel or the plain softmax path.
#pragma once

#include "ggml.h"

namespace vocrit::whisper_encoder {

// q [hd, H, n_q]; k and v [hd, n_kv, H] (views with any strides); mask F16 [n_kv, n_q] or
// null. Scores are scaled by 1/sqrt(hd). Returns [hd * H, n_q]. `cpu`: the graph computes on the
// CPU (a decoding step's fused attention is then the engine's step attention).
ggml_tensor * attention_core(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                             ggml_tensor * mask, bool flash, bool cpu);

// The plain path with the values given channel by channel: vt [n_kv, hd, H] (contiguous
// rows). Returns [hd * H, n_q] as attention_core does.
ggml_tensor * attention_plain_vt(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * vt,
                                 ggml_tensor * mask);

// The values of x [D, n] under v_w (no bias) channel by channel: [n, hd, H], the layout
// attention_plain_vt takes, made by the product itself instead of a transposing copy.
ggml_tensor * values_by_channel(ggml_context * ctx, ggml_tensor * v_w, ggml_tensor * x, int n_heads);

// x [D, n] as per-head rows [hd, n, H] (the layout attention_core takes for keys and values).
ggml_tensor * heads_of(ggml_context * ctx, ggml_tensor * x, int n_heads);

// GELU in its exact (erf) form.
ggml_tensor * gelu(ggml_context * ctx, ggml_tensor * x);

// x + fc2(gelu(fc1(layer_norm(x)))), every bias optional.
ggml_tensor * ffn_residual(ggml_context * ctx, ggml_tensor * x, ggml_tensor * norm_w, ggml_tensor * norm_b,
                           ggml_tensor * fc1_w, ggml_tensor * fc1_b, ggml_tensor * fc2_w, ggml_tensor * fc2_b);

}  // namespace vocrit::whisper_encoder
