// Vocabulary terms and context prompts turned into token ids for architectures that feed text
// to a decoder: control tokens are refused, terms are rendered, and both are fitted into a token
// budget (terms first; the context keeps its most recent tokens).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit {
namespace prompting {

// How a term list is rendered, e.g. header " Keywords: ", separator ", ", empty footer.
struct TermsFormat {
    std::string header;
    std::string separator;
    std::string footer;
};

struct FittedPrompt {
    std::vector<int32_t> term_ids;
    std::vector<int32_t> context_ids;
    size_t n_terms = 0;       // kept terms, from the front of the list
    std::string terms_text;   // rendering of the kept terms
};

// The non-null, non-empty entries of params->vocabulary, in order.
std::vector<std::string> terms(const vocrit_run_params * params);

// Without leading and trailing ASCII whitespace.
std::string strip(const std::string & text);

std::string join(const std::vector<std::string> & parts, const char * separator);

// 0, or 1 after an error line when the text holds a control token; `what` names the text.
int check_plain_text(const Tokenizer & tok, const std::string & text, const char * what);

// check_plain_text, then Tokenizer::encode for a non-empty text.
int encode_plain(const Tokenizer & tok, const std::string & text, std::vector<int> & ids, const char * what);

// Returns 0, 1 for a control token, or the status of a failed encode. An over-budget prompt is
// cut, not failed, and reported by one warning naming `label`.
int fit_terms_and_context(const Tokenizer & tok, const std::vector<std::string> & terms, const TermsFormat & format,
                          const std::string & context, int budget, const char * label, FittedPrompt & out);

}  // namespace prompting
}  // namespace vocrit
