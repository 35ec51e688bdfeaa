// The Voxtral model and session classes and the architecture record "voxtral": a Whisper-style
// encoder over fixed Mel chunks, a projector that stacks neighbouring frames into decoder
// embeddings, and a language model prompted with special tokens around them that writes the
// transcript, a translation or the answer to a free instruction.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "arch/voxtral/hparams.h"
#include "arch/voxtral/weights.h"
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

namespace vocrit::voxtral {

constexpr const char * k_default_variant = "voxtral-mini-3b-2507";

// Ids of the prompt's special tokens, -1 until resolved.
struct PromptSpecials {
    int32_t bos = -1;
    int32_t inst = -1;
    int32_t begin_audio = -1;
    int32_t inst_end = -1;
    int32_t transcribe = -1;
    int32_t eos = -1;
};

// Read-only once loaded; shared by the model's sessions.
struct VoxtralModel : vocrit_model {
    VoxtralModel() = default;
    ~VoxtralModel() override;
    const Tokenizer * tokenizer() const override { return &tok; }

    Tokenizer tok;
    VoxtralHParams hparams;
    VoxtralWeights weights;
    ggml_context * weight_ctx = nullptr;
    BackendPlan plan;
    ggml_backend_buffer_t weight_buffer = nullptr;
    causal_lm::PackedGateUpHandles packed_gate_up;
    std::unique_ptr<MelFrontend> mel;
    PromptSpecials specials;
    qwen_decoder::DecoderView decoder;  // the decoder weights as the graphs read them
};

struct VoxtralSession : vocrit_session {
    VoxtralSession() = default;
    ~VoxtralSession() override;

    causal_lm::KvCache kv;
    causal_lm::KvCache kv_batched;
    int32_t kv_batched_n = 0;
    int32_t kv_batched_ctx = 0;
    std::vector<float> mel;
    std::vector<float> audio_emb;
    bool enc_flash = true;
    bool dec_flash = true;
    nn::SessionCpuBackend cpu;  // the session's own compute backend
};

void apply_family_invariants(VoxtralModel & model);

// Looks up the prompt's control tokens and copies the begin- and end-of-sequence ids; 4 (logged)
// when one is missing.
vocrit_status resolve_specials(const Tokenizer & tok, const VoxtralHParams & hp, PromptSpecials & out);

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out);
vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out);
vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params);
vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * n_samples, int n,
                        const vocrit_run_params * params);

extern const Arch arch;

}  // namespace vocrit::voxtral
