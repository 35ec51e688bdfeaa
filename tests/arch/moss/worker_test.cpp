// A moss model behind the shipped worker: frames in, the transcript out as JSON lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/moss/fixture.h"
#include "support/files.h"
#include "support/worker_transcript.h"

namespace {

using vocrit::testing::expect_worker_transcript;
using vocrit::testing::sine_second;
using vocrit::testing::TempDir;
using vocrit::testing::TinyMoss;

TEST(MossWorker, AnswersWithTheTranscript) {
    TempDir dir;
    TinyMoss m;
    m.script_hi();
    const std::string model = m.write(dir.file("m.gguf"));
    ASSERT_NO_FATAL_FAILURE(expect_worker_transcript(VOCRIT_WORKER_BIN, model, sine_second(), "hi"));
}

}  // namespace
