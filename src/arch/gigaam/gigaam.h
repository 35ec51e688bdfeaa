// The gigaam model and session classes and the architecture record "gigaam": a conformer
// encoder with rotary attention and a CTC or RNN-T head decoded on the host.
#pragma once

#include <vector>

#include "arch/gigaam/decode.h"
#include "arch/gigaam/frontend.h"
#include "arch/gigaam/hparams.h"
#include "arch/gigaam/weights.h"
#include "core/backend/backend.h"
#include "core/model/arch.h"
#include "core/model/model.h"
#include "core/session/session.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "nn/conformer/model.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit::gigaam {

struct GigaamModel : conformer::Model<GigaamHParams, GigaamWeights> {
    GigaamMelFrontend frontend;
    HostDecoderWeights host_decoder;
};

struct GigaamSession : vocrit_session {
    GigaamSession() = default;
    void on_scratch_released() override;

    ggml_tensor * enc_out_tensor = nullptr;  // inside the compute scratch
    std::vector<float> mel;                  // Mel-major features (one utterance or a packed batch)
    std::vector<float> enc_host;             // encoder output, frame-major
};

vocrit_status load(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out);
vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out);
vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params);
vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * lengths, int count,
                        const vocrit_run_params * params);

extern const Arch arch;

}  // namespace vocrit::gigaam
