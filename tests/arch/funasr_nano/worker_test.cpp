// A funasr_nano model behind the shipped worker: frames in, the transcript out as JSON lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/funasr_nano/fixture.h"
#include "support/files.h"
#include "support/worker_transcript.h"

namespace {

using vocrit::testing::expect_worker_run_failure;
using vocrit::testing::expect_worker_transcript;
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
    expect_worker_run_failure(VOCRIT_WORKER_BIN, model, std::vector<float>(50, 0.1f), 4, 1);
}

}  // namespace
