// The moonshine recogniser: raw 16 kHz samples → convolution stem → transformer encoder →
// greedy transformer decoder over cached cross keys and values. Model and session classes,
// the record "moonshine" and its hooks.
#pragma once

#include <vector>

#include "arch/moonshine/hparams.h"
#include "arch/moonshine/weights.h"
#include "core/backend/backend.h"
#include "core/model/arch.h"
#include "core/model/model.h"
#include "core/session/session.h"
#include "ggml-backend.h"
#include "nn/moonshine/model.h"
#include "nn/moonshine/moonshine.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit::moonshine {

extern const char * const k_default_variant;

struct MoonshineModel : FamilyModel<MoonshineHParams, MoonshineWeights> {};

// Everything a run writes belongs to the session, the backend instances it computes on
// included: the model is shared by sessions on several threads.
struct MoonshineSession : vocrit_session {
    MoonshineSession() = default;
    ~MoonshineSession() override;

    std::vector<float> enc_out;  // T_enc frames of d_model values, frame after frame
    int32_t T_enc = 0;
    MoonshineKvCache kv;
    bool enc_flash = true;
    bool dec_flash = true;
    // Test switch: decode one graph per token, as runs with tensor dumps do (one step graph
    // built per run is otherwise fed every token).
    bool graph_per_token = false;
};

// Hooks of the record.
vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out);
vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out);
vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params);
vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * counts, int n,
                        const vocrit_run_params * params);

// The serial fallback: one run per utterance.
vocrit_status run_batch_serial(vocrit_session * session, const float * const * samples, const int * counts, int n,
                               const vocrit_run_params * params);
// The lock-step batched decode, whatever the backend (run_batch takes it on GPU backends
// only; tests call it directly).
vocrit_status run_batch_batched(MoonshineSession * session, const float * const * samples, const int * counts,
                                int n);

// True when batches run one utterance at a time: the primary backend is cpu, accel or none, or
// dumps are on.
bool per_step_decoding(const MoonshineModel & model);

// True when a single run decodes one token graph at a time: dumps are on (one step's own graph
// is dumped), or a CPU-class backend decodes without the fused attention, whose plain softmax
// over the step graph's wider window would sum in another order. Otherwise one step graph is
// built per run and fed every token.
bool decodes_per_token(const MoonshineSession & session, const MoonshineModel & model);

extern const Arch arch;

}  // namespace vocrit::moonshine
