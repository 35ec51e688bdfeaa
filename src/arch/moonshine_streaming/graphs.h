// The moonshine_streaming compute graphs: the encoder over a window of raw PCM with one
// sliding-window mask per layer, the adapter with learned absolute positions, the three ways
// of filling the decoder's cross keys and values, the one-token decoder step and the batched
// fill and step. A builder that cannot build logs one line and returns a record without a
// graph.
#pragma once

#include <string>
#include <vector>

#include "arch/moonshine_streaming/hparams.h"
#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "arch/moonshine_streaming/weights.h"
#include "ggml.h"
#include "nn/enc_dec_kv_cache.h"
#include "nn/moonshine/graph_parts.h"

namespace vocrit::moonshine_streaming {

// A named intermediate kept for the tensor dumps, with its dump file name and stage (the
// record the offline recogniser uses too).
using Tap = moonshine::GraphTap;

struct EncoderBuild {
    ggml_tensor * pcm_in = nullptr;           // "enc.audio.in" F32 [n_samples]
    std::vector<ggml_tensor *> masks;         // "enc.swa_mask.<l>" F32 [T, T], one per layer
    ggml_tensor * out = nullptr;              // "enc.final" F32 [d, T]
    std::vector<Tap> taps;
    ggml_cgraph * graph = nullptr;
    int T = 0;
};

struct AdapterBuild {
    ggml_tensor * frames_in = nullptr;  // "adapter.encoder_in" F32 [d, n]
    ggml_tensor * pos_ids = nullptr;    // "adapter.pos_ids" I32 [n]
    ggml_tensor * out = nullptr;        // "adapter.out" F32 [D, n]
    ggml_tensor * pos_emb = nullptr;    // "adapter.pos_emb"
    ggml_cgraph * graph = nullptr;
};

// The cross fill and the decoder step share this record.
struct DecoderBuild {
    ggml_tensor * token_ids = nullptr;    // "dec.token_ids" I32 [n_tokens]
    ggml_tensor * pos_ids = nullptr;      // "dec.pos_ids" I32 [n_tokens]
    ggml_tensor * encoder_in = nullptr;   // "dec.encoder_in_adapted" / "dec.encoder_out" (fills)
    ggml_tensor * causal_mask = nullptr;  // "dec.causal_mask" F32 [n_kv, n_tokens], two tokens or more
    ggml_tensor * out = nullptr;          // log-probabilities, or raw logits with argmax
    ggml_tensor * argmax = nullptr;       // "dec.argmax" I32 [1]
    std::vector<Tap> taps;                // first step only
    ggml_cgraph * graph = nullptr;
};

struct CrossKVProjectionBuild {
    ggml_tensor * frames_in = nullptr;  // "dec.encoder_in_adapted.proj" F32 [D, n]
    std::vector<ggml_tensor *> k_out;   // "xkv.proj.k.<l>" F32 [D, n]
    std::vector<ggml_tensor *> v_out;   // "xkv.proj.v.<l>"
    ggml_cgraph * graph = nullptr;
};

struct CrossKVCommitBuild {
    std::vector<ggml_tensor *> k_in;  // "xkv.commit.k_in.<l>" F32 [D, T]
    std::vector<ggml_tensor *> v_in;  // "xkv.commit.v_in.<l>"
    ggml_cgraph * graph = nullptr;
};

// The one-sequence step, built once per decode and fed every token (see nn::SingleStepFeed);
// its inputs are nn::single_step_inputs'.
struct StepBuild : nn::StepInputs {
    ggml_tensor * argmax = nullptr;  // "step.argmax" I32 [1]
    int kv_window = 0;
    ggml_cgraph * graph = nullptr;
};

// Its inputs are the shared batched step's (see nn::batched_step_inputs).
struct BatchedStepBuild : nn::StepInputs {
    ggml_tensor * argmax = nullptr;  // "step.argmax" I32 [n]
    int kv_window = 0;
    int n = 0;
    ggml_cgraph * graph = nullptr;
};

// T × T floats, row i the query frame: 0 where key j is visible (j <= i and i − j < left, or
// j > i and j − i < right), −∞ elsewhere. T <= 0 writes nothing.
void build_sliding_window_mask(int T, int left, int right, float * out);

// Whether block i of n is one of the dumped ones.
bool dump_block_index(int i, int n);

// The decoder's rotated dimensions and padded head size.
int decoder_n_rot(const MoonshineStreamingHParams & hp);
int padded_head_dim(const MoonshineStreamingHParams & hp, int head_dim);

EncoderBuild build_encoder_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                 const MoonshineStreamingHParams & hp, int n_samples, bool flash);
AdapterBuild build_adapter_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                 const MoonshineStreamingHParams & hp, int n_frames);
DecoderBuild build_cross_kv_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                  const MoonshineStreamingHParams & hp, MoonshineStreamingKvCache & cache, int T);
CrossKVProjectionBuild build_cross_kv_projection_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                                       const MoonshineStreamingHParams & hp, int n_frames);
CrossKVCommitBuild build_cross_kv_commit_graph(ggml_context * ctx, const MoonshineStreamingHParams & hp,
                                               MoonshineStreamingKvCache & cache, int T);
DecoderBuild build_decoder_graph_kv(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                    const MoonshineStreamingHParams & hp, MoonshineStreamingKvCache & cache,
                                    int n_tokens, int n_past, int T, bool argmax, bool flash);
// One token at the runtime position and cache row of its inputs, attending over a window of
// kv_window self positions (at most the cache's n_ctx) under the step mask and over the first T
// cached encoder frames (at most the cache's n_enc).
StepBuild build_step_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                           const MoonshineStreamingHParams & hp, MoonshineStreamingKvCache & cache, int kv_window,
                           int T, bool flash);
DecoderBuild build_cross_kv_graph_batched(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                          const MoonshineStreamingHParams & hp, MoonshineStreamingKvCache & cache,
                                          int T_max, int n);
BatchedStepBuild build_step_graph_batched(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                          const MoonshineStreamingHParams & hp, MoonshineStreamingKvCache & cache,
                                          int kv_window, int T_max, int n, bool flash);

}  // namespace vocrit::moonshine_streaming
