// The moss model and session classes and the architecture record "moss": a whisper-style audio
// encoder and adaptor whose vectors replace placeholder tokens of a prompt, and a Qwen-style
// language model that writes a speaker- and time-tagged transcript.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch/moss/hparams.h"
#include "arch/moss/weights.h"
#include "audio/mel_frontend.h"
#include "core/backend/backend.h"
#include "core/model/arch.h"
#include "core/model/loader.h"
#include "core/model/model.h"
#include "core/session/session.h"
#include "nn/causal_lm/causal_lm.h"
#include "nn/compute_scratch.h"
#include "nn/qwen_decoder/qwen_decoder.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit::moss {

// Read-only once loaded; shared by the model's sessions.
struct MossModel : vocrit_model {
    MossModel() = default;
    ~MossModel() override;
    const Tokenizer * tokenizer() const override { return &tok; }

    Tokenizer tok;
    MossHParams hparams;
    MossWeights weights;
    ggml_context * weight_ctx = nullptr;
    BackendPlan plan;
    ggml_backend_buffer_t weight_buffer = nullptr;
    causal_lm::PackedGateUpHandles packed_gate_up;
    std::unique_ptr<MelFrontend> mel;
    std::string chat_template;  // stored, unused
    qwen_decoder::DecoderView decoder;
};

struct MossSession : vocrit_session {
    MossSession() = default;
    ~MossSession() override;

    causal_lm::KvCache kv;
    causal_lm::KvCache kv_batched;
    int32_t kv_batched_n = 0;
    int32_t kv_batched_ctx = 0;
    std::vector<float> mel;
    std::vector<float> audio_embeddings;  // T_enc rows of hidden values
    bool enc_flash = true;
    bool dec_flash = true;
    nn::SessionCpuBackend cpu;  // the session's own compute backend
};

void apply_family_invariants(MossModel & model);

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out);
vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out);
vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params);
vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * n_samples, int n,
                        const vocrit_run_params * params);

extern const Arch arch;

}  // namespace vocrit::moss
