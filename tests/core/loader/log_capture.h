// Collects the engine's log lines for the duration of a test.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "vocrit.h"

namespace vocrit::testing {

// Redirects the engine's log, which has one sink at a time, into a list of level and text pairs
// from construction to destruction. The sink finds its object through the user pointer, so the
// object must stay at one address while installed. Destruction installs a printer to stderr rather
// than the sink that was there before.
class LogCapture {
public:
    LogCapture() { vocrit_log_set(&LogCapture::sink, this); }
    ~LogCapture() { vocrit_log_set(&LogCapture::to_stderr, nullptr); }

    const std::vector<std::pair<int, std::string>> & lines() const { return lines_; }
    void clear() { lines_.clear(); }
    // Whether some line contains `text` (at `level`, when given).
    bool has(const std::string & text, int level = 0) const {
        for (const auto & l : lines_) {
            if ((level == 0 || l.first == level) && l.second.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // Lines at `level`.
    size_t count(int level) const {
        size_t n = 0;
        for (const auto & l : lines_) {
            n += l.first == level ? 1 : 0;
        }
        return n;
    }

private:
    static void sink(vocrit_log_level level, const char * text, void * user) {
        // A null text is stored as an empty string, because building a std::string from null is
        // undefined.
        static_cast<LogCapture *>(user)->lines_.emplace_back(level, text != nullptr ? text : "");
    }
    static void to_stderr(vocrit_log_level, const char * text, void *) { std::fprintf(stderr, "%s\n", text); }

    std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace vocrit::testing
