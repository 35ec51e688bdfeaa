// The check every recogniser's worker test starts with: one request through the shipped worker
// as a real child process, and the JSON lines it answers with.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "worker/worker_process.h"

namespace vocrit::testing {

// One second of a 440 Hz sine at 16 kHz.
inline std::vector<float> sine_second() {
    std::vector<float> s(16000);
    for (size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * (float) i / 16000.0f);
    return s;
}

// Sends `samples` (16 kHz) as request 3 to the worker `worker_bin` serving `model` on the CPU and
// expects the ready line, a result for request 3 holding `text`, the closed line at the end of
// input, and exit code 0.
inline void expect_worker_transcript(const std::string & worker_bin, const std::string & model,
                                     const std::vector<float> & samples, const std::string & text) {
    const auto o = run_worker(worker_bin, {"--model", model, "--gpu", "-1"}, frame(3, 16000, samples), 1);
    std::string all;
    for (const std::string & l : o.lines) all += l + "\n";
    ASSERT_EQ(o.lines.size(), 3u) << all;
    EXPECT_EQ(o.lines[0].rfind(R"({"type":"ready")", 0), 0u) << o.lines[0];
    const std::string r = std::regex_replace(o.lines[1], std::regex("\"recognition_ms\":[0-9.e+-]+"),
                                             "\"recognition_ms\":T");
    EXPECT_EQ(r.rfind(R"({"type":"result","request_id":"3")", 0), 0u) << r;
    EXPECT_NE(r.find("\"text\":\"" + text + "\""), std::string::npos) << r;
    EXPECT_EQ(o.lines[2], R"({"type":"closed","reason":"stdin_eof"})");
    EXPECT_EQ(o.exit_code, 0);
}

}  // namespace vocrit::testing
