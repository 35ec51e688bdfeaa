// A Voxtral model behind the shipped worker: frames in, the transcript out as JSON lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/voxtral/fixture.h"
#include "support/files.h"
#include "support/worker_transcript.h"

namespace {

using vocrit::testing::expect_worker_transcript;
using vocrit::testing::run_worker;
using vocrit::testing::sine_second;
using vocrit::testing::TempDir;
using vocrit::testing::TinyVoxtral;

TEST(VoxtralWorker, AnswersWithTheTranscript) {
    TempDir dir;
    TinyVoxtral m;
    m.script_hi();
    const std::string model = m.write(dir.file("v.gguf"));
    // A fatal assertion inside the helper returns only from the helper; the wrapper makes such a
    // failure end this test as well.
    ASSERT_NO_FATAL_FAILURE(expect_worker_transcript(VOCRIT_WORKER_BIN, model, sine_second(), "hi"));
}

TEST(VoxtralWorker, StopsOnAFailedLoad) {
    TempDir dir;
    TinyVoxtral m;
    // One vocabulary piece missing from an otherwise complete file is enough to fail the load, and
    // the worker has to turn that into its own exit code.
    m.omit_piece("[TRANSCRIBE]");
    const std::string model = m.write(dir.file("v.gguf"));
    const auto o = run_worker(VOCRIT_WORKER_BIN, {"--model", model, "--gpu", "-1"}, "", 1);
    EXPECT_EQ(o.exit_code, 70);
}

}  // namespace
