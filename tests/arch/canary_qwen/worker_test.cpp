// A canary_qwen model behind the shipped worker: frames in, the transcript out as JSON lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/canary_qwen/fixture.h"
#include "support/files.h"
#include "support/worker_transcript.h"

namespace {

using vocrit::testing::expect_worker_run_failure;
using vocrit::testing::expect_worker_transcript;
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
    expect_worker_run_failure(VOCRIT_WORKER_BIN, small_model, std::vector<float>(48000, 0.1f), 4, 17);
}

}  // namespace
