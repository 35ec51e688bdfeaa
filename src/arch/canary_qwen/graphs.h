// canary_qwen graph builders and the host-side position table: the encoder (toolkit pre-encode
// and conformer blocks, then the projector to the language-model width), the prefill of the
// chat prompt with the audio frames spliced in, one decoding step, and the batched twins of
// the last two. Each builder adds its inputs and nodes to the caller's context; a record whose
// graph is null means the build failed (logged).
#pragma once

#include <cstdint>
#include <vector>

#include "arch/canary_qwen/hparams.h"
#include "arch/canary_qwen/weights.h"
#include "ggml.h"
#include "nn/audio_lm/graphs.h"
#include "nn/causal_lm/causal_lm.h"
#include "nn/qwen_decoder/qwen_decoder.h"

namespace vocrit::canary_qwen {

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;   // F32 [n_mel_frames, 128] "mel.in"
    ggml_tensor * pos_emb = nullptr;  // F32 [D, 2T - 1] "pos_emb.in"; null without blocks
    ggml_tensor * out = nullptr;      // [P, T] "perception.proj.out"
    // kept for dumping
    ggml_tensor * dump_mel_in = nullptr;
    ggml_tensor * pre_encode_out = nullptr;
    ggml_tensor * dump_pos_emb = nullptr;
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * block_mid_out = nullptr;
    ggml_tensor * block_last_out = nullptr;
    ggml_tensor * enc_final = nullptr;  // [T, D] "enc.final"
    ggml_tensor * proj_out = nullptr;
    ggml_cgraph * graph = nullptr;
};

using PrefillGraph = audio_lm::SplicedPrefillGraph;

using StepGraph = qwen_decoder::StepGraph;
using PrefillGraphBatched = qwen_decoder::PrefillGraphBatched;
using StepGraphBatched = qwen_decoder::StepGraphBatched;

// The relative-position table for T encoder frames (see conformer::fill_relpos_table).
void build_relpos_emb_host(std::vector<float> & pe, std::vector<float> & inv_freq, int d_model, int T);

// kv_type GGML_TYPE_COUNT picks automatically (F16 unless the attention weights are F32).
EncoderGraph build_encoder_graph(ggml_context * ctx, const CanaryQwenWeights & w, const CanaryQwenHParams & hp,
                                 int n_mel_frames, ggml_type kv_type, bool flash, const char * backend_name);

PrefillGraph build_prefill_graph(ggml_context * ctx, const qwen_decoder::DecoderView & dec,
                                 const CanaryQwenHParams & hp, causal_lm::KvCache & kv, int T_prompt, int T_audio,
                                 int prefix_len, int suffix_len, bool use_flash, bool last_only);

// The decoder step and batched graphs, arguments checked first, logging under "canary_qwen".
inline constexpr char k_graph_tag[] = "canary_qwen";
inline constexpr auto build_step_graph = &audio_lm::step_graph_of<k_graph_tag>;
inline constexpr auto build_prefill_graph_batched = &audio_lm::prefill_graph_batched_of<k_graph_tag>;
inline constexpr auto build_step_graph_batched = &audio_lm::step_graph_batched_of<k_graph_tag>;

}  // namespace vocrit::canary_qwen
