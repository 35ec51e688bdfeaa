// A granite5_ctc model behind the shipped worker: frames in, the decoded text out as JSON lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/granite5_ctc/fixture.h"
#include "support/files.h"
#include "support/worker_transcript.h"

namespace {

using vocrit::testing::expect_worker_transcript;
using vocrit::testing::sine;
using vocrit::testing::TempDir;
using vocrit::testing::TinyGranite5Ctc;

TEST(Granite5CtcWorker, ForcedHeadAnswersWithItsText) {
    TempDir dir;
    TinyGranite5Ctc m;
    m.force_token('k');
    const std::string model = m.write(dir.file("g5.gguf"));
    expect_worker_transcript(VOCRIT_WORKER_BIN, model, sine(16000), "k", 3);
}

}  // namespace
