// A parakeet model behind the shipped worker: frames in, the recognised words with their
// times and confidences out as JSON lines.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "arch/parakeet/fixture.h"
#include "support/files.h"
#include "worker/worker_process.h"

namespace {

using vocrit::testing::frame;
using vocrit::testing::run_worker;
using vocrit::testing::TempDir;
using vocrit::testing::TinyParakeet;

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

TEST(ParakeetWorker, ScriptedModelAnswersWithWordsTimesAndConfidences) {
    const struct {
        const char * head;
        const char * words;
    } cases[] = {
        {"tdt", R"([{"text":"hello","start_ms":0,"end_ms":160,"p":1},{"text":"world","start_ms":160,"end_ms":400,"p":1}])"},
        {"ctc", R"([{"text":"hello","start_ms":0,"end_ms":80,"p":1}])"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.head);
        TempDir dir;
        TinyParakeet m;
        m.head = c.head;
        m.script_hello_world();
        const std::string model = m.write(dir.file("parakeet.gguf"));
        const auto o = run_worker(VOCRIT_WORKER_BIN, {"--model", model, "--gpu", "-1"}, frame(7, 16000, tone(16000)), 1);
        ASSERT_EQ(o.lines.size(), 3u) << (o.lines.empty() ? "" : o.lines[0]);
        EXPECT_EQ(o.lines[0].rfind(R"({"type":"ready")", 0), 0u) << o.lines[0];
        const std::string text = std::string(c.head) == "tdt" ? "hello world" : "hello";
        EXPECT_EQ(without_timing(o.lines[1]),
                  std::string(R"({"type":"result","request_id":"7","mode":"offline","is_final":true,)") +
                      R"("sample_rate":16000,"sample_count":16000,"recognition_ms":T,"timestamps":"word","text":")" +
                      text + R"(","words":)" + c.words + "}");
        EXPECT_EQ(o.lines[2], R"({"type":"closed","reason":"stdin_eof"})");
        EXPECT_EQ(o.exit_code, 0);
    }
}

// A model with the voice-activity head and 2 s segments: a 4.1 s request goes long-form, and
// the answer holds every segment's words on the request's time line.
TEST(ParakeetWorker, LongRequestIsSegmentedAndMerged) {
    TempDir dir;
    TinyParakeet m;
    m.script_hello_world();
    m.vad = true;
    m.max_segment_seconds = 2.0f;
    m.scan_block_seconds = 2.0f;
    m.script_speech(true);
    const std::string model = m.write(dir.file("parakeet.gguf"));
    const auto o = run_worker(VOCRIT_WORKER_BIN, {"--model", model, "--gpu", "-1"}, frame(3, 16000, tone(65600)), 1);
    ASSERT_EQ(o.lines.size(), 3u) << (o.lines.empty() ? "" : o.lines[0]);
    EXPECT_EQ(without_timing(o.lines[1]),
              std::string(R"({"type":"result","request_id":"3","mode":"offline","is_final":true,)") +
                  R"("sample_rate":16000,"sample_count":65600,"recognition_ms":T,"timestamps":"word",)" +
                  R"("text":"hello world hello world hello","words":[)" +
                  R"({"text":"hello","start_ms":0,"end_ms":160,"p":1},{"text":"world","start_ms":160,"end_ms":400,"p":1},)" +
                  R"({"text":"hello","start_ms":2000,"end_ms":2160,"p":1},{"text":"world","start_ms":2160,"end_ms":2400,"p":1},)" +
                  R"({"text":"hello","start_ms":4000,"end_ms":4100,"p":1}]})");
    EXPECT_EQ(o.exit_code, 0);
}

}  // namespace
