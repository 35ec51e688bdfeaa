// A funasr_nano model behind the shipped worker: frames in, the transcript out as JSON lines.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "arch/funasr_nano/fixture.h"
#include "support/files.h"
#include "support/worker_transcript.h"
#include "worker/worker_process.h"

namespace {

using vocrit::testing::frame;
using vocrit::testing::expect_worker_transcript;
using vocrit::testing::run_worker;
using vocrit::testing::sine_second;
using vocrit::testing::TempDir;
using vocrit::testing::TinyFunAsrNano;

TEST(FunAsrNanoWorker, AnswersWithTheTranscript) {
    TempDir dir;
    TinyFunAsrNano m;
    m.script_hi();
    const std::string model = m.write(dir.file("f.gguf"));
    ASSERT_NO_FATAL_FAILURE(expect_worker_transcript(VOCRIT_WORKER_BIN, model, sine_second(), "hi"));

    // 50 samples make no filterbank frame: the request fails with the run's status and the
    // worker ends with its internal-failure code.
    const auto e = run_worker(VOCRIT_WORKER_BIN, {"--model", model, "--gpu", "-1"},
                              frame(4, 16000, std::vector<float>(50, 0.1f)), 1);
    ASSERT_EQ(e.lines.size(), 3u);
    EXPECT_NE(e.lines[1].find(R"("request_id":"4")"), std::string::npos) << e.lines[1];
    EXPECT_NE(e.lines[1].find(R"("code":"recognition_failed","sdk_status":1)"), std::string::npos) << e.lines[1];
    EXPECT_EQ(e.exit_code, 70);
}

}  // namespace
