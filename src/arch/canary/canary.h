// The canary recogniser: FastConformer encoder, pre-norm transformer decoder over cached
// cross-attention keys and values, steered by a prompt of language, task and punctuation
// tokens. Model and session classes, the record "canary" and its hooks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "arch/canary/graphs.h"
#include "arch/canary/hparams.h"
#include "arch/canary/weights.h"
#include "audio/mel_frontend.h"
#include "core/backend/backend.h"
#include "core/model/arch.h"
#include "core/model/model.h"
#include "nn/enc_dec/model.h"
#include "nn/enc_dec/runner.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit::canary {

struct CanaryModel : enc_dec::EncDecModel {
    CanaryHParams hparams;
    CanaryWeights weights;
};

struct CanarySession : enc_dec::EncDecSession {};

// Hooks of the record.
vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out);
vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out);
vocrit_status run_validate(const vocrit_session * session, const vocrit_run_params * params);
vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params);
vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * counts, int n,
                        const vocrit_run_params * params);

// Load-time pieces.
void apply_family_invariants(vocrit_model & model);

// Prompting.
int find_language_id(const CanaryHParams & hp, const char * code);
bool translation_pair_allowed(const CanaryHParams & hp, const char * source, const char * target);
vocrit_status encode_canary2_prefix(const CanaryModel & model, const char * prefix, const std::string & language,
                                    std::vector<int> & out);
std::vector<int> build_prompt_canary(const CanaryHParams & hp, int source_id, int target_id, const std::string & task,
                                     bool pnc);
std::vector<int> build_prompt_canary2(const CanaryModel & model, const CanaryHParams & hp, int source_id, int target_id,
                                      bool pnc, const std::vector<int> & prefix);

// What the shared run bodies read of the model.
enc_dec::ModelView model_view(const CanaryModel & model);

extern const Arch arch;

}  // namespace vocrit::canary
