// The voxtral_realtime networks as ggml graphs: the causal convolution embedder (whole clip
// and stream chunk with convolution caches), the causal sliding-window encoder with its
// projector (whole clip, batched, and stream chunk over the encoder ring), and the decoder
// graphs (prefill, step, verify, batched prefill and step). Each builder adds tensors to a
// caller's no-allocation context and returns its handles; a build that cannot be made
// returns a record whose graph is null, after one error line.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/voxtral_realtime/hparams.h"
#include "arch/voxtral_realtime/weights.h"
#include "ggml.h"
#include "nn/causal_lm/causal_lm.h"
#include "vocrit.h"

namespace vocrit::voxtral_realtime {

struct Session;
struct Model;

struct EmbedderBuild {
    ggml_tensor * mel_in = nullptr;  // "enc.mel.in" [n_mels, n_frames]
    ggml_tensor * out = nullptr;     // "enc.embedder.out" [d, T_enc]
    ggml_cgraph * graph = nullptr;
    int32_t T_enc = 0;
};

struct EncoderBuild {
    ggml_tensor * mel_in = nullptr;     // "enc.mel.in" [n_mels, n_frames]
    ggml_tensor * positions = nullptr;  // "enc.positions" I32 [T_enc]
    ggml_tensor * mask = nullptr;       // "enc.attn_mask" F16 [T_enc, T_enc]
    ggml_tensor * output = nullptr;     // the projector output
    ggml_tensor * embedder_out = nullptr;
    ggml_tensor * enc_out = nullptr;    // "enc.out" [d, T_enc]
    ggml_tensor * proj_out = nullptr;   // "proj.out" [h, n_audio]
    std::vector<ggml_tensor *> block_outs;
    ggml_cgraph * graph = nullptr;
    int32_t T_enc = 0;
    int32_t n_audio = 0;
};

struct EncoderBuildBatched {
    ggml_tensor * mel_in = nullptr;     // "enc.mel.in.batched" [n_mels, n_frames, B]
    ggml_tensor * positions = nullptr;  // "enc.positions.batched" I32 [T_enc]
    ggml_tensor * mask = nullptr;       // "enc.attn_mask.batched" F16 [T_enc, T_enc]
    ggml_tensor * output = nullptr;     // "proj.out.batched" [h, n_audio, B]
    ggml_cgraph * graph = nullptr;
    int32_t T_enc = 0;
    int32_t n_audio = 0;
    int32_t n_batch = 0;
};

struct EmbedderChunkBuild {
    ggml_tensor * mel_in = nullptr;       // "enc.mel.chunk.in" [n_mels, n_new_mel]
    ggml_tensor * conv0_cache = nullptr;  // "enc.conv0.cache" [n_mels, 2]
    ggml_tensor * conv1_cache = nullptr;  // "enc.conv1.cache" [d, 1]
    ggml_tensor * out = nullptr;          // "enc.embedder.chunk.out" [d, n_new_mel / 2]
    ggml_tensor * conv1_next = nullptr;   // "enc.conv1.cache.next" [d, 1]
    ggml_cgraph * graph = nullptr;
    int32_t n_out = 0;
};

struct EncoderChunkBuild {
    ggml_tensor * embed_in = nullptr;   // "enc.chunk.embed_in" [d, n_new]
    ggml_tensor * positions = nullptr;  // "enc.chunk.positions" I32 [n_new]
    ggml_tensor * mask = nullptr;       // "enc.chunk.mask" F16 [read_len, n_new]
    ggml_tensor * output = nullptr;     // "enc.chunk.proj_out" [h, n_new / ds]
    ggml_tensor * enc_out = nullptr;    // "enc.chunk.enc_out" [d, n_new]
    ggml_cgraph * graph = nullptr;
    int32_t n_new = 0;
    int32_t read_len = 0;
    int32_t n_audio = 0;
};

struct PrefillBuild {
    ggml_tensor * input_ids = nullptr;  // "dec.input_ids" I32 [T]
    ggml_tensor * audio_in = nullptr;   // "dec.audio_in" [h, T]
    ggml_tensor * positions = nullptr;  // "dec.positions" I32 [T]
    ggml_tensor * mask = nullptr;       // "dec.attn_mask" F16 [T, T]
    ggml_tensor * logits = nullptr;     // "dec.logits_raw" [V] (or the all-rows logits)
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * audio_injected = nullptr;
    ggml_tensor * block0 = nullptr;
    ggml_tensor * block_mid = nullptr;
    ggml_tensor * block_last = nullptr;
    ggml_tensor * out_before_head = nullptr;
    ggml_tensor * logits_all = nullptr;  // "dec.logits_all" [V, T]
    ggml_cgraph * graph = nullptr;
    int32_t T = 0;
};

struct StepBuild {
    ggml_tensor * input_id = nullptr;  // "step.input_id" I32 [1]
    ggml_tensor * audio_in = nullptr;  // "step.audio_in" [h, 1]
    ggml_tensor * position = nullptr;  // "step.position" I32 [1]
    ggml_tensor * kv_idx = nullptr;    // "step.kv_idx" I64 [1]
    ggml_tensor * mask = nullptr;      // "step.mask" F16 [max_n_kv, 1]
    ggml_tensor * argmax = nullptr;    // "step.argmax" I32 [1]
    ggml_tensor * logits = nullptr;    // "step.logits" [V]
    ggml_cgraph * graph = nullptr;
    int32_t max_n_kv = 0;
};

struct VerifyBuild {
    ggml_tensor * input_ids = nullptr;  // "verify.input_ids" I32 [T_verify]
    ggml_tensor * audio = nullptr;      // "verify.audio" [h, T_verify]
    ggml_tensor * positions = nullptr;  // "verify.positions" I32 [T_verify]
    ggml_tensor * kv_idx = nullptr;     // "verify.kv_idx" I64 [T_verify]
    ggml_tensor * mask = nullptr;       // "verify.mask" F16 [max_n_kv, T_verify]
    ggml_tensor * argmax = nullptr;     // "verify.argmax" I32 [T_verify]
    ggml_tensor * logits = nullptr;     // "verify.logits" [V, T_verify]
    ggml_cgraph * graph = nullptr;
    int32_t T_verify = 0;
    int32_t max_n_kv = 0;
};

struct PrefillBuildBatched {
    ggml_tensor * input_ids = nullptr;    // "dec.batched.input_ids" I32 [T, B]
    ggml_tensor * audio_dense = nullptr;  // "dec.batched.audio_dense" [h, T * B]
    ggml_tensor * positions = nullptr;    // "dec.batched.positions" I32 [T]
    ggml_tensor * mask = nullptr;         // "dec.batched.mask" F16 [T, T]
    ggml_tensor * kv_idx = nullptr;       // "dec.batched.kv_idx" I64 [T, B]
    ggml_tensor * last_idx = nullptr;     // "dec.batched.last_idx" I32 [1, B]
    ggml_tensor * argmax = nullptr;       // "dec.batched.argmax" I32 [B]
    ggml_tensor * logits = nullptr;       // [V, B]
    ggml_cgraph * graph = nullptr;
    int32_t T = 0;
    int32_t B = 0;
};

struct StepBuildBatched {
    ggml_tensor * input_ids = nullptr;  // "step.batched.input_ids" I32 [B]
    ggml_tensor * audio_in = nullptr;   // "step.batched.audio_in" [h, B]
    ggml_tensor * position = nullptr;   // "step.batched.position" I32 [B]
    ggml_tensor * kv_idx = nullptr;     // "step.batched.kv_idx" I64 [1, B]
    ggml_tensor * mask = nullptr;       // "step.batched.mask" F16 [max_n_kv, 1, 1, B]
    ggml_tensor * argmax = nullptr;     // "step.batched.argmax" I32 [B]
    ggml_tensor * logits = nullptr;     // [V, B]
    ggml_cgraph * graph = nullptr;
    int32_t max_n_kv = 0;
    int32_t B = 0;
};

// Encoder frames after the embedder's stride-2 convolution.
inline int encoder_frames(int n_mel_frames) { return (n_mel_frames - 2) / 2 + 1; }

EmbedderBuild build_embedder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int n_mel_frames);
EncoderBuild build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int n_mel_frames,
                                 bool flash);
