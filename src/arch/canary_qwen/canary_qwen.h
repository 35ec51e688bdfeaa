// The canary_qwen model and session classes and the architecture record "canary_qwen": a
// FastConformer audio encoder whose frames, projected to the language-model width, take the
// place of placeholder tokens in a fixed chat prompt read by a Qwen-style language model that
// writes the transcript greedily.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "arch/canary_qwen/hparams.h"
#include "arch/canary_qwen/weights.h"
#include "audio/mel_frontend.h"
#include "core/model/arch.h"
#include "core/model/family_invariants.h"
#include "core/model/loader.h"
#include "nn/audio_lm/recogniser.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit::canary_qwen {

// Of the chat pieces only "<|im_start|>", "<|im_end|>", "user" and "assistant" are looked up.
using audio_lm::ChatTokens;

// Read-only once loaded; shared by the model's sessions.
struct CanaryQwenModel : audio_lm::LmModel {
    ~CanaryQwenModel() override;

    CanaryQwenHParams hparams;
    CanaryQwenWeights weights;
    ggml_context * bn_ctx = nullptr;  // folded batch norms, on the plan's last (CPU) backend
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context * conv_promo_ctx = nullptr;  // F32 copies of F16 convolution weights
    ggml_backend_buffer_t conv_promo_buffer = nullptr;
    ggml_context * linear_promo_ctx = nullptr;  // F32 copies of BF16 linear weights (CPU)
    ggml_backend_buffer_t linear_promo_buffer = nullptr;
    std::unique_ptr<MelFrontend> mel;
    std::vector<int32_t> prefix_ids;  // the prompt before the audio
    std::vector<int32_t> suffix_ids;  // the prompt after the audio
    ChatTokens chat;
};

struct CanaryQwenSession : audio_lm::LmSession {
    std::vector<float> mel;
    std::vector<float> pos_emb;
    std::vector<float> inv_freq;
    std::vector<float> audio_emb;
    bool flash_encoder = false;
    bool flash_decoder = true;
};

// The capability invariants, one body with granite_nar's.
using untimed_family::apply_family_invariants;

// The compute-context reset shared by the language-model recognisers.
inline vocrit_status reset_ctx(SessionCore & session, int n_mib) { return nn::reset_compute_ctx(session, n_mib); }

// Looks up the four chat pieces; 4 after one error line for the first one missing.
vocrit_status resolve_chat_tokens(const Tokenizer & tok, ChatTokens & out);

// Tokenises the fixed prompt around the audio into the model's prefix and suffix ids.
vocrit_status build_static_prompt_segments(CanaryQwenModel & model);

vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out);
vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params);
vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * n_samples, int n,
                        const vocrit_run_params * params);

extern const Arch arch;

}  // namespace vocrit::canary_qwen
