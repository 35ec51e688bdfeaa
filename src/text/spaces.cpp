/*
 * Both functions compare single bytes with ASCII blanks, so multi-byte UTF-8 passes through
 * unchanged.
 */
#include "text/spaces.h"

namespace vocrit {

std::string squeeze_spaces(const std::string & text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // An empty `out` counts as following a space, which drops leading ones.
        if (c == ' ' && (out.empty() || out.back() == ' ')) {
            continue;
        }
        out.push_back(c);
    }
    // Runs are already one space long, so at most one trails.
    if (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

std::string trimmed(const std::string & text) {
    const char * blanks = " \t\n\r";
    const size_t a = text.find_first_not_of(blanks);
    // substr would throw for npos.
    if (a == std::string::npos) return std::string();
    return text.substr(a, text.find_last_not_of(blanks) - a + 1);
}

}  // namespace vocrit
