// The Qwen-style language-model decoder that audio-language models put behind their audio
// encoders: token embedding (also the tied output head), a stack of pre-norm causal-LM blocks
// with per-head Q/K norms, grouped-query attention and a packed SwiGLU feed-forward, and a
// final RMS norm. Each architecture builds its own decoder input (how audio vectors enter the
// prompt) and calls these builders for the rest.
//
// The builders only add nodes to the caller's context: they check the room they need first
// (the layer count comes from the model file) and return a record whose graph is null, after
// one error line prefixed with the caller's tag, when something does not fit.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "nn/causal_lm/causal_lm.h"

namespace vocrit::qwen_decoder {

// The decoder's weights as the graphs read them (owned by the model).
struct DecoderView {
    ggml_tensor * token_embd = nullptr;   // [hidden, vocab]: embedding and tied head
    ggml_tensor * output_norm = nullptr;  // [hidden]
    ggml_tensor * output = nullptr;       // [hidden, vocab]: an untied head; null: the embedding
    std::vector<causal_lm::BlockView> layers;
    causal_lm::BlockParams params;
    int32_t hidden = 0;
    int32_t vocab = 0;
};

// Graph sizes of the decoder graphs.
constexpr int k_prefill_graph_nodes = 16384;
constexpr int k_step_graph_nodes = 8192;

// Intermediates of a prefill that callers may dump.
struct PrefillTaps {
    ggml_tensor * block0 = nullptr;      // "dec.block.0.out"
    ggml_tensor * block_last = nullptr;  // "dec.block.<L-1>.out" (null with one layer)
    ggml_tensor * block_mid = nullptr;   // the output of layer L / 2 (may be block0 or block_last)
    ggml_tensor * out_before_head = nullptr;  // "dec.out_before_head"
};

// Options of the single-sequence prefill.
struct PrefillOptions {
    bool flash = true;
    bool last_only = true;  // the last layer carries only the last position past attention
};

// Rows of the token embedding for I32 ids (any shape; flattened).
ggml_tensor * embed(ggml_context * ctx, const DecoderView & dec, ggml_tensor * ids);

// Embedding rows times keep_mask [1, n] plus audio_dense [hidden, n]: placeholders keep 0 and
// take their audio row, other positions keep 1 and add zeros.
ggml_tensor * embed_with_audio(ggml_context * ctx, const DecoderView & dec, ggml_tensor * ids,
                               ggml_tensor * keep_mask, ggml_tensor * audio_dense);

// The head's matrix: the untied output when the model has one, else the embedding.
ggml_tensor * head_matrix(const DecoderView & dec);

// Final RMS norm and head of the columns of h [hidden, n]: logits [vocab, n].
ggml_tensor * head(ggml_context * ctx, const DecoderView & dec, ggml_tensor * h);

// Prompt prefill of one sequence starting at cache position 0: x [hidden, T], mask F16 [T, T],
// positions I32 [T]. Returns the last position's logits [vocab] (named "dec.logits_raw"),
// or null. Taps receive the named intermediates when given.
ggml_tensor * prefill(ggml_context * ctx, ggml_cgraph * gf, const DecoderView & dec, causal_lm::KvCache & kv,
                      ggml_tensor * x, int T, ggml_tensor * mask, ggml_tensor * positions,
                      const PrefillOptions & opts, PrefillTaps * taps, const char * tag);

// One token attending cache positions 0..n_kv-1 of a single-sequence cache.
struct StepGraph {
    ggml_tensor * input_id = nullptr;  // I32 [1] "step.input_id"
    ggml_tensor * position = nullptr;  // I32 [1] "step.position"
    ggml_tensor * kv_idx = nullptr;    // I64 [1] "step.kv_idx"
    ggml_tensor * mask = nullptr;      // F16 [n_kv, 1] "step.mask"
    ggml_tensor * logits = nullptr;    // [vocab] "step.logits"
    ggml_tensor * argmax = nullptr;    // I32 [1] "step.argmax"
    ggml_cgraph * graph = nullptr;
    int32_t n_kv = 0;
};
StepGraph build_step_graph(ggml_context * ctx, const DecoderView & dec, causal_lm::KvCache & kv, int n_kv,
                           bool flash, const char * tag);

// T_chunk prompt tokens that continue a filled cache, attending rows 0..max_n_kv-1.
struct PrefillChunkGraph {
    ggml_tensor * input_ids = nullptr;    // I32 [T_chunk] "dec.chunk.input_ids"
    ggml_tensor * audio_dense = nullptr;  // F32 [hidden, T_chunk] "dec.chunk.audio_dense"
    ggml_tensor * keep_mask = nullptr;    // F32 [1, T_chunk] "dec.chunk.keep_mask"
    ggml_tensor * positions = nullptr;    // I32 [T_chunk] "dec.chunk.positions"
    ggml_tensor * kv_idx = nullptr;       // I64 [T_chunk] "dec.chunk.kv_idx"
    ggml_tensor * mask = nullptr;         // F16 [max_n_kv, T_chunk] "dec.chunk.attn_mask"
    ggml_tensor * logits = nullptr;       // [vocab] "dec.logits_raw", with want_logits
    ggml_cgraph * graph = nullptr;
    int32_t T_chunk = 0;
    int32_t max_n_kv = 0;
};
PrefillChunkGraph build_prefill_chunk_graph(ggml_context * ctx, const DecoderView & dec, causal_lm::KvCache & kv,
                                            int T_chunk, int max_n_kv, bool flash, bool want_logits,
                                            const char * tag);

// n_batch prompts padded to T_max, each from row 0 of its part of a batched cache (flash only).
struct PrefillGraphBatched {
    ggml_tensor * input_ids = nullptr;    // I32 [T_max, n_batch] "prefill.input_ids"
    ggml_tensor * audio_dense = nullptr;  // F32 [hidden, T_max * n_batch] "prefill.audio_dense"
    ggml_tensor * keep_mask = nullptr;    // F32 [1, T_max * n_batch] "prefill.keep_mask"
    ggml_tensor * positions = nullptr;    // I32 [T_max] "prefill.positions", shared
    ggml_tensor * mask = nullptr;         // F16 [T_max, T_max] "prefill.mask", shared
    ggml_tensor * kv_idx = nullptr;       // I64 [T_max, n_batch] "prefill.kv_idx"
    ggml_tensor * last_idx = nullptr;     // I32 [1, n_batch] "prefill.last_idx"
    ggml_tensor * logits = nullptr;       // [vocab, n_batch] "prefill.logits"
    ggml_tensor * argmax = nullptr;       // I32 [n_batch] "prefill.argmax"
    ggml_cgraph * graph = nullptr;
    int32_t T_max = 0;
    int32_t n_batch = 0;
};
PrefillGraphBatched build_prefill_graph_batched(ggml_context * ctx, const DecoderView & dec,
                                                causal_lm::KvCache & kv, int T_max, int n_batch, bool flash,
                                                const char * tag);

// One token for each of n_batch sequences of a batched cache (flash only).
struct StepGraphBatched {
    ggml_tensor * input_ids = nullptr;  // I32 [n_batch] "step.input_ids"
    ggml_tensor * position = nullptr;   // I32 [n_batch] "step.position"
    ggml_tensor * kv_idx = nullptr;     // I64 [1, n_batch] "step.kv_idx"
    ggml_tensor * mask = nullptr;       // F16 [n_kv, 1, 1, n_batch] "step.mask"
    ggml_tensor * logits = nullptr;     // [vocab, n_batch] "step.logits"
    ggml_tensor * argmax = nullptr;     // I32 [n_batch] "step.argmax"
    ggml_cgraph * graph = nullptr;
    int32_t n_kv = 0;
    int32_t n_batch = 0;

    causal_lm::StepBatchedIO io() const;
};
StepGraphBatched build_step_graph_batched(ggml_context * ctx, const DecoderView & dec, causal_lm::KvCache & kv,
                                          int n_kv, int n_batch, bool flash, const char * tag);

// Host helpers shared by the decoding loops.

// The first index of the largest value (0 for an empty vector).
int argmax_first(const std::vector<float> & v);

using causal_lm::pow2_capacity;

using causal_lm::causal_mask;

// F32 values as F16.
std::vector<ggml_fp16_t> to_f16(const std::vector<float> & v);

}  // namespace vocrit::qwen_decoder
