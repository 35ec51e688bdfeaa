// Moss length rules and graph builders: the whisper-style audio encoder of one chunk, the
// adaptor that merges encoder frames into language-model vectors, and the decoder graphs
// around the shared Qwen-style decoder.
#pragma once

#include <cstdint>

#include "arch/moss/hparams.h"
#include "arch/moss/weights.h"
#include "ggml.h"
#include "nn/audio_lm/graphs.h"
#include "nn/qwen_decoder/qwen_decoder.h"

namespace vocrit::moss {

struct MossEncoderGraph {
    ggml_tensor * mel_in = nullptr;
    ggml_tensor * out = nullptr;
    ggml_tensor * pos_add_out = nullptr;
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * block_last_out = nullptr;
    ggml_tensor * ln_post_out = nullptr;
    ggml_cgraph * graph = nullptr;
};

struct MossAdaptorGraph {
    ggml_tensor * input = nullptr;
    ggml_tensor * output = nullptr;
    ggml_tensor * merged = nullptr;
    ggml_tensor * adaptor_out = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t T_enc = 0;
};

// The audio rows come in through a dense input gated against the token embeddings.
struct MossPrefillGraph : audio_lm::PrefillStages {
    ggml_tensor * input_ids = nullptr;
    ggml_tensor * audio_dense = nullptr;
    ggml_tensor * keep_mask = nullptr;
    int32_t T_prompt = 0;
};

using MossPrefillChunkGraph = qwen_decoder::PrefillChunkGraph;
using MossStepGraph = qwen_decoder::StepGraph;
using MossPrefillGraphBatched = qwen_decoder::PrefillGraphBatched;
using MossStepGraphBatched = qwen_decoder::StepGraphBatched;

// Encoder frames from Mel frames (the second convolution halves them).
int whisper_enc_len(int n_mel_frames);

// Language-model audio tokens for a chunk of n samples.
int audio_token_length(int n, const MossHParams & hp);

// Language-model audio tokens for n samples, encoded in chunks of encoder_chunk_samples.
int audio_tokens_for_samples(int64_t n, const MossHParams & hp);

MossEncoderGraph build_encoder_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp, int n_mel_frames,
                                     bool flash);
MossAdaptorGraph build_adaptor_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp, int T_trim);
MossPrefillGraph build_prefill_graph(ggml_context * ctx, const qwen_decoder::DecoderView & dec, causal_lm::KvCache & kv,
                                     int T_prompt, bool flash, bool last_only);
MossPrefillChunkGraph build_prefill_chunk_graph(ggml_context * ctx, const qwen_decoder::DecoderView & dec,
                                                causal_lm::KvCache & kv, int T_chunk, int max_n_kv, bool flash,
                                                bool want_logits);
MossStepGraph build_step_graph(ggml_context * ctx, const qwen_decoder::DecoderView & dec, causal_lm::KvCache & kv,
                               int n_kv, bool flash);
MossPrefillGraphBatched build_prefill_graph_batched(ggml_context * ctx, const qwen_decoder::DecoderView & dec,
                                                    causal_lm::KvCache & kv, int T_max, int lanes, bool flash);
MossStepGraphBatched build_step_graph_batched(ggml_context * ctx, const qwen_decoder::DecoderView & dec,
                                              causal_lm::KvCache & kv, int n_kv, int lanes, bool flash);

}  // namespace vocrit::moss
