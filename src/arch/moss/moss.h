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
#include "core/model/arch.h"
#include "core/model/loader.h"
#include "nn/audio_lm/recogniser.h"
#include "vocrit.h"

namespace vocrit::moss {

// Read-only once loaded; shared by the model's sessions.
struct MossModel : audio_lm::LmModel {
    MossHParams hparams;
    MossWeights weights;
    std::unique_ptr<MelFrontend> mel;
    std::string chat_template;  // stored, unused
};

struct MossSession : audio_lm::LmSession {
    std::vector<float> mel;
    std::vector<float> audio_embeddings;  // T_enc rows of hidden values
    bool enc_flash = true;
    bool dec_flash = true;
};

vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params);
vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * n_samples, int n,
                        const vocrit_run_params * params);

extern const Arch arch;

}  // namespace vocrit::moss
