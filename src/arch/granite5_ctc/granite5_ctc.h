// The granite5_ctc model and session classes and the architecture record
// "granite_speech5_ctc": an encoder-only Granite recogniser (conformer blocks with block-wise
// attention, time subsampling inside chosen blocks, one mid-layer self-conditioning step) whose
// CTC head is decoded greedily on the host.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "arch/granite5_ctc/hparams.h"
#include "arch/granite5_ctc/weights.h"
#include "audio/mel_frontend.h"
#include "core/backend/backend.h"
#include "core/model/arch.h"
#include "core/model/model.h"
#include "nn/granite/model.h"
#include "core/session/session.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit::granite5_ctc {

// The family's model record, nothing of its own.
struct Granite5CtcModel : granite_common::Model<Granite5CtcHParams, Granite5CtcWeights> {};

struct Granite5CtcSession : vocrit_session {
    Granite5CtcSession();
    ~Granite5CtcSession() override;

    // Encoder input of the last run or batch: I values per stacked frame, one padded block
    // per utterance in a batch.
    std::vector<float> enc_input;
    // CTC logits of the last run or batch: O values per encoder frame.
    std::vector<float> logits;
};

// Hooks of the record.
vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out);
vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out);
vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params);
vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * n_samples, int count,
                        const vocrit_run_params * params);

// 16 kHz input, no translation, feature bit 3; timestamps stay off.
void apply_family_invariants(vocrit_model & model);

// Fused BatchNorm scale and shift of every block, on the plan's last backend. 0, 4 or 7.
vocrit_status fuse_batch_norm(Granite5CtcModel & m);

extern const Arch arch;

}  // namespace vocrit::granite5_ctc
