// The checks the recognisers' worker tests make: one request through the shipped worker as a
// real child process, and the JSON lines it answers with.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "worker/worker_process.h"

namespace vocrit::testing {

// A 0.3-amplitude sine at `hz` (440 Hz by default) of n samples at 16 kHz.
inline std::vector<float> sine(size_t n, float hz = 440.0f) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = 0.3f * std::sin(2.0f * 3.14159265f * hz * (float) i / 16000.0f);
    return s;
}

// One second of the 440 Hz sine.
inline std::vector<float> sine_second() { return sine(16000); }

// A result line with its recognition time written as T.
inline std::string without_timing(const std::string & line) {
    return std::regex_replace(line, std::regex("\"recognition_ms\":[0-9.e+-]+"), "\"recognition_ms\":T");
}

// The whole offline result line for request `id` over `samples` samples at 16 kHz, recognition
// time as T: `timestamps` "word", "segment" or "none", `words` the JSON list.
inline std::string offline_result_line(int id, size_t samples, const std::string & timestamps,
                                       const std::string & text, const std::string & words) {
    return R"({"type":"result","request_id":")" + std::to_string(id) +
           R"(","mode":"offline","is_final":true,"sample_rate":16000,"sample_count":)" + std::to_string(samples) +
           R"(,"recognition_ms":T,"timestamps":")" + timestamps + R"(","text":")" + text + R"(","words":)" + words +
           "}";
}

// Sends `samples` (16 kHz) as request `id` to the worker `worker_bin` serving `model` on the
// CPU: the lines it answers with, all of them in one string for failure messages.
inline WorkerOutcome one_request(const std::string & worker_bin, const std::string & model,
                                 const std::vector<float> & samples, int id, std::string & all) {
    const auto o = run_worker(worker_bin, {"--model", model, "--gpu", "-1"}, frame(id, 16000, samples), 1);
    all.clear();
    for (const std::string & l : o.lines) all += l + "\n";
    return o;
}

// Sends `samples` as request `id` (3 unless given) and expects the ready line, a result for the
// request holding `text`, the closed line at the end of input, and exit code 0.
inline void expect_worker_transcript(const std::string & worker_bin, const std::string & model,
                                     const std::vector<float> & samples, const std::string & text, int id = 3) {
    std::string all;
    const auto o = one_request(worker_bin, model, samples, id, all);
    ASSERT_EQ(o.lines.size(), 3u) << all;
    EXPECT_EQ(o.lines[0].rfind(R"({"type":"ready")", 0), 0u) << o.lines[0];
    const std::string r = without_timing(o.lines[1]);
    EXPECT_EQ(r.rfind(R"({"type":"result","request_id":")" + std::to_string(id) + "\"", 0), 0u) << r;
    EXPECT_NE(r.find("\"text\":\"" + text + "\""), std::string::npos) << r;
    EXPECT_EQ(o.lines[2], R"({"type":"closed","reason":"stdin_eof"})");
    EXPECT_EQ(o.exit_code, 0);
}

// The same with the whole result line (recognition time as T) equal to `want`.
inline void expect_worker_result(const std::string & worker_bin, const std::string & model,
                                 const std::vector<float> & samples, int id, const std::string & want) {
    std::string all;
    const auto o = one_request(worker_bin, model, samples, id, all);
    ASSERT_EQ(o.lines.size(), 3u) << all;
    EXPECT_EQ(o.lines[0].rfind(R"({"type":"ready")", 0), 0u) << o.lines[0];
    EXPECT_EQ(without_timing(o.lines[1]), want);
    EXPECT_EQ(o.lines[2], R"({"type":"closed","reason":"stdin_eof"})");
    EXPECT_EQ(o.exit_code, 0);
}

// Sends `samples` as request `id` and expects the request to fail with the run's status
// `sdk_status` and the worker to end with its internal-failure code.
inline void expect_worker_run_failure(const std::string & worker_bin, const std::string & model,
                                      const std::vector<float> & samples, int id, int sdk_status) {
    std::string all;
    const auto o = one_request(worker_bin, model, samples, id, all);
    ASSERT_EQ(o.lines.size(), 3u) << all;
    EXPECT_NE(o.lines[1].find(R"("request_id":")" + std::to_string(id) + "\""), std::string::npos) << o.lines[1];
    EXPECT_NE(o.lines[1].find(R"("code":"recognition_failed","sdk_status":)" + std::to_string(sdk_status)),
              std::string::npos)
        << o.lines[1];
    EXPECT_EQ(o.exit_code, 70);
}

}  // namespace vocrit::testing
