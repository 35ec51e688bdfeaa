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
#include "core/model/arch.h"
#include "core/model/loader.h"
#include "nn/audio_lm/recogniser.h"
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
struct VoxtralModel : audio_lm::LmModel {
    VoxtralHParams hparams;
    VoxtralWeights weights;
    std::unique_ptr<MelFrontend> mel;
    PromptSpecials specials;
};

struct VoxtralSession : audio_lm::LmSession {
    std::vector<float> mel;
    std::vector<float> audio_emb;
    bool enc_flash = true;
    bool dec_flash = true;
};

// Looks up the prompt's control tokens and copies the begin- and end-of-sequence ids; 4 (logged)
// when one is missing.
vocrit_status resolve_specials(const Tokenizer & tok, const VoxtralHParams & hp, PromptSpecials & out);

vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params);
vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * n_samples, int n,
                        const vocrit_run_params * params);

extern const Arch arch;

}  // namespace vocrit::voxtral
