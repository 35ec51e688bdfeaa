// Collects the engine's log lines (level, text) for as long as it lives; logging is silenced
// again when it goes. Sessions on several threads may log at once: lines are added under a lock
// (read them once those threads have finished).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vocrit.h"

namespace vocrit::testing {

class LogCapture {
public:
    LogCapture() { vocrit_log_set(&LogCapture::sink, this); }
    ~LogCapture() { vocrit_log_set(nullptr, nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture & operator=(const LogCapture &) = delete;

    // Whether some line contains `text` (at `level`, when given).
    bool contains(const std::string & text, int level = 0) const {
        for (const auto & l : lines) {
            if ((level == 0 || l.first == level) && l.second.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // Lines at `level`.
    size_t count(int level) const {
        size_t n = 0;
        for (const auto & l : lines) {
            n += l.first == level ? 1 : 0;
        }
        return n;
    }
    // The texts of the error lines.
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto & l : lines) {
            if (l.first == VOCRIT_LOG_ERROR) {
                out.push_back(l.second);
            }
        }
        return out;
    }
    void clear() { lines.clear(); }

    std::vector<std::pair<int, std::string>> lines;

private:
    static void sink(vocrit_log_level level, const char * text, void * user) {
        auto * self = static_cast<LogCapture *>(user);
        const std::lock_guard<std::mutex> hold(self->adding);
        self->lines.emplace_back(level, text != nullptr ? text : "");
    }

    std::mutex adding;
};

}  // namespace vocrit::testing
