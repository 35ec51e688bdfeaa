// A moonshine_streaming model behind the shipped worker: frames in, the transcript out as
// JSON lines.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/fixture.h"
#include "support/files.h"
#include "worker/worker_process.h"

namespace {

using vocrit::testing::frame;
using vocrit::testing::run_worker;
using vocrit::testing::TempDir;
using vocrit::testing::TinyStreaming;

std::vector<float> tone(size_t n) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) {
        s[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
    }
    return s;
}

TEST(MoonshineStreamingWorker, ScriptedModelAnswersEachRequest) {
    TempDir dir;
    TinyStreaming m;
    m.max_pos = 200;
    m.script_hello_world();
    const std::string model = m.write(dir.file("moonshine_streaming.gguf"));
    const auto o = run_worker(VOCRIT_WORKER_BIN, {"--model", model, "--gpu", "-1"}, frame(4, 16000, tone(4000)), 1);
    std::string all;
    for (const auto & l : o.lines) all += l + "\n";
    ASSERT_EQ(o.lines.size(), 3u) << all;
    EXPECT_EQ(o.lines[0].rfind(R"({"type":"ready")", 0), 0u) << o.lines[0];
    EXPECT_EQ(o.lines[1].rfind(R"({"type":"result","request_id":"4")", 0), 0u) << o.lines[1];
    EXPECT_NE(o.lines[1].find(R"("text":"hello world")"), std::string::npos) << o.lines[1];
    EXPECT_EQ(o.lines[2], R"({"type":"closed","reason":"stdin_eof"})");
    EXPECT_EQ(o.exit_code, 0);
}

// Audio past the model's positions: the request fails with the run's status and the worker
// ends with its internal-failure code.
TEST(MoonshineStreamingWorker, TooLongAudioIsAnErrorLine) {
    TempDir dir;
    TinyStreaming m;
    m.max_pos = 40;
    m.script_hello_world();
    const std::string model = m.write(dir.file("moonshine_streaming.gguf"));
    const auto o = run_worker(VOCRIT_WORKER_BIN, {"--model", model, "--gpu", "-1"}, frame(7, 16000, tone(41 * 64)), 1);
    std::string all;
    for (const auto & l : o.lines) all += l + "\n";
    ASSERT_EQ(o.lines.size(), 3u) << all;
    EXPECT_NE(o.lines[1].find(R"("request_id":"7")"), std::string::npos) << o.lines[1];
    EXPECT_NE(o.lines[1].find(R"("code":"recognition_failed","sdk_status":17)"), std::string::npos) << o.lines[1];
    EXPECT_EQ(o.exit_code, 70);
}

}  // namespace
