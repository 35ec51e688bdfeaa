// The granite_nar model and session classes and the architecture record
// "granite_speech_nar": a Granite recogniser that reads its transcript off one
// language-model pass without a causal mask over the audio embeddings and an initial
// hypothesis from the encoder's BPE CTC head, spread over insertion slots.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "arch/granite_nar/hparams.h"
#include "arch/granite_nar/weights.h"
#include "audio/mel_frontend.h"
#include "core/backend/backend.h"
#include "core/model/arch.h"
#include "core/model/family_invariants.h"
#include "core/model/model.h"
#include "nn/granite/model.h"
#include "core/session/session.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit::granite_nar {

// The family's model record, nothing of its own.
struct GraniteNarModel : granite_common::Model<GraniteNarHParams, GraniteNarWeights> {};

struct GraniteNarSession : vocrit_session {
    GraniteNarSession();
    ~GraniteNarSession() override;

    std::vector<float> features;    // stacked Mel frames, 2 x num_mels per frame
    std::vector<float> cat_layers;  // the encoder layers the projector reads, G*N per frame
    std::vector<float> ctc_logits;  // mid-layer character CTC logits, O per frame (kept for dumps)
    std::vector<float> bpe_logits;  // BPE CTC logits, Ob per frame
    std::vector<float> audio_embd;  // llm_dim per audio token
    int32_t n_frames = 0;
    int32_t n_audio = 0;
    bool enc_flash = false;  // handed to the encoder builder, which does not consult it
    bool dec_flash = false;  // not consulted
};

// Hooks of the record.
vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out);
vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out);
vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params);

// The capability invariants shared with the other untimed recognisers.
using untimed_family::apply_family_invariants;

// Fused BatchNorm scale and shift of every encoder block, on the plan's last backend. 0, 4 or 7.
vocrit_status fuse_batch_norm(GraniteNarModel & m);

// Host inputs of the encoder, the granite family's.
std::vector<int32_t> precompute_pos_rows(int S, int M);
std::vector<float> precompute_last_block_mask(int S, int r);
// Stacked Mel frames: pairs of frames, 2 x num_mels values each.
vocrit_status compute_mel_encoder_input(const MelFrontend & mel, const float * samples, int n_samples, int n_threads,
                                        std::vector<float> & out, int & n_stacked);

extern const Arch arch;

}  // namespace vocrit::granite_nar
