// The decoder graphs of the audio-language-model recognisers with their arguments checked
// first: the one-token step and the batched prefill and step. Each logs "<tag> step: ...",
// "<tag> prefill(batched): invalid arg" or "<tag> step(batched): invalid arg" and returns an
// empty record when its arguments do not fit the cache.
#pragma once

#include "nn/causal_lm/kv_cache.h"
#include "nn/qwen_decoder/qwen_decoder.h"

namespace vocrit::audio_lm {

// What a single-sequence prefill graph keeps besides its prompt's own inputs.
struct PrefillStages {
    ggml_tensor * positions = nullptr;  // I32 [T_prompt] "dec.positions"
    ggml_tensor * attn_mask = nullptr;  // F16 [T_prompt, T_prompt] "dec.attn_mask"
    ggml_tensor * logits = nullptr;
    ggml_tensor * token_emb = nullptr;       // marked for dumps
    ggml_tensor * audio_injected = nullptr;  // marked for dumps
    qwen_decoder::PrefillTaps taps;
    ggml_cgraph * graph = nullptr;
};

// The decoder over the T prompt rows x with g's positions and mask into g.logits and g.taps,
// then gf expanded from the logits and the dumped stages and kept in g.graph; false (logged
// under tag) when either fails.
bool decode_prompt(ggml_context * ctx, ggml_cgraph * gf, const qwen_decoder::DecoderView & dec,
                   causal_lm::KvCache & kv, ggml_tensor * x, int T, bool flash, bool last_only, PrefillStages & g,
                   const char * tag);

qwen_decoder::StepGraph checked_step_graph(ggml_context * ctx, const qwen_decoder::DecoderView & dec,
                                           causal_lm::KvCache & kv, int max_n_kv, bool flash, const char * tag);

// Flash attention only; audio_rows is the longest audio run (at least 1).
qwen_decoder::PrefillGraphBatched checked_prefill_graph_batched(ggml_context * ctx,
                                                                const qwen_decoder::DecoderView & dec,
                                                                causal_lm::KvCache & kv, int T, int audio_rows,
                                                                int n_seq, bool flash, const char * tag);

// Flash attention only.
qwen_decoder::StepGraphBatched checked_step_graph_batched(ggml_context * ctx, const qwen_decoder::DecoderView & dec,
                                                          causal_lm::KvCache & kv, int max_n_kv, int n_seq, bool flash,
                                                          const char * tag);

// The prefill's dumps: "dec.token_emb", "dec.audio_injected", "dec.block.0.out", the last
// block's "dec.block.<n_layers - 1>.out" where there is one, "dec.out_before_head" and
// "dec.logits_raw". Nothing unless dumping.
void dump_prefill(ggml_tensor * token_emb, ggml_tensor * audio_injected, const qwen_decoder::PrefillTaps & taps,
                  ggml_tensor * logits, int n_layers);

// The same three bound to an architecture's tag, so that it offers them under its own names:
//     inline constexpr char k_graph_tag[] = "voxtral";
//     inline constexpr auto build_step_graph = &audio_lm::step_graph_of<k_graph_tag>;
template <const char * Tag>
qwen_decoder::StepGraph step_graph_of(ggml_context * ctx, const qwen_decoder::DecoderView & dec,
                                      causal_lm::KvCache & kv, int max_n_kv, bool flash) {
    return checked_step_graph(ctx, dec, kv, max_n_kv, flash, Tag);
}

template <const char * Tag>
qwen_decoder::PrefillGraphBatched prefill_graph_batched_of(ggml_context * ctx, const qwen_decoder::DecoderView & dec,
                                                           causal_lm::KvCache & kv, int T, int audio_rows, int n_seq,
                                                           bool flash) {
    return checked_prefill_graph_batched(ctx, dec, kv, T, audio_rows, n_seq, flash, Tag);
}

template <const char * Tag>
qwen_decoder::StepGraphBatched step_graph_batched_of(ggml_context * ctx, const qwen_decoder::DecoderView & dec,
                                                     causal_lm::KvCache & kv, int max_n_kv, int n_seq, bool flash) {
    return checked_step_graph_batched(ctx, dec, kv, max_n_kv, n_seq, flash, Tag);
}

}  // namespace vocrit::audio_lm
