// A canary_qwen model behind the shipped worker: frames in, the transcript out as JSON lines.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "arch/canary_qwen/fixture.h"
#include "support/files.h"
#include "support/worker_transcript.h"
#include "worker/worker_process.h"

namespace {

using vocrit::testing::frame;
using vocrit::testing::expect_worker_transcript;
using vocrit::testing::run_worker;
using vocrit::testing::sine_second;
using vocrit::testing::TempDir;
using vocrit::testing::TinyCanaryQwen;

TEST(CanaryQwenWorker, AnswersWithTheTranscript) {
    TempDir dir;
    TinyCanaryQwen m;
    m.script_hi();
    const std::string model = m.write(dir.file("f.gguf"));
    ASSERT_NO_FATAL_FAILURE(expect_worker_transcript(VOCRIT_WORKER_BIN, model, sine_second(), "hi"));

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
