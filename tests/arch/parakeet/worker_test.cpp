// A parakeet model behind the shipped worker: frames in, the recognised words with their
// times and confidences out as JSON lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/parakeet/fixture.h"
#include "support/files.h"
#include "support/worker_transcript.h"

namespace {

using vocrit::testing::expect_worker_result;
using vocrit::testing::offline_result_line;
using vocrit::testing::sine;
using vocrit::testing::TempDir;
using vocrit::testing::TinyParakeet;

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
        const std::string text = std::string(c.head) == "tdt" ? "hello world" : "hello";
        expect_worker_result(VOCRIT_WORKER_BIN, model, sine(16000), 7, offline_result_line(7, 16000, "word", text, c.words));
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
    const std::string words =
        R"([{"text":"hello","start_ms":0,"end_ms":160,"p":1},{"text":"world","start_ms":160,"end_ms":400,"p":1},)"
        R"({"text":"hello","start_ms":2000,"end_ms":2160,"p":1},{"text":"world","start_ms":2160,"end_ms":2400,"p":1},)"
        R"({"text":"hello","start_ms":4000,"end_ms":4100,"p":1}])";
    expect_worker_result(VOCRIT_WORKER_BIN, model, sine(65600), 3,
                         offline_result_line(3, 65600, "word", "hello world hello world hello", words));
}

// A request shorter than one hop (160 samples) makes fewer than two feature frames: the model
// refuses it with status 1, the worker's standard error names the minimum length and the worker
// stops, as the README tells a user; one hop is answered.
TEST(ParakeetWorker, RequestShorterThanOneHopIsRefused) {
    TempDir dir;
    TinyParakeet m;
    const std::string model = m.write(dir.file("parakeet.gguf"));
    std::string all;
    const auto refused = vocrit::testing::one_request(VOCRIT_WORKER_BIN, model, sine(159), 1, all);
    ASSERT_EQ(refused.lines.size(), 3u) << all;
    EXPECT_EQ(refused.lines[1],
              R"({"type":"error","request_id":"1","code":"recognition_failed","sdk_status":1,"message":"invalid argument"})");
    EXPECT_EQ(refused.lines[2], R"({"type":"error","code":"recognition_failed"})");
    EXPECT_EQ(refused.exit_code, 70);
    {
        const std::string err = dir.file("stderr.txt");
        vocrit::testing::WorkerProcess p(VOCRIT_WORKER_BIN, {"--model", model, "--gpu", "-1"}, err);
        p.send(vocrit::testing::frame(1, 16000, sine(159)));
        EXPECT_EQ(p.read_line().rfind(R"({"type":"ready")", 0), 0u);
        EXPECT_EQ(p.read_line().rfind(R"({"type":"error","request_id":"1")", 0), 0u);
        p.close_stdin();
        p.read_all();
        EXPECT_EQ(p.wait(), 70);
        const auto bytes = vocrit::testing::read_bytes(err);
        const std::string text(bytes.begin(), bytes.end());
        EXPECT_NE(text.find("parakeet run: audio too short: 9 ms (159 samples) given, at least 10 ms (160 samples) "
                            "needed"),
                  std::string::npos)
            << text;
    }
    const auto answered = vocrit::testing::one_request(VOCRIT_WORKER_BIN, model, sine(160), 1, all);
    ASSERT_EQ(answered.lines.size(), 3u) << all;
    EXPECT_EQ(answered.lines[1].rfind(R"({"type":"result","request_id":"1",)", 0), 0u) << all;
    EXPECT_EQ(answered.exit_code, 0);
}

}  // namespace
