/*
 * Runs three readers over one GGUF context, filling the model's fields and its tokenizer, and
 * stops at the first that fails, so what earlier readers stored stays in place.
 */
#include "text/model_header_keys.h"

#include "core/base/log.h"
#include "core/model/keys.h"

namespace vocrit {

vocrit_status read_caps_languages_tokenizer(const gguf_context * g, vocrit_model & model, Tokenizer & tok,
                                            const char * tag) {
    vocrit_status st = read_capability_kv(g, model.caps);
    if (st != VOCRIT_OK) return st;
    st = read_languages_kv(g, model);
    if (st != VOCRIT_OK) return st;
    // load returns a plain int.
    st = static_cast<vocrit_status>(tok.load(g));
    if (st != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "%s: tokenizer load failed (%s)", tag, vocrit_status_string(st));
        return st;
    }
    return VOCRIT_OK;
}

}  // namespace vocrit
