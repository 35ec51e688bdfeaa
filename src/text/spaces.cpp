#include "text/spaces.h"

namespace vocrit {

std::string squeeze_spaces(const std::string & text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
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

}  // namespace vocrit
