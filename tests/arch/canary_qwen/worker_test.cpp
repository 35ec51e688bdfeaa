// A canary_qwen model behind the shipped worker: frames in, the transcript out as JSON lines.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "arch/canary_qwen/fixture.h"
#include "support/files.h"
#include "worker/worker_process.h"

namespace {

using vocrit::testing::frame;
using vocrit::testing::run_worker;
using vocrit::testing::TempDir;
using vocrit::testing::TinyCanaryQwen;

TEST(CanaryQwenWorker, AnswersWithTheTranscript) {
    TempDir dir;
    TinyCanaryQwen m;
    m.script_hi();
    const std::string model = m.write(dir.file("f.gguf"));
    std::vector<float> s(16000);
    for (size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * (float) i / 16000.0f);
    const auto o = run_worker(VOCRIT_WORKER_BIN, {"--model", model, "--gpu", "-1"}, frame(3, 16000, s), 1);
    std::string all;
    for (const std::string & l : o.lines) all += l + "\n";
    ASSERT_EQ(o.lines.size(), 3u) << all;
    EXPECT_EQ(o.lines[0].rfind(R"({"type":"ready")", 0), 0u) << o.lines[0];
    const std::string r = std::regex_replace(o.lines[1], std::regex("\"recognition_ms\":[0-9.e+-]+"),
                                             "\"recognition_ms\":T");
    EXPECT_EQ(r.rfind(R"({"type":"result","request_id":"3")", 0), 0u) << r;
    EXPECT_NE(r.find(R"("text":"hi")"), std::string::npos) << r;
    EXPECT_EQ(o.lines[2], R"({"type":"closed","reason":"stdin_eof"})");
    EXPECT_EQ(o.exit_code, 0);

    // A clip too long for the context: the request fails with the run's status and the worker
    // ends with its internal-failure code.
    TinyCanaryQwen small = m;
    small.max_positions = 320;  // 1 s of audio fits beside the prompt and the output reserve, 3 s do not
    const std::string small_model = small.write(dir.file("s.gguf"));
    std::vector<float> longer(48000, 0.1f);
    const auto e = run_worker(VOCRIT_WORKER_BIN, {"--model", small_model, "--gpu", "-1"}, frame(4, 16000, longer), 1);
    ASSERT_EQ(e.lines.size(), 3u);
    EXPECT_NE(e.lines[1].find(R"("request_id":"4")"), std::string::npos) << e.lines[1];
    EXPECT_NE(e.lines[1].find(R"("code":"recognition_failed","sdk_status":17)"), std::string::npos) << e.lines[1];
    EXPECT_EQ(e.exit_code, 70);
}

}  // namespace
