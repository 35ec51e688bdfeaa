// The canary graphs and caches: the shared encoder-decoder builders over this model's tensors.
#pragma once

#include <cstdint>

#include "arch/canary/hparams.h"
#include "arch/canary/weights.h"
#include "ggml-backend.h"
#include "nn/enc_dec/graphs.h"
#include "nn/enc_dec/kv_cache.h"

namespace vocrit::canary {

using CanaryKvCache = enc_dec::KvCache;

// This function and the batched one below are the only ones here that get the cache writable. The
// builders take it by const reference, so it has to be initialised before the first builder that
// needs it.
bool kv_cache_init(CanaryKvCache & cache, ggml_backend_t backend, int n_ctx, int n_enc, int d_model, int n_layers,
                   ggml_type type);
// The n_batch fixed here is separate from the count n that the batched builders take on each call.
bool kv_cache_init_batched(CanaryKvCache & cache, ggml_backend_t backend, int n_ctx, int n_enc, int d_model,
                           int n_layers, int n_batch, ggml_type type);

// attn_type: the conformer's flash key/value type (F32, F16 or the automatic marker).
enc_dec::EncoderGraph build_encoder_graph(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                          int n_mel_frames, uint32_t attn_type, bool flash, const char * backend_name);
// T_enc counts encoder frames, whereas the encoder builder above takes mel frames; the two lengths
// must not be swapped.
enc_dec::CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                           const CanaryKvCache & cache, int T_enc);
// n_tokens and n_past describe one particular call. The device_argmax switch exists on this
// builder alone.
enc_dec::DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                             const CanaryKvCache & cache, int n_tokens, int n_past, int T_enc,
                                             bool device_argmax, bool flash);
// Takes the bound max_n_kv where the builder above takes a token count and a past position.
enc_dec::StepGraph build_step_graph(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                    const CanaryKvCache & cache, int max_n_kv, int T_enc, bool flash);
// One T_enc_max is passed for all n entries, not a length for each.
enc_dec::CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const CanaryWeights & w,
                                                   const CanaryHParams & hp, const CanaryKvCache & cache, int T_enc_max,
                                                   int n);
enc_dec::StepGraph build_step_graph_batched(ggml_context * ctx, const CanaryWeights & w, const CanaryHParams & hp,
                                            const CanaryKvCache & cache, int max_n_kv, int T_enc_max, int n,
                                            bool flash);

}  // namespace vocrit::canary
