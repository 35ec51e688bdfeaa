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
    std::string input = frame(4, 16000, tone(4000)) + frame(5, 16000, tone(900));
    const auto o = run_worker(VOCRIT_WORKER_BIN, {"--model", model, "--gpu", "-1"}, input, 1);
    std::string all;
    for (const auto & l : o.lines) all += l + "\n";
    ASSERT_EQ(o.lines.size(), 4u) << all;
    EXPECT_EQ(o.lines[0].rfind(R"({"type":"ready")", 0), 0u) << o.lines[0];
    EXPECT_EQ(o.lines[1].rfind(R"({"type":"result","request_id":"4")", 0), 0u) << o.lines[1];
    EXPECT_NE(o.lines[1].find(R"("text":"hello world")"), std::string::npos) << o.lines[1];
    EXPECT_EQ(o.lines[2].rfind(R"({"type":"result","request_id":"5")", 0), 0u) << o.lines[2];
    EXPECT_NE(o.lines[2].find(R"("text":"hello world")"), std::string::npos) << o.lines[2];
    EXPECT_EQ(o.lines[3], R"({"type":"closed","reason":"stdin_eof"})");
    EXPECT_EQ(o.exit_code, 0);
}

// Audio past the model's positions: the request fails, the worker goes on.
TEST(MoonshineStreamingWorker, TooLongAudioIsAnErrorLine) {
    TempDir dir;
    TinyStreaming m;
    m.max_pos = 40;
    m.script_hello_world();
    const std::string model = m.write(dir.file("moonshine_streaming.gguf"));
    std::string input = frame(7, 16000, tone(41 * 64)) + frame(8, 16000, tone(1000));
    const auto o = run_worker(VOCRIT_WORKER_BIN, {"--model", model, "--gpu", "-1"}, input, 1);
    std::string all;
    for (const auto & l : o.lines) all += l + "\n";
    ASSERT_EQ(o.lines.size(), 4u) << all;
    EXPECT_NE(o.lines[1].find(R"("request_id":"7")"), std::string::npos) << o.lines[1];
    EXPECT_NE(o.lines[1].find("error"), std::string::npos) << o.lines[1];
    EXPECT_NE(o.lines[2].find(R"("text":"hello world")"), std::string::npos) << o.lines[2];
    EXPECT_EQ(o.exit_code, 0);
}

}  // namespace
