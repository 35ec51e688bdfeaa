// A parakeet model carrying an embedded diarizer behind the shipped worker: the worker runs
// with the default diarize switch, so requests are recognised single-speaker as usual.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/parakeet/fixture.h"
#include "arch/sortformer/fixture.h"
#include "support/files.h"
#include "support/worker_transcript.h"

namespace {

using vocrit::testing::expect_worker_result;
using vocrit::testing::offline_result_line;
using vocrit::testing::sine;
using vocrit::testing::TempDir;
using vocrit::testing::TinyParakeet;
using vocrit::testing::TinySortformer;

TEST(ParakeetDiarizerWorker, EmbeddedDiarizerModelAnswersSingleSpeaker) {
    TempDir dir;
    TinyParakeet m;
    m.script_hello_world();
    TinySortformer d;
    d.script_slots({8.0f, 8.0f, -8.0f, -8.0f});
    d.embed_into(m);
    const std::string model = m.write(dir.file("parakeet.gguf"));
    const std::string words =
        R"([{"text":"hello","start_ms":0,"end_ms":160,"p":1},{"text":"world","start_ms":160,"end_ms":400,"p":1}])";
    expect_worker_result(VOCRIT_WORKER_BIN, model, sine(16000), 4, offline_result_line(4, 16000, "word", "hello world", words));
}

}  // namespace
