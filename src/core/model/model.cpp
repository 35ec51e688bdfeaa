/*
 * Holds the state shared by all models and publishes language lists through caps as C arrays. The
 * caps pointers lead into this object's own vectors and strings, so they last only as long as the
 * model and its unchanged lists.
 */
#include "core/model/model.h"

#include <utility>

namespace {

// Rebuilds the pointer array over `codes`; the array stays valid while `codes` is unchanged.
void publish(const std::vector<std::string> & codes, std::vector<const char *> & ptrs, int32_t & count,
             const char * const *& list) {
    ptrs.clear();
    ptrs.reserve(codes.size());
    for (const std::string & c : codes) {
        // Short strings may keep their characters inside the string object, so moving or resizing
        // codes afterwards would leave these pointers dangling.
        ptrs.push_back(c.c_str());
    }
    count = static_cast<int32_t>(ptrs.size());
    list = ptrs.empty() ? nullptr : ptrs.data();
}

}  // namespace

vocrit_model::vocrit_model() = default;
vocrit_model::~vocrit_model() = default;

const vocrit::Tokenizer * vocrit_model::tokenizer() const { return nullptr; }

void vocrit_model::set_languages(std::vector<std::string> codes) {
    // The list must be stored before publishing, because the pointers have to refer to the
    // member's strings and not to the parameter's.
    languages = std::move(codes);
    publish(languages, language_ptrs, caps.n_languages, caps.languages);
}

void vocrit_model::set_translate_target_languages(std::vector<std::string> codes) {
    target_languages = std::move(codes);
    publish(target_languages, target_ptrs, caps.n_target_languages, caps.target_languages);
}

void vocrit_model::set_translation_pairs(std::vector<std::string> pairs) { translation_pairs = std::move(pairs); }

bool vocrit_model::allows_translation_pair(const char * src, const char * tgt) const {
    if (translation_pairs.empty()) {
        return true;
    }
    // With pairs stored, an unknown source or target cannot match and is refused.
    if (src == nullptr || tgt == nullptr || *src == '\0' || *tgt == '\0') {
        return false;
    }
    std::string pair(src);
    pair += '>';
    pair += tgt;
    for (const std::string & p : translation_pairs) {
        if (p == pair) {
            return true;
        }
    }
    return false;
}
