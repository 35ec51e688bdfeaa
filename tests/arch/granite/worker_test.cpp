// A granite model behind the shipped worker: frames in, the decoded text out as JSON lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/granite/fixture.h"
#include "support/files.h"
#include "support/worker_transcript.h"

namespace {

using vocrit::testing::expect_worker_transcript;
using vocrit::testing::sine;
using vocrit::testing::TempDir;
using vocrit::testing::TinyGranite;

TEST(GraniteWorker, SuccessorModelAnswersWithItsText) {
    TempDir dir;
    TinyGranite m;
    m.successor({{TinyGranite::k_eor, 'o'}, {'o', 'k'}, {'k', TinyGranite::k_eot}});
    const std::string model = m.write(dir.file("granite.gguf"));
    expect_worker_transcript(VOCRIT_WORKER_BIN, model, sine(16000), "ok", 7);
}

}  // namespace