EncoderBuildBatched build_encoder_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                                int n_mel_frames, int n_batch, bool flash);
EmbedderChunkBuild build_embedder_chunk_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                              int n_new_mel);
EncoderChunkBuild build_encoder_chunk_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                            const causal_lm::KvCache & ring, int n_new, int write_slot,
                                            int read_start, int read_len, bool flash);

// The per-layer FFN-norm weights scaled by the delay conditioning, cached per delay.
vocrit_status compute_ada_scales(Session & s, const Model & m, int n_delay);

PrefillBuild build_prefill_graph(ggml_context * ctx, const Weights & w, const HParams & hp, causal_lm::KvCache & kv,
                                 ggml_tensor * ada, int T, bool flash, bool all_logits);
StepBuild build_step_graph(ggml_context * ctx, const Weights & w, const HParams & hp, causal_lm::KvCache & kv,
                           ggml_tensor * ada, int max_n_kv, bool flash);
VerifyBuild build_verify_graph(ggml_context * ctx, const Weights & w, const HParams & hp, causal_lm::KvCache & kv,
                               ggml_tensor * ada, int T_verify, int max_n_kv, bool flash);
PrefillBuildBatched build_prefill_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                                causal_lm::KvCache & kv, ggml_tensor * ada, int T, int n_batch,
                                                bool flash);
StepBuildBatched build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          causal_lm::KvCache & kv, ggml_tensor * ada, int max_n_kv, int n_batch,
                                          bool flash);

// Host helpers: the causal sliding-window mask (query i sees key j when j <= i and
// i - j < window) and the plain causal mask, both F16 [T, T].
std::vector<ggml_fp16_t> sliding_causal_mask(int T, int window);

}  // namespace vocrit::voxtral_realtime
