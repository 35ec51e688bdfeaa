// Collects the engine's log lines for the duration of a test.
#pragma once

#include <string>
#include <vector>

#include "vocrit.h"

namespace vocrit::testing {

class LogCapture {
public:
    LogCapture() { vocrit_log_set(&LogCapture::sink, this); }
    ~LogCapture() { vocrit_log_set(nullptr, nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture & operator=(const LogCapture &) = delete;

    // Every captured line at or above `level` severity (error 3 is the most severe here).
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto & [level, text] : lines) {
            if (level == VOCRIT_LOG_ERROR) {
                out.push_back(text);
            }
        }
        return out;
    }
    bool contains(const std::string & needle) const {
        for (const auto & l : lines) {
            if (l.second.find(needle) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::pair<int, std::string>> lines;

private:
    static void sink(vocrit_log_level level, const char * text, void * user) {
        std::string t = text != nullptr ? text : "";
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) {
            t.pop_back();
        }
        static_cast<LogCapture *>(user)->lines.emplace_back(level, t);
    }
};

}  // namespace vocrit::testing
