// A sensevoice model behind the shipped worker: frames in, the recognised text out as JSON
// lines (sensevoice reports no timestamps).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/sensevoice/fixture.h"
#include "support/files.h"
#include "support/worker_transcript.h"

namespace {

using vocrit::testing::expect_worker_result;
using vocrit::testing::offline_result_line;
using vocrit::testing::sine;
using vocrit::testing::TempDir;
using vocrit::testing::TinySenseVoice;

TEST(SenseVoiceWorker, ScriptedModelAnswersWithItsText) {
    TempDir dir;
    TinySenseVoice m;
    m.script_token(TinySenseVoice::k_world);
    const std::string model = m.write(dir.file("sensevoice.gguf"));
    expect_worker_result(VOCRIT_WORKER_BIN, model, sine(16000), 3, offline_result_line(3, 16000, "none", "world", "[]"));
}

}  // namespace
