// The keys a speech model's load reads first, in this order: the capability keys, the
// language list, then the tokenizer.
#pragma once

#include "core/model/arch.h"
#include "core/model/loader.h"
#include "core/model/model.h"
#include "gguf.h"
#include "text/tokenizer.h"
#include "vocrit.h"

namespace vocrit {

// The status of the first read that fails, else 0. A tokenizer that does not load logs
// "<tag>: tokenizer load failed (<status>)".
vocrit_status read_caps_languages_tokenizer(const gguf_context * g, vocrit_model & model, Tokenizer & tok,
                                            const char * tag);

// Opens a load: the record, the variant (the file's, else `default_variant`), the family's
// capability invariants, an empty language list, then the capability and language keys and
// the tokenizer `m.tok` (see read_caps_languages_tokenizer).
template <class M, class Invariants>
vocrit_status open_load(Loader & loader, M & m, const Arch & arch, const char * default_variant,
                        Invariants invariants, const char * tag) {
    m.arch = &arch;
    m.variant = !loader.variant.empty() ? loader.variant : default_variant;
    m.backend_name.clear();
    invariants(m);
    m.set_languages({});
    return read_caps_languages_tokenizer(loader.gguf, m, m.tok, tag);
}

}  // namespace vocrit
