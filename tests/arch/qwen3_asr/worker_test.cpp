// A Qwen3-ASR model behind the shipped worker: frames in, the transcript out as JSON lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/qwen3_asr/fixture.h"
#include "support/files.h"
#include "support/worker_transcript.h"

namespace {

using vocrit::testing::expect_worker_transcript;
using vocrit::testing::sine_second;
using vocrit::testing::TempDir;
using vocrit::testing::TinyQwen3;

TEST(Qwen3Worker, AnswersWithTheTranscript) {
    TempDir dir;
    TinyQwen3 m;
    m.script_hi();
    const std::string model = m.write(dir.file("q.gguf"));
    ASSERT_NO_FATAL_FAILURE(expect_worker_transcript(VOCRIT_WORKER_BIN, model, sine_second(), "hi"));
}

}  // namespace
