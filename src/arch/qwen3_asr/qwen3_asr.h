// The Qwen3-ASR model and session classes and the architecture record "qwen3_asr": an audio
// encoder whose vectors replace placeholder tokens of a chat prompt, and a Qwen-style
// language model that writes the transcript greedily.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch/qwen3_asr/hparams.h"
#include "arch/qwen3_asr/weights.h"
#include "audio/mel_frontend.h"
#include "core/model/arch.h"
#include "core/model/loader.h"
#include "nn/audio_lm/recogniser.h"
#include "vocrit.h"

namespace vocrit::qwen3_asr {

using audio_lm::ChatTokens;

// Read-only once loaded; shared by the model's sessions.
struct QwenAsrModel : audio_lm::LmModel {
    QwenAsrHParams hparams;
    QwenAsrWeights weights;
    std::unique_ptr<MelFrontend> mel;
    std::string chat_template;  // stored, unused
    ChatTokens chat;
};

struct QwenAsrSession : audio_lm::LmSession {
    std::vector<float> mel;
    std::vector<float> enc_out;
    bool enc_flash = false;
    bool dec_flash = true;
};

vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params);
vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * n_samples, int n,
                        const vocrit_run_params * params);

extern const Arch arch;

}  // namespace vocrit::qwen3_asr
