// The granite_nar graph builders: the encoder with its CTC heads and the concatenation of the
// layers the projector reads, the windowed Q-Former projector, and the single language-model
// pass without a mask. Each builds into a context the caller made without data; a missing
// graph means it cannot be built (status 4 for the caller), after an error line.
#pragma once

#include "arch/granite_nar/hparams.h"
#include "arch/granite_nar/weights.h"
#include "ggml.h"

namespace vocrit::granite_nar {

// Nodes of the session's scheduler; every graph here is smaller.
constexpr int k_sched_graph_nodes = 32768;

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;           // F32 [I, T]
    ggml_tensor * pos_rows = nullptr;         // I32 [2S - 1]
    ggml_tensor * last_block_mask = nullptr;  // F32 [S, S, n]
    ggml_tensor * zero_pad = nullptr;         // F32 [E, n*S - T], null when T fills the blocks
    ggml_tensor * cat_out = nullptr;          // [E * entries, T]
    ggml_tensor * ctc_logits = nullptr;       // [O, T], null when no block conditions
    ggml_tensor * bpe_logits = nullptr;       // [Ob, T], null without a BPE head
    ggml_tensor * mid_blank_probs = nullptr;  // [T], null with ctc_logits
    ggml_cgraph * graph = nullptr;
    ggml_tensor * input_linear_out = nullptr;
    ggml_tensor * block0 = nullptr;
    ggml_tensor * block_mid_before = nullptr;  // block L/2 - 1, before its conditioning
    ggml_tensor * block_mid = nullptr;         // block L/2
    ggml_tensor * block_last = nullptr;
    ggml_tensor * ctc_logits_dump = nullptr;
    ggml_tensor * block0_post_ff1 = nullptr;
    ggml_tensor * block0_post_attn = nullptr;
    ggml_tensor * block0_post_conv = nullptr;
    ggml_tensor * block0_post_ff2 = nullptr;
    int32_t n = 0;  // attention blocks ceil(T / S)
    int32_t r = 0;  // frames of the last block
};
EncoderGraph build_encoder_graph(ggml_context * ctx, const GraniteNarWeights & w, const GraniteNarHParams & hp, int T,
                                 bool flash);

struct ProjectorGraph {
    ggml_tensor * enc_in = nullptr;      // "proj.enc_in", F32 [G*N, T]
    ggml_tensor * t_pad_zero = nullptr;  // "proj.t_pad_zero", F32 [P, pad], null without padding
    ggml_tensor * out = nullptr;         // "proj.out", [llm_dim, nw*q]
    ggml_tensor * qformer_out = nullptr;
    ggml_tensor * dump_out = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t n_windows = 0;
    int32_t n_audio = 0;
    int32_t n_pad = 0;
};
ProjectorGraph build_projector_graph(ggml_context * ctx, const GraniteNarWeights & w, const GraniteNarHParams & hp,
                                     int T);

struct ForwardGraph {
    ggml_tensor * audio_in = nullptr;   // "dec.audio_in", F32 [D, na]
    ggml_tensor * text_ids = nullptr;   // "dec.text_ids", I32 [nt]
    ggml_tensor * positions = nullptr;  // "dec.positions", I32 [na + nt]
    ggml_tensor * text_logits = nullptr;  // "dec.text_logits", [V, nt]
    ggml_tensor * flat_embeds = nullptr;
    ggml_tensor * dump_logits = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t na = 0;
    int32_t nt = 0;
    int32_t total = 0;
};
ForwardGraph build_forward_graph(ggml_context * ctx, const GraniteNarWeights & w, const GraniteNarHParams & hp, int na,
                                 int nt);

}  // namespace vocrit::granite_nar
