// The sensevoice model and session classes and the architecture record "sensevoice": a
// non-autoregressive SAN-M encoder over Kaldi filterbank frames with four learned queries in
// front, and a CTC head decoded greedily on the host.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "arch/sensevoice/hparams.h"
#include "arch/sensevoice/weights.h"
#include "audio/kaldi_fbank.h"
#include "core/backend/backend.h"
#include "core/model/arch.h"
#include "core/model/model.h"
#include "core/session/session.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit::sensevoice {

struct SenseVoiceModel : vocrit_model {
    SenseVoiceModel();
    ~SenseVoiceModel() override;
    const Tokenizer * tokenizer() const override { return &tok; }

    Tokenizer tok;
    SenseVoiceHParams hparams;
    SenseVoiceWeights weights;
    ggml_context * weight_ctx = nullptr;  // the file's tensor descriptions (owned)
    BackendPlan plan;                     // owns the backends holding the weights
    ggml_backend_buffer_t weight_buf = nullptr;
    std::unique_ptr<KaldiFbankFrontend> frontend;
};

struct SenseVoiceSession : vocrit_session {
    SenseVoiceSession();
    ~SenseVoiceSession() override;

    std::vector<float> features;   // LFR frames of the last run, [d_input, T(, B)]
    std::vector<float> pos_table;  // position rows for the frames and queries
    std::vector<float> log_probs;  // CTC log-probabilities, [vocab_size, T + 4(, B)]
    std::vector<int32_t> token_ids;
    // The session's own compute backends, one per backend of the model's plan and in its
    // order: runs on several sessions of one model never share a backend instance.
    std::vector<ggml_backend_t> backends;
};

// Hooks of the record.
vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out);
vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out);
vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params);
vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * n_samples, int count,
                        const vocrit_run_params * params);

extern const Arch arch;

}  // namespace vocrit::sensevoice
