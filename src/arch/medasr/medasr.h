// The medasr model and session classes and the architecture record "medasr": a conformer
// encoder with weighted residuals, rotary attention and a CTC head.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "arch/medasr/hparams.h"
#include "arch/medasr/weights.h"
#include "audio/mel_frontend.h"
#include "core/backend/backend.h"
#include "core/model/arch.h"
#include "core/model/model.h"
#include "core/session/session.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "nn/conformer/model.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit::medasr {

struct MedAsrModel : conformer::Model<MedAsrHParams, MedAsrWeights> {
    std::unique_ptr<MelFrontend> frontend;  // engaged by load
};

struct MedAsrSession : vocrit_session {
    MedAsrSession() = default;
    void on_scratch_released() override;

    ggml_tensor * enc_out_tensor = nullptr;  // raw logits of the last run, inside the scratch
    std::vector<float> mel;                  // frame-major features
    std::vector<float> dump_host;            // final layer-norm output, only while dumping
    std::vector<float> enc_host;             // CTC logits of the current run
};

// Capabilities every medasr model announces whatever its file says: 16 kHz, no language
// detection, translation or streaming, token timestamps, feature bit 3.
void apply_family_invariants(vocrit_model & model);

// Milliseconds per encoder frame: hop · stride^layers · 1000 / sample rate (0 when the hop or
// rate is below 1); and that times max_pos_emb (0 when either is below 1).
int64_t medasr_ms_per_encoder_frame(const MedAsrHParams & hp);
int64_t medasr_max_audio_ms(const MedAsrHParams & hp);

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out);
vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out);
vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params);
vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * lengths, int count,
                        const vocrit_run_params * params);

extern const Arch arch;

}  // namespace vocrit::medasr
