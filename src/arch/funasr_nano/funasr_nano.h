// The funasr_nano model and session classes and the architecture record "funasr_nano": a
// SAN-M audio encoder over Kaldi filterbank features, an adaptor to the language-model width,
// and a Qwen-style language model prompted with a chat prompt that decodes greedily.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch/funasr_nano/hparams.h"
#include "arch/funasr_nano/weights.h"
#include "audio/kaldi_fbank.h"
#include "core/model/arch.h"
#include "core/model/loader.h"
#include "nn/audio_lm/recogniser.h"
#include "vocrit.h"

namespace vocrit::funasr_nano {

using audio_lm::ChatTokens;

// Read-only once loaded; shared by the model's sessions.
struct FunAsrNanoModel : audio_lm::LmModel {
    FunAsrNanoHParams hparams;
    FunAsrNanoWeights weights;
    std::unique_ptr<KaldiFbankFrontend> frontend;
    std::string chat_template;  // stored, unused
    ChatTokens chat;
};

struct FunAsrNanoSession : audio_lm::LmSession {
    std::vector<float> features;
    std::vector<float> pe;
    std::vector<float> enc_out;
    std::vector<float> adaptor_out;
    bool enc_flash = true;  // kept; the encoder always uses flash attention
    bool dec_flash = true;
};

vocrit_status init_context(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out);
vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params);
vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * n_samples, int n,
                        const vocrit_run_params * params);

extern const Arch arch;

}  // namespace vocrit::funasr_nano
