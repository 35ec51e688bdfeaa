// A sensevoice model behind the shipped worker: frames in, the recognised text out as JSON
// lines (sensevoice reports no timestamps).
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "arch/sensevoice/fixture.h"
#include "support/files.h"
#include "worker/worker_process.h"

namespace {

using vocrit::testing::frame;
using vocrit::testing::run_worker;
using vocrit::testing::TempDir;
using vocrit::testing::TinySenseVoice;

std::vector<float> tone(size_t n) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) {
        s[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
    }
    return s;
}

std::string without_timing(const std::string & line) {
    return std::regex_replace(line, std::regex("\"recognition_ms\":[0-9.e+-]+"), "\"recognition_ms\":T");
}

TEST(SenseVoiceWorker, ScriptedModelAnswersWithItsText) {
    TempDir dir;
    TinySenseVoice m;
    m.script_token(TinySenseVoice::k_world);
    const std::string model = m.write(dir.file("sensevoice.gguf"));
    const auto o = run_worker(VOCRIT_WORKER_BIN, {"--model", model, "--gpu", "-1"}, frame(3, 16000, tone(16000)), 1);
    ASSERT_EQ(o.lines.size(), 3u) << (o.lines.empty() ? "" : o.lines.back());
    EXPECT_EQ(o.lines[0].rfind(R"({"type":"ready")", 0), 0u) << o.lines[0];
    EXPECT_EQ(without_timing(o.lines[1]),
              R"({"type":"result","request_id":"3","mode":"offline","is_final":true,"sample_rate":16000,)"
              R"("sample_count":16000,"recognition_ms":T,"timestamps":"none","text":"world","words":[]})");
    EXPECT_EQ(o.lines[2], R"({"type":"closed","reason":"stdin_eof"})");
    EXPECT_EQ(o.exit_code, 0);
}

}  // namespace
