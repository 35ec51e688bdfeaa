/*
 * Copies optional metadata keys from an open GGUF context into a model's capability flags and
 * language lists. Each key is handled alone: an absent one is skipped, and one of the wrong type
 * ends the read with an error. Values stored before that error remain, so a caller should give up
 * the model on failure.
 */
#include "core/model/keys.h"

#include <string>
#include <utility>
#include <vector>

#include "core/model/loader_kv.h"

namespace vocrit {

vocrit_status read_capability_kv(const gguf_context * g, vocrit_capabilities & caps) {
    if (g == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    // Each row holds a reference to the caller's field, so read_bool_kv writes straight into caps
    // and a new flag needs only a new row.
    const struct {
        const char * key;
        bool & flag;
    } keys[] = {
        {"stt.capability.translate", caps.translate},
        {"stt.capability.lang_detect", caps.lang_detect},
        {"stt.capability.streaming", caps.streaming},
    };
    for (const auto & k : keys) {
        if (read_bool_kv(g, k.key, k.flag) == KvResult::wrong_type) {
            return VOCRIT_ERR_GGUF_LOAD;
        }
    }
    return VOCRIT_OK;
}

vocrit_status read_languages_kv(const gguf_context * g, vocrit_model & model) {
    if (g == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    std::vector<std::string> list;
    switch (read_string_array_kv(g, "general.languages", list)) {
        case KvResult::read: model.set_languages(std::move(list)); break;
        case KvResult::wrong_type: return VOCRIT_ERR_GGUF_LOAD;
        case KvResult::absent: break;
    }
    // After a move the vector is valid but its contents are unspecified, so it is cleared before
    // being filled again.
    list.clear();
    switch (read_string_array_kv(g, "stt.translation.target_languages", list)) {
        case KvResult::read: model.set_translate_target_languages(std::move(list)); break;
        case KvResult::wrong_type: return VOCRIT_ERR_GGUF_LOAD;
        case KvResult::absent: break;
    }
    list.clear();
    switch (read_string_array_kv(g, "stt.translation.pairs", list)) {
        case KvResult::read: model.set_translation_pairs(std::move(list)); break;
        case KvResult::wrong_type: return VOCRIT_ERR_GGUF_LOAD;
        case KvResult::absent: break;
    }
    return VOCRIT_OK;
}

}  // namespace vocrit
