// A moonshine model behind the shipped worker: frames in, the transcript out as JSON lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/moonshine/fixture.h"
#include "support/files.h"
#include "support/worker_transcript.h"

namespace {

using vocrit::testing::expect_worker_transcript;
using vocrit::testing::sine;
using vocrit::testing::TempDir;
using vocrit::testing::TinyMoonshine;

TEST(MoonshineWorker, ScriptedModelAnswersTheRequest) {
    TempDir dir;
    TinyMoonshine m;
    m.script_hello_world();
    const std::string model = m.write(dir.file("moonshine.gguf"));
    expect_worker_transcript(VOCRIT_WORKER_BIN, model, sine(16000), "hello world", 4);
}

}  // namespace
