// The keys a speech model's load reads first, in this order: the capability keys, the
// language list, then the tokenizer.
#pragma once

#include "core/model/model.h"
#include "gguf.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit {

// The status of the first read that fails, else 0. A tokenizer that does not load logs
// "<tag>: tokenizer load failed (<status>)".
vocrit_status read_caps_languages_tokenizer(const gguf_context * g, vocrit_model & model, Tokenizer & tok,
                                            const char * tag);

}  // namespace vocrit
