// The granite model and session classes and the architecture record "granite_speech": a
// conformer encoder with block-wise attention, a windowed Q-Former projector and a Granite
// language model that writes the transcript inside a chat prompt.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch/granite/hparams.h"
#include "arch/granite/weights.h"
#include "audio/mel_frontend.h"
#include "core/backend/backend.h"
#include "core/model/arch.h"
#include "core/model/model.h"
#include "core/session/session.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "nn/causal_lm/gate_up.h"
#include "nn/causal_lm/kv_cache.h"
#include "nn/fused_rows.h"
#include "nn/granite/model.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit::granite {

struct ChatTokens {
    int32_t audio = -1;          // "<|audio|>"
    int32_t end_of_text = -1;    // "<|end_of_text|>"
    int32_t pad = -1;            // "<|pad|>"
    int32_t start_of_role = -1;  // "<|start_of_role|>", -1 when absent
    int32_t end_of_role = -1;    // "<|end_of_role|>", -1 when absent
};

struct GraniteModel : granite_common::Model<GraniteHParams, GraniteWeights> {
    GraniteModel();
    ~GraniteModel() override;

    nn::WeightHandles fused;                 // the decoder's [q; k; v] and [gate; up] matrices
    causal_lm::PackedGateUpHandles gate_up;  // [gate; up] copies where the two could not be fused
    std::string chat_template;
    ChatTokens chat;
};

struct GraniteSession : vocrit_session {
    GraniteSession();
    ~GraniteSession() override;

    std::vector<float> features;    // stacked Mel frames of the last run
    std::vector<float> audio_embd;  // D values per audio token of the last run
    int32_t n_audio = 0;
    bool enc_flash = false;  // kept for the flash overrides; no encoder graph reads it
    bool dec_flash = true;
    causal_lm::KvCache kv;
    causal_lm::KvCache kv_batched;
    int32_t batched_n_seq = 0;
    int32_t batched_n_ctx = 0;
};

// Hooks of the record.
vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out);
vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out);
vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params);
vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * n_samples, int count,
                        const vocrit_run_params * params);
vocrit_status run_validate(const vocrit_session * session, const vocrit_run_params * params);

// 0, or 4 (logged) when one of the required pieces is missing.
vocrit_status resolve_chat_tokens(const Tokenizer & tok, ChatTokens & out);

extern const Arch arch;

}  // namespace vocrit::granite

namespace vocrit::granite {
// The whole batch through vocrit::run_batch_serial with the offline run per utterance.
vocrit_status run_batch_serial(vocrit_session * session, const float * const * samples, const int * counts, int n,
                               const vocrit_run_params * params);
}  // namespace vocrit::granite

namespace vocrit::granite {
// Encoder input of the granite family (the shared bodies live in nn/granite).
// Stacked Mel frames of the samples (pairs of frames, 2 x n_mels values each).
vocrit_status compute_mel_encoder_input(const MelFrontend & mel, const float * samples, int n_samples, int n_threads,
                                        std::vector<float> & out, int & n_stacked);
// 2S - 1 relative-position table rows for the distances S-1 down to -(S-1).
std::vector<int32_t> precompute_pos_rows(int block_len, int max_pos);
// The last block's mask: its padding frames hidden from every query.
std::vector<float> precompute_last_block_mask(int block_len, int valid);
// Fused BatchNorm scale and shift of every encoder block, on the CPU backend. 0, 4 or 7.
vocrit_status fuse_batch_norm(GraniteModel & m);
}  // namespace vocrit::granite
