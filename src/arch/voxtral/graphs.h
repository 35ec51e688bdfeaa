// Voxtral graph builders: the audio encoder with its projector for one Mel chunk and for many,
// and the decoder graphs (single-shot prefill, prefill chunk, step, batched prefill, batched
// step) around the shared language-model decoder. A builder that rejects its arguments logs
// one line and returns a record whose graph is null.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/voxtral/hparams.h"
#include "arch/voxtral/weights.h"
#include "ggml.h"
#include "nn/audio_lm/graphs.h"
#include "nn/causal_lm/causal_lm.h"
#include "nn/qwen_decoder/qwen_decoder.h"

namespace vocrit::voxtral {

constexpr int k_encoder_graph_nodes = 8192;
constexpr int k_prefill_graph_nodes = 16384;
constexpr int k_step_graph_nodes = 8192;

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;   // F32 [bins, frames] ("enc.mel.in"), batched [bins, frames, chunks]
    ggml_tensor * out = nullptr;      // [H, tokens] "proj.out" ([H, tokens, chunks] "proj.out.batched")
    ggml_tensor * enc_out = nullptr;  // [D, P] "enc.out" (single chunk only)
    std::vector<ggml_tensor *> block_outs;
    ggml_cgraph * graph = nullptr;
};

struct PrefillGraph {
    ggml_tensor * input_ids = nullptr;
    ggml_tensor * enc_out = nullptr;
    ggml_tensor * positions = nullptr;
    ggml_tensor * attn_mask = nullptr;
    ggml_tensor * logits = nullptr;
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * audio_injected = nullptr;
    ggml_tensor * block0 = nullptr;
    ggml_tensor * block_mid = nullptr;
    ggml_tensor * block_last = nullptr;
    ggml_tensor * out_before_head = nullptr;
    ggml_tensor * logits_raw = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t T_prompt = 0;
    int32_t T_audio = 0;
    int32_t prefix_len = 0;
    int32_t suffix_len = 0;
};

struct PrefillChunkGraph {
    ggml_tensor * input_ids = nullptr;  // null when the chunk has no text token
    ggml_tensor * enc_out = nullptr;    // null when the chunk has no audio token
    ggml_tensor * positions = nullptr;
    ggml_tensor * kv_idx = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * logits = nullptr;  // last chunk only
    ggml_cgraph * graph = nullptr;
    int32_t T_chunk = 0;
    int32_t max_n_kv = 0;
};

using StepGraph = qwen_decoder::StepGraph;
using PrefillGraphBatched = qwen_decoder::PrefillGraphBatched;  // keep_mask is the token gate
using StepGraphBatched = qwen_decoder::StepGraphBatched;

EncoderGraph build_encoder_graph(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp,
                                 int n_mel_frames, bool flash);
EncoderGraph build_encoder_graph_batched(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp,
                                         int n_mel_frames, int n_chunks, bool flash);

PrefillGraph build_prefill_graph(ggml_context * ctx, const qwen_decoder::DecoderView & dec, causal_lm::KvCache & kv,
                                 int T_prompt, int T_audio, int prefix_len, int suffix_len, bool flash,
                                 bool last_only);
PrefillChunkGraph build_prefill_chunk_graph(ggml_context * ctx, const qwen_decoder::DecoderView & dec,
                                            causal_lm::KvCache & kv, int T_chunk, int max_n_kv, int n_before,
                                            int n_audio, int n_after, bool flash, bool last_chunk);

// The decoder step and batched graphs, arguments checked first, logging under "voxtral".
inline constexpr char k_graph_tag[] = "voxtral";
inline constexpr auto build_step_graph = &audio_lm::step_graph_of<k_graph_tag>;
inline constexpr auto build_prefill_graph_batched = &audio_lm::prefill_graph_batched_of<k_graph_tag>;
inline constexpr auto build_step_graph_batched = &audio_lm::step_graph_batched_of<k_graph_tag>;

}  // namespace vocrit::voxtral
