// The label table of a language-identification model: codes, names and aliases.
#include <cstddef>
#include <string>
#include <utility>

#include "core/roles/langid.h"
#include "core/base/log.h"

namespace vocrit {

namespace {

// Builds and searches the table that maps language codes and their aliases to class indexes.
// Building checks everything first, entering codes before aliases so that an alias can't take over
// a code, and hands the finished lists to the caller's table only at the end. Lookups afterwards
// use just the combined map.
int refuse(const char * tag, const char * what, const std::string & detail) {
    log_msg(VOCRIT_LOG_ERROR, "%s: label table: %s '%s'", tag, what, detail.c_str());
    return VOCRIT_ERR_GGUF_LOAD;
}

}  // namespace

int build_langid_labels(std::vector<std::string> && codes, std::vector<std::string> && names,
                        const std::vector<std::string> & aliases, const char * tag, LangidLabels & out) {
    if (tag == nullptr) {
        tag = "langid";
    }
    // A model without codes is refused as well, so a built table has at least one label.
    if (codes.empty() || codes.size() != names.size()) {
        log_msg(VOCRIT_LOG_ERROR, "%s: label table: %zu codes vs %zu names", tag, codes.size(), names.size());
        return VOCRIT_ERR_GGUF_LOAD;
    }
    std::map<std::string, int32_t> index;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i].empty()) {
            return refuse(tag, "empty code at index", std::to_string(i));
        }
        // emplace doesn't overwrite an existing key; its false result is what reveals the
        // duplicate.
        if (!index.emplace(codes[i], static_cast<int32_t>(i)).second) {
            return refuse(tag, "duplicate code", codes[i]);
        }
    }
    // Aliases may only name codes: look targets up in a copy that holds codes alone.
    const std::map<std::string, int32_t> code_index = index;
    for (const std::string & a : aliases) {
        const size_t eq = a.find('=');
        // Both sides of the first '=' must be non-empty: "=he" and "iw=" are refused.
        if (eq == std::string::npos || eq == 0 || eq + 1 == a.size()) {
            return refuse(tag, "malformed alias (want alias=code)", a);
        }
        const auto target = code_index.find(a.substr(eq + 1));
        if (target == code_index.end()) {
            return refuse(tag, "alias names an unknown code", a);
        }
        // The alias gets its target's index: with "he" at 3, "iw=he" stores 3 under "iw".
        if (!index.emplace(a.substr(0, eq), target->second).second) {
            return refuse(tag, "alias collides with a code or another alias", a);
        }
    }
    // Nothing below can refuse, so inputs and `out` change only on success.
    out.codes = std::move(codes);
    out.names = std::move(names);
    out.index = std::move(index);
    return VOCRIT_OK;
}

int32_t label_index(const LangidLabels & labels, const char * code) {
    if (code == nullptr) {
        return -1;
    }
    const auto it = labels.index.find(code);
    return it != labels.index.end() ? it->second : -1;
}

}  // namespace vocrit
