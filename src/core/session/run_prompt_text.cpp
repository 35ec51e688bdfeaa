// Prompting texts that reach a model must not smuggle in its control tokens.
#include <string>

#include "core/model/model.h"
#include "core/session/run_checks.h"
#include "text/prompting.h"
#include "text/tokenizer.h"

namespace vocrit {

// A model without a tokenizer skips the check. Otherwise the first text that fails ends it with
// its status, in the order vocabulary, prompt, prefix.
vocrit_status check_prompt_texts(const vocrit_model & model, const vocrit_run_params & p) {
    const Tokenizer * tok = model.tokenizer();
    if (tok == nullptr) {
        return VOCRIT_OK;
    }
    for (int32_t i = 0; i < p.n_vocabulary; ++i) {
        // A std::string cannot be built from null, so this relies on validate_prompting having
        // refused null entries; empty terms still go through the check.
        const int st = prompting::check_plain_text(*tok, std::string(p.vocabulary[i]), "vocabulary");
        if (st != 0) {
            return st;
        }
    }
    if (p.prompt != nullptr) {
        const int st = prompting::check_plain_text(*tok, std::string(p.prompt), "prompt");
        if (st != 0) {
            return st;
        }
    }
    if (p.prefix != nullptr) {
        const int st = prompting::check_plain_text(*tok, std::string(p.prefix), "prefix");
        if (st != 0) {
            return st;
        }
    }
    return VOCRIT_OK;
}

}  // namespace vocrit
