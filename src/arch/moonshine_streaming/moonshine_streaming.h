// The streaming Moonshine recogniser: raw 16 kHz samples → frame embedder with causal strided
// convolutions → sliding-window transformer encoder → adapter with learned positions → greedy
// rotary decoder over cached cross keys and values. Model and session classes and the record.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "arch/moonshine_streaming/hparams.h"
#include "arch/moonshine_streaming/weights.h"
#include "core/backend/backend.h"
#include "core/model/arch.h"
#include "core/model/model.h"
#include "core/session/session.h"
#include "ggml-backend.h"
#include "nn/moonshine/model.h"
#include "nn/moonshine/moonshine.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit::moonshine_streaming {

extern const char * const k_default_variant;

// The decoder cache: the family's cache (same layouts, same release).
using MoonshineStreamingKvCache = moonshine::MoonshineKvCache;

struct MoonshineStreamingModel : moonshine::FamilyModel<MoonshineStreamingHParams, MoonshineStreamingWeights> {};

// Everything a run or a stream writes belongs to the session, its backend instances included.
struct MoonshineStreamingSession : vocrit_session {
    MoonshineStreamingSession() = default;
    ~MoonshineStreamingSession() override;

    MoonshineStreamingKvCache kv;
    bool enc_flash = true;
    bool dec_flash = true;
    // Test switch: decode one graph per token, as runs with tensor dumps do (one step graph
    // built per run is otherwise fed every token).
    bool graph_per_token = false;
    std::vector<float> pending_pcm;
    int64_t pcm_start = 0;
    std::vector<std::vector<float>> host_cross_k;  // per decoder layer: D floats per committed frame
    std::vector<std::vector<float>> host_cross_v;
    int32_t committed_frames = 0;
    int32_t decoded_frames = 0;
    std::deque<std::vector<int>> history;
    int32_t left_context = 0;
    int32_t right_lookahead = 0;
    int32_t warmup_margin = 0;
    int32_t samples_per_frame = 0;
    int32_t partial_interval = 0;
};

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out);
vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out);

// The family's fixed capabilities, and streaming.
void apply_family_invariants(vocrit_model & model);

// Makes the session's single-sequence cache fit T encoder frames and a decode of `budget`
// positions (the model's position count when below 1): reused while its n_enc is T and its
// n_ctx holds the budget, otherwise made anew on the session's primary backend instance.
// 0, 8 when the session has no backend instances, 7 when the cache cannot be allocated.
vocrit_status ensure_kv_cache_for_T(MoonshineStreamingSession * session, MoonshineStreamingModel * model, int T,
                                    int budget = 0);

// The record "moonshine_streaming": offline and batch runs, streams, the "MSST" stream block.
extern const Arch arch;

}  // namespace vocrit::moonshine_streaming
