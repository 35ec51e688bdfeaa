// Voxtral prompts and decoding: the prompt modes and layouts around the audio embeddings, the
// offline run and the pieces the batched run shares with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/voxtral/voxtral.h"
#include "vocrit.h"

namespace vocrit::voxtral {

struct LanguageName {
    const char * code;
    const char * name;
};

// Names of the translation targets, in lookup order.
extern const LanguageName k_lang_names[8];

// Tokens before the audio in both layouts: begin-of-sequence, "[INST]", "[BEGIN_AUDIO]".
constexpr int k_prompt_prefix = 3;

// True for the instruct layout (with its instruction), false for the transcription layout.
bool instruct_instruction(const vocrit_run_params * params, std::string & instruction);

// A prompt: the ids, the tokens before the first audio position and after the last.
struct Prompt {
    std::vector<int> ids;
    int prefix = 0;
    int suffix = 0;
};

vocrit_status build_transcription_prompt(const VoxtralModel & m, const char * language, int n_audio, Prompt & out);
vocrit_status build_instruct_prompt(const VoxtralModel & m, const std::string & instruction, int n_audio,
                                    Prompt & out);

// The prompt a request asks for (instruct layout when `instruction` is non-null).
vocrit_status build_prompt(const VoxtralModel & m, const std::string * instruction, const vocrit_run_params * params,
                           int n_audio, Prompt & out);

using audio_lm::usable_ctx;

// Prefills the prompt in chunks of `chunk` tokens; `logits` receives the final token's values.
vocrit_status prefill_chunked(VoxtralSession * s, const VoxtralModel * m, const Prompt & prompt, int n_audio,
                              int chunk, std::vector<float> & logits);

// One utterance's result from its generated tokens (a trailing end token is dropped).
vocrit_session::ResultSet finalize_utterance(const VoxtralModel & m, std::vector<int> tokens, int64_t n_samples);

}  // namespace vocrit::voxtral
