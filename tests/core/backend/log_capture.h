// Collects the engine's log lines for a test.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vocrit.h"

// Keeps a copy of each log line with its level, in arrival order, once install() has run; the
// queries then scan that list.
struct LogCapture {
    std::vector<std::pair<int, std::string>> lines;

    void install() {
        // The logger holds this object's bare address, so it must neither move nor die while the
        // callback is set.
        vocrit_log_set(
            [](vocrit_log_level level, const char * text, void * user) {
                static_cast<LogCapture *>(user)->lines.emplace_back(level, text);
            },
            this);
    }
    // Lines at `level` that contain `part`.
    int count(int level, const std::string & part) const {
        int n = 0;
        for (const auto & l : lines) {
            // A line counts once, however often `part` occurs in it.
            n += (l.first == level && l.second.find(part) != std::string::npos) ? 1 : 0;
        }
        return n;
    }
    bool has(int level, const std::string & text) const {
        for (const auto & l : lines) {
            // Unlike count(), the whole text must match, including a trailing newline.
            if (l.first == level && l.second == text) {
                return true;
            }
        }
        return false;
    }
    std::string dump() const {
        std::string s;
        for (const auto & l : lines) {
            s += std::to_string(l.first) + ": " + l.second + "\n";
        }
        return s;
    }
};
