// A parakeet model carrying an embedded diarizer behind the shipped worker: the worker runs
// with the default diarize switch, so requests are recognised single-speaker as usual.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "arch/parakeet/fixture.h"
#include "arch/sortformer/fixture.h"
#include "support/files.h"
#include "worker/worker_process.h"

namespace {

using vocrit::testing::frame;
using vocrit::testing::run_worker;
using vocrit::testing::TempDir;
using vocrit::testing::TinyParakeet;
using vocrit::testing::TinySortformer;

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

TEST(ParakeetDiarizerWorker, EmbeddedDiarizerModelAnswersSingleSpeaker) {
    TempDir dir;
    TinyParakeet m;
    m.script_hello_world();
    TinySortformer d;
    d.script_slots({8.0f, 8.0f, -8.0f, -8.0f});
    d.embed_into(m);
    const std::string model = m.write(dir.file("parakeet.gguf"));
    const auto o = run_worker(VOCRIT_WORKER_BIN, {"--model", model, "--gpu", "-1"}, frame(4, 16000, tone(16000)), 1);
    ASSERT_EQ(o.lines.size(), 3u) << (o.lines.empty() ? "" : o.lines[0]);
    EXPECT_EQ(o.lines[0].rfind(R"({"type":"ready")", 0), 0u) << o.lines[0];
    const std::string words =
        R"([{"text":"hello","start_ms":0,"end_ms":160,"p":1},{"text":"world","start_ms":160,"end_ms":400,"p":1}])";
    EXPECT_EQ(without_timing(o.lines[1]),
              std::string(R"({"type":"result","request_id":"4","mode":"offline","is_final":true,)") +
                  R"("sample_rate":16000,"sample_count":16000,"recognition_ms":T,"timestamps":"word",)" +
                  R"("text":"hello world","words":)" + words + "}");
    EXPECT_EQ(o.lines[2], R"({"type":"closed","reason":"stdin_eof"})");
    EXPECT_EQ(o.exit_code, 0);
}

}  // namespace
