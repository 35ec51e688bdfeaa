// A scripted gigaam model behind the shipped worker: frames in, the recognised text out.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/gigaam/fixture.h"
#include "support/files.h"
#include "support/worker_transcript.h"

namespace {

using vocrit::testing::expect_worker_transcript;
using vocrit::testing::TempDir;
using vocrit::testing::TinyGigaam;

// Writes a tiny model with a scripted head to a temporary directory and checks the worker's
// transcript of a 16000-sample sine tone, once per head. Each pass builds its own model and
// directory, so only the tone is shared; rnnt must give "hello world" and ctc "hello".
TEST(GigaamWorker, ScriptedHeadsAnswerWithTheirText) {
    std::vector<float> tone(16000);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(0.1727f * static_cast<float>(i));
    for (const char * head : {"rnnt", "ctc"}) {
        SCOPED_TRACE(head);
        TempDir dir;
        TinyGigaam m;
        m.head = head;
        m.script_hello_world();
        const std::string model = m.write(dir.file("gigaam.gguf"));
        const std::string text = std::string(head) == "rnnt" ? "hello world" : "hello";
        expect_worker_transcript(VOCRIT_WORKER_BIN, model, tone, text, 3);
    }
}

}  // namespace
