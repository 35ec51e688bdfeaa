// A moonshine_streaming model behind the shipped worker: frames in, the transcript out as
// JSON lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/moonshine_streaming/fixture.h"
#include "support/files.h"
#include "support/worker_transcript.h"

namespace {

using vocrit::testing::expect_worker_run_failure;
using vocrit::testing::expect_worker_transcript;
using vocrit::testing::sine;
using vocrit::testing::TempDir;
using vocrit::testing::TinyStreaming;

TEST(MoonshineStreamingWorker, ScriptedModelAnswersEachRequest) {
    TempDir dir;
    TinyStreaming m;
    m.max_pos = 200;
    m.script_hello_world();
    const std::string model = m.write(dir.file("moonshine_streaming.gguf"));
    expect_worker_transcript(VOCRIT_WORKER_BIN, model, sine(4000), "hello world", 4);
}

// Audio past the model's positions: the request fails with the run's status and the worker
// ends with its internal-failure code.
TEST(MoonshineStreamingWorker, TooLongAudioIsAnErrorLine) {
    TempDir dir;
    TinyStreaming m;
    m.max_pos = 40;
    m.script_hello_world();
    const std::string model = m.write(dir.file("moonshine_streaming.gguf"));
    expect_worker_run_failure(VOCRIT_WORKER_BIN, model, sine(41 * 64), 7, 17);
}

}  // namespace
