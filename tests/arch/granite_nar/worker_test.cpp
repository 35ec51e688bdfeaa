// A granite_nar model behind the shipped worker: frames in, the decoded text out as JSON lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/granite_nar/fixture.h"
#include "support/files.h"
#include "support/worker_transcript.h"

namespace {

using vocrit::testing::expect_worker_transcript;
using vocrit::testing::sine;
using vocrit::testing::TempDir;
using vocrit::testing::TinyGraniteNar;

TEST(GraniteNarWorker, EchoingModelAnswersWithItsHypothesis) {
    TempDir dir;
    TinyGraniteNar m;
    m.echo_decoder('k' + 1);
    const std::string model = m.write(dir.file("nar.gguf"));
    expect_worker_transcript(VOCRIT_WORKER_BIN, model, sine(8000), "k", 5);
}

}  // namespace
