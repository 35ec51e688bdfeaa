// The moonshine compute graphs: encoder, cross keys/values, the per-token decoder, the fixed
// one-token step and their batched forms. A builder that cannot build logs one line and
// returns a record without a graph.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "arch/moonshine/hparams.h"
#include "arch/moonshine/weights.h"
#include "ggml.h"
#include "nn/enc_dec_kv_cache.h"
#include "nn/moonshine/graph_parts.h"
#include "nn/moonshine/moonshine.h"

namespace vocrit::moonshine {

// A named intermediate kept for the tensor dumps (the record the streaming recogniser uses too).
using Tap = GraphTap;

struct EncoderGraph {
    ggml_tensor * audio_in = nullptr;  // "enc.audio.in" F32 [n_samples]
    ggml_tensor * pos_ids = nullptr;   // "enc.pos_ids" I32 [T_enc]
    ggml_tensor * out = nullptr;       // "enc.final" F32 [E, T_enc]
    std::vector<Tap> taps;
    ggml_cgraph * graph = nullptr;
    int T_enc = 0;
};

struct CrossKvGraph {
    ggml_tensor * encoder_out = nullptr;  // "dec.encoder_out"
    ggml_cgraph * graph = nullptr;
};

struct DecoderGraph {
    ggml_tensor * token_ids = nullptr;    // "dec.token_ids" I32 [n_tokens]
    ggml_tensor * pos_ids = nullptr;      // "dec.pos_ids" I32 [n_tokens]
    ggml_tensor * causal_mask = nullptr;  // "dec.causal_mask" F32 [n_kv, n_tokens], n_tokens >= 2 only
    ggml_tensor * out = nullptr;          // log-probabilities, or raw logits with device argmax
    ggml_tensor * argmax = nullptr;       // "dec.argmax" I32 [1]
    std::vector<Tap> taps;
    ggml_cgraph * graph = nullptr;
};

struct StepGraph : nn::StepInputs {
    ggml_tensor * argmax = nullptr;  // "step.argmax" I32
    ggml_cgraph * graph = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                 int n_samples, bool flash);
CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                  const MoonshineKvCache & cache, int T_enc);
CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const MoonshineWeights & w,
                                          const MoonshineHParams & hp, const MoonshineKvCache & cache,
                                          int T_enc_max, int n);
DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                    const MoonshineKvCache & cache, int n_tokens, int n_past, int T_enc,
                                    bool device_argmax, bool flash);
StepGraph build_step_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                           const MoonshineKvCache & cache, int max_n_kv, int T_enc, bool flash);
StepGraph build_step_graph_batched(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                   const MoonshineKvCache & cache, int max_n_kv, int T_enc_max, int n, bool flash);

// Cross-attention of x [D, T] (already normalised) over the layer's cached cross keys and
// values of T_enc frames; projected by the cross output weight.
ggml_tensor * mha_cross_cached(ggml_context * ctx, ggml_tensor * x, const MoonshineKvCache & cache,
                               ggml_tensor * cross_q, ggml_tensor * cross_out, const MoonshineHParams & hp,
                               int n_heads, int d_model, int layer, int T_enc, bool flash);

}  // namespace vocrit::moonshine
