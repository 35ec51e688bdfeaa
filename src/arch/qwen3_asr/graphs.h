// Qwen3-ASR geometry and graph builders: how many audio tokens a clip yields, the encoder
// inputs laid out on the host, the audio encoder graph (single clip and batched) and the
// decoder prefill and step graphs around the shared Qwen-style decoder.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/qwen3_asr/hparams.h"
#include "arch/qwen3_asr/weights.h"
#include "ggml.h"
#include "nn/audio_lm/graphs.h"
#include "nn/qwen_decoder/qwen_decoder.h"

namespace vocrit::qwen3_asr {

struct EncoderTiming {
    int32_t n_frames = 0;
    int32_t chunk_len = 0;
    int32_t n_chunks = 0;
    int32_t last_chunk_len = 0;
    int32_t tokens_per_chunk = 0;
    int32_t tokens_last_chunk = 0;
    int32_t tokens_padded = 0;
    int32_t tokens_total = 0;
};

struct QwenAsrEncoderGraph {
    ggml_tensor * mel_in = nullptr;
    ggml_tensor * pos_emb_in = nullptr;
    ggml_tensor * attn_mask_in = nullptr;
    ggml_tensor * out = nullptr;
    ggml_tensor * subsample_out = nullptr;
    ggml_tensor * pos_add_out = nullptr;
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * block_last_out = nullptr;
    ggml_tensor * ln_post_out = nullptr;
    ggml_tensor * proj_out = nullptr;
    ggml_cgraph * graph = nullptr;
    EncoderTiming timing;
};

// The encoder rows stand between the prompt's prefix and suffix rows.
struct QwenAsrPrefillGraph : audio_lm::PrefillStages {
    ggml_tensor * input_ids = nullptr;
    ggml_tensor * enc_out = nullptr;
    int32_t T_prompt = 0;
    int32_t T_enc = 0;
    int32_t prefix_len = 0;
    int32_t suffix_len = 0;
};

using QwenAsrStepGraph = qwen_decoder::StepGraph;

struct QwenAsrEncoderGraphBatched {
    ggml_tensor * mel_in = nullptr;
    ggml_tensor * pos_emb_in = nullptr;
    ggml_tensor * attn_mask_in = nullptr;
    ggml_tensor * out = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t n_batch = 0;
    int32_t n_chunks_max = 0;
    int32_t tokens_per_chunk = 0;
    int32_t tokens_per_utt = 0;
};

using QwenAsrPrefillGraphBatched = qwen_decoder::PrefillGraphBatched;
using QwenAsrStepGraphBatched = qwen_decoder::StepGraphBatched;

// Audio tokens from n Mel frames: three convolutions of kernel 3, stride 2, padding 1.
int aftercnn_len(int n);

EncoderTiming compute_encoder_timing(int n_frames, const QwenAsrHParams & hp);

// Mel features (n_mels rows of n_frames) as n_chunks x n_mels x chunk_len, zero-padded.
void pack_mel_chunks(const std::vector<float> & mel, int n_mels, int n_frames, const EncoderTiming & t,
                     std::vector<float> & out);

// length rows of channels sinusoidal position values (sines, then cosines).
std::vector<float> build_sinusoid_pe(int channels, int length, double max_timescale);

// The clip's attention mask: every audio token sees every audio token of the clip.
std::vector<float> build_cu_seqlens_mask(const EncoderTiming & t, const QwenAsrHParams & hp);

// One pre-norm encoder block over x [d_model, T] or [d_model, T, B].
ggml_tensor * build_enc_block(ggml_context * ctx, ggml_tensor * x, ggml_tensor * mask, const QwenAsrEncBlock & b,
                              int d_model, int n_heads, bool flash);

QwenAsrEncoderGraph build_encoder_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                        const EncoderTiming & t, bool flash);

QwenAsrPrefillGraph build_prefill_graph(ggml_context * ctx, const qwen_decoder::DecoderView & dec,
                                        const QwenAsrHParams & hp, causal_lm::KvCache & kv, int T_prompt, int T_enc,
                                        int prefix_len, int suffix_len, bool flash, bool last_only);

QwenAsrEncoderGraphBatched build_encoder_graph_batched(ggml_context * ctx, const QwenAsrWeights & w,
                                                       const QwenAsrHParams & hp, int n_chunks_max, int n_batch,
                                                       bool flash);

QwenAsrPrefillGraphBatched build_prefill_graph_batched(ggml_context * ctx, const qwen_decoder::DecoderView & dec,
                                                       causal_lm::KvCache & kv, int T_prompt_max, int T_enc_max,
                                                       int n_batch, bool flash);

QwenAsrStepGraphBatched build_step_graph_batched(ggml_context * ctx, const qwen_decoder::DecoderView & dec,
                                                 causal_lm::KvCache & kv, int max_n_kv, int n_batch, bool flash);

// The decoder step graph, arguments checked first, logging under "qwen3_asr".
inline constexpr char k_graph_tag[] = "qwen3_asr";
inline constexpr auto build_step_graph = &audio_lm::step_graph_of<k_graph_tag>;

}  // namespace vocrit::qwen3_asr
