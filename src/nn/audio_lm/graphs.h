// The decoder graphs of the audio-language-model recognisers with their arguments checked
// first: the one-token step and the batched prefill and step. Each logs "<tag> step: ...",
// "<tag> prefill(batched): invalid arg" or "<tag> step(batched): invalid arg" and returns an
// empty record when its arguments do not fit the cache.
#pragma once

#include "nn/causal_lm/kv_cache.h"
#include "nn/qwen_decoder/qwen_decoder.h"

namespace vocrit::audio_lm {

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

}  // namespace vocrit::audio_lm
