// The cohere_asr recogniser: canary's design (FastConformer encoder, projection to the decoder
// width, pre-norm transformer decoder over cached cross keys and values) with one fixed prompt
// and the token embedding as output head. Model and session classes, the record and its hooks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "arch/cohere/graphs.h"
#include "arch/cohere/hparams.h"
#include "arch/cohere/weights.h"
#include "audio/mel_frontend.h"
#include "core/backend/backend.h"
#include "core/model/arch.h"
#include "core/model/model.h"
#include "nn/enc_dec/model.h"
#include "nn/enc_dec/runner.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit::cohere {

extern const char * const k_default_variant;

struct CohereModel : enc_dec::EncDecModel {
    CohereHParams hparams;
    CohereWeights weights;
};

struct CohereSession : enc_dec::EncDecSession {};

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out);
vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out);
vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params);
vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * counts, int n,
                        const vocrit_run_params * params);

// Adds each encoder block's Q bias to its pos_bias_u and pos_bias_v and drops the Q bias.
void fuse_encoder_q_bias(CohereModel & model);

// The ten prompt ids for a language ("en" when null); 1 (after "cohere run: unknown prompt
// token" when `loud`) for a piece the vocabulary lacks or whose id lies outside the embedding.
vocrit_status build_prompt(const CohereModel & model, const char * language, std::vector<int> & out, bool loud);

enc_dec::ModelView model_view(const CohereModel & model);

extern const Arch arch;

}  // namespace vocrit::cohere
