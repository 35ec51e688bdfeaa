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

// A single-sequence prefill whose prompt embeddings take the audio rows in place of the
// placeholders between prefix_len and T_prompt - suffix_len.
struct SplicedPrefillGraph {
    ggml_tensor * input_ids = nullptr;  // I32 [T_prompt] "dec.input_ids"
    ggml_tensor * audio_in = nullptr;   // F32 [width, T_audio] "dec.audio_in"; null without audio
    ggml_tensor * positions = nullptr;  // I32 [T_prompt] "dec.positions"
    ggml_tensor * attn_mask = nullptr;  // F16 [T_prompt, T_prompt] "dec.attn_mask"
    ggml_tensor * logits = nullptr;     // [V]
    ggml_tensor * token_emb = nullptr;  // marked for dumps when named
    ggml_tensor * audio_injected = nullptr;
    ggml_tensor * block0_out = nullptr;
    ggml_tensor * block_mid_out = nullptr;
    ggml_tensor * block_last_out = nullptr;
    ggml_tensor * out_before_head = nullptr;
    ggml_tensor * logits_dump = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t T_prompt = 0;
    int32_t T_audio = 0;
    int32_t prefix_len = 0;
    int32_t suffix_len = 0;
};

// The names an architecture gives the spliced prefill's stages.
struct SplicedPrefillNames {
    const char * tag = nullptr;        // "<arch> decoder": messages and graph checks
    const char * token_emb = nullptr;  // null: the embedding is not dumped on its own
    const char * spliced = nullptr;    // the prompt rows with the audio in
    const char * logits = nullptr;
};

// Checks the lengths against each other and the cache (logged under names.tag), then builds the
// prefill with audio rows of `width` values; a null graph when it fails. T_audio may be 0.
SplicedPrefillGraph build_spliced_prefill(ggml_context * ctx, const qwen_decoder::DecoderView & dec,
                                          causal_lm::KvCache & kv, int width, int T_prompt, int T_audio,
                                          int prefix_len, int suffix_len, bool flash, bool last_only,
                                          const SplicedPrefillNames & names);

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
