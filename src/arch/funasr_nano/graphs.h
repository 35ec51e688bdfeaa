// funasr_nano graph builders: the SAN-M encoder, the adaptor that lifts encoder frames to the
// language-model width, and the decoder graphs (prefill with the audio rows spliced in, one
// step, and their batched twins). Each builder adds its inputs and nodes to the caller's
// context; a record whose graph is null means the build failed (logged).
#pragma once

#include <cstdint>

#include "arch/funasr_nano/hparams.h"
#include "arch/funasr_nano/weights.h"
#include "ggml.h"
#include "nn/audio_lm/graphs.h"
#include "nn/causal_lm/causal_lm.h"
#include "nn/qwen_decoder/qwen_decoder.h"
#include "nn/sanm/encoder.h"

namespace vocrit::funasr_nano {

// The encoder's inputs and output, with the SAN-M stack's stage outputs it keeps for dumps.
struct EncoderGraph : sanm::SanmEncoderTaps {
    ggml_tensor * features = nullptr;   // F32 [d_input, T]
    ggml_tensor * positions = nullptr;  // F32 [d_input, T] "pe.in"
    ggml_tensor * out = nullptr;        // [d_model, T]
    ggml_tensor * features_dump = nullptr;
    ggml_cgraph * graph = nullptr;
};

struct AdaptorGraph {
    ggml_tensor * input = nullptr;  // F32 [encoder_dim, T_in] "adaptor.enc_in"
    ggml_tensor * out = nullptr;    // [llm_dim, T_in]
    ggml_tensor * linear1 = nullptr;
    ggml_tensor * linear2 = nullptr;
    ggml_tensor * block0 = nullptr;
    ggml_tensor * out_dump = nullptr;
    ggml_cgraph * graph = nullptr;
};

using PrefillGraph = audio_lm::SplicedPrefillGraph;

using StepGraph = qwen_decoder::StepGraph;
using PrefillGraphBatched = qwen_decoder::PrefillGraphBatched;
using StepGraphBatched = qwen_decoder::StepGraphBatched;

EncoderGraph build_encoder_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHParams & hp, int T);

AdaptorGraph build_adaptor_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHParams & hp,
                                 int T_in);

PrefillGraph build_prefill_graph(ggml_context * ctx, const qwen_decoder::DecoderView & dec, causal_lm::KvCache & kv,
                                 int T_prompt, int T_audio, int prefix_len, int suffix_len, bool flash,
                                 bool last_row_only);

// Audio positions of the prompt for T encoder frames: with the low frame rate one position
// per eight frames (rounded up, and 1 for T = 0), else T. The adaptor keeps all T rows; the
// prompt takes the first this many.
int32_t compute_fake_token_len(int32_t T, bool use_low_frame_rate);

// The decoder step and batched graphs, arguments checked first, logging under "funasr_nano".
inline constexpr char k_graph_tag[] = "funasr_nano";
inline constexpr auto build_step_graph = &audio_lm::step_graph_of<k_graph_tag>;
inline constexpr auto build_prefill_graph_batched = &audio_lm::prefill_graph_batched_of<k_graph_tag>;
inline constexpr auto build_step_graph_batched = &audio_lm::step_graph_batched_of<k_graph_tag>;

}  // namespace vocrit::funasr_nano
