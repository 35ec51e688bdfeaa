// The granite chat prompt around the audio tokens: prefix and suffix for one request (variant,
// task, language, keywords, transcript prefix), the generation budget, and the request checks.
#pragma once

#include <cstddef>
#include <vector>

#include "arch/granite/granite.h"
#include "vocrit.h"

namespace vocrit::granite {

extern const char * const k_saa_instruction;

// Prefix and suffix ids of one request; `n_keyword_tokens` (optional) receives the number of
// keyword tokens kept, and is left untouched without keywords. 1 for request errors, or the
// tokenizer's or prompt fitting's status.
vocrit_status build_granite_affixes(const GraniteModel & m, const vocrit_run_params * params, int keyword_budget,
                                    std::vector<int> & prefix, std::vector<int> & suffix,
                                    size_t * n_keyword_tokens = nullptr);

// Tokens the run may generate for n audio tokens, before the floor and caps of the run.
int granite_predicted_tokens(const GraniteModel & m, const vocrit_run_params * params, int n_audio);

// Speaker attribution asked and served.
bool diarize_requested(const vocrit_model * m, const vocrit_run_params * params);

// Word timestamps asked and served (transcription only).
bool word_timestamps_requested(const vocrit_model * m, const vocrit_run_params * params);

}  // namespace vocrit::granite

namespace vocrit::granite {
// Whether the model's prompt uses role tags (else the legacy "USER: ... ASSISTANT:" form).
bool uses_role_form(const GraniteModel & m);
}  // namespace vocrit::granite
