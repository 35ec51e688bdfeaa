// The whisper compute graphs: encoder, cache-free decoder, cross-attention fill, cached
// multi-token decoder, single-token step, and the batched cross fill and step. Each builder
// only builds into the caller's context; the caller allocates, fills inputs and computes.
// A failed build leaves `graph` null (after an error line where the cause is the caller's).
#pragma once

#include <vector>

#include "arch/whisper/whisper.h"
#include "ggml.h"
#include "nn/matmul.h"

namespace vocrit::whisper {

struct WhisperEncoderGraph {
    ggml_tensor * mel_in = nullptr;  // F32 [n_mels, n_frames], "enc.mel.in"
    ggml_tensor * out = nullptr;     // "enc.final", F32 [D, n_frames / 2]
    ggml_tensor * dump_mel_in = nullptr;
    ggml_tensor * conv1_out = nullptr;
    ggml_tensor * conv2_out = nullptr;
    ggml_tensor * pos_emb = nullptr;
    ggml_tensor * embed_out = nullptr;
    ggml_tensor * first_block_out = nullptr;
    ggml_tensor * last_block_out = nullptr;
    ggml_tensor * final_out = nullptr;
    std::vector<ggml_tensor *> block_outs;
    ggml_cgraph * graph = nullptr;
};

struct WhisperDecoderGraph {
    ggml_tensor * token_ids = nullptr;
    ggml_tensor * encoder_out = nullptr;
    ggml_tensor * causal_mask = nullptr;  // F32, filled with 0 / -1e9
    ggml_tensor * cross_mask = nullptr;   // F32
    ggml_tensor * head_rows = nullptr;    // I32, the positions the head runs on (when chosen)
    ggml_tensor * out = nullptr;
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * pos_emb = nullptr;
    ggml_tensor * embed_sum = nullptr;
    std::vector<ggml_tensor *> block_outs;
    ggml_tensor * out_before_head = nullptr;
    ggml_tensor * logits_raw = nullptr;  // always a graph output where it exists
    ggml_tensor * logits = nullptr;
    ggml_cgraph * graph = nullptr;
};

struct WhisperStepGraph {
    ggml_tensor * token_ids = nullptr;
    ggml_tensor * pos_ids = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * self_mask = nullptr;
    ggml_tensor * cross_mask = nullptr;
    ggml_tensor * logits = nullptr;
    int32_t n_kv = 0;
    int32_t n_batch = 0;
    ggml_cgraph * graph = nullptr;
};

// Node capacities of the graphs.
constexpr size_t k_graph_nodes = 8192;
constexpr size_t k_cross_graph_nodes = 4096;
constexpr size_t k_batched_step_graph_nodes = 16384;

WhisperEncoderGraph build_encoder_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                        int n_mel_frames, bool flash, bool cpu = false);

// cpu: the graph computes on the CPU backend (a one-token pass, the language detection's, then
// takes the engine's step attention over the encoder's positions).
WhisperDecoderGraph build_decoder_prefill_graph(ggml_context * ctx, const WhisperWeights & w,
                                                const WhisperHParams & hp, int seq_len, int t_enc, bool flash,
                                                bool cpu = false);

WhisperDecoderGraph build_cross_kv_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                         WhisperKvCache & kv, ggml_tensor * encoder_out, int t_enc);

// n_head_rows > 0 (raw logits only): the head runs on that many of the positions, chosen by
// the input head_rows (I32), and the logits hold their rows in that order; the others'
// logits are not computed (the prompt pass reads two rows of its four, and the head is most
// of its work). cross_few_plain: with more than one token, the cross-attention takes the plain
// few-query form (see mha_cross_cached) whatever `flash` says (backends with outer products).
WhisperDecoderGraph build_decoder_graph_kv(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                           WhisperKvCache & kv, int n_tokens, int n_past, int t_enc, int kv_pad,
                                           bool raw_logits, bool flash, int n_head_rows = 0,
                                           bool cross_few_plain = false);

WhisperStepGraph build_step_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                  WhisperKvCache & kv, int max_n_kv, int t_enc, bool flash);

WhisperDecoderGraph build_cross_kv_graph_batched(ggml_context * ctx, const WhisperWeights & w,
                                                 const WhisperHParams & hp, WhisperKvCache & kv, int t_enc,
                                                 int n_batch);

WhisperStepGraph build_step_graph_batched(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                          WhisperKvCache & kv, int n_kv, int n_cross, int n_batch, bool flash);

// Attention of x's queries over keys and values from kv_src (x itself when null), with
// projections; returns the output projection [d_model, n_q], added to `residual` when given
// (residual + projection).
ggml_tensor * mha_decoder(ggml_context * ctx, ggml_tensor * x, ggml_tensor * kv_src, ggml_tensor * mask,
                          ggml_tensor * q_w, ggml_tensor * q_b, ggml_tensor * k_w, ggml_tensor * v_w,
                          ggml_tensor * v_b, ggml_tensor * out_w, ggml_tensor * out_b, int n_heads, int d_model,
                          bool flash, bool cpu, ggml_tensor * residual = nullptr);

// residual + the output projection of the attention of in's queries (the layer norm `in` waits
// for, which the query product takes in) over the cache's cross keys and values of one layer.
// few_plain (CPU
// backends): more than one query goes through the few-query attention node where it runs, which
// reads each cached row once for all the queries, else (single-precision caches) through scores,
// softmax and an outer product with the values; both beat the fused kernel's query-by-query loop
// over all positions. cross_mask_f32: the mask before its half-float cast, which that node reads
// as it is (the cast is then left out of the graph).
ggml_tensor * mha_cross_cached(ggml_context * ctx, const nn::PendingNorm & in, ggml_tensor * residual,
                               const WhisperKvCache & kv, ggml_tensor * cross_mask, ggml_tensor * q_w,
                               ggml_tensor * q_b, ggml_tensor * out_w, ggml_tensor * out_b, int n_heads, int d_model,
                               int layer, int t_enc, bool flash, bool few_plain = false,
                               ggml_tensor * cross_mask_f32 = nullptr);

}  // namespace vocrit::whisper
