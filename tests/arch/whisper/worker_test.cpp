// Both kinds of whisper model file behind the shipped worker: it loads them, warms up,
// announces itself ready and answers a request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/whisper/fixture.h"
#include "support/files.h"
#include "worker/worker_process.h"

namespace {

using vocrit::testing::frame;
using vocrit::testing::run_worker;
using vocrit::testing::TempDir;
using vocrit::testing::TinyWhisper;

TEST(WhisperWorker, OpensEitherFileAndAnswersARequest) {
    TempDir dir;
    TinyWhisper m = TinyWhisper::real_geometry();
    // Steered so that each window is one confident attempt: <|0.00|>, then the end of text.
    std::vector<float> logits(static_cast<size_t>(m.n_vocab), -10.0f);
    logits[static_cast<size_t>(m.first_timestamp())] = 8.0f;
    logits[static_cast<size_t>(m.eot)] = 10.0f;
    m.steer(logits);
    for (const std::string & model : {m.write(dir.file("whisper.gguf")), m.write_legacy(dir.file("whisper.bin"))}) {
        SCOPED_TRACE(model);
        const std::vector<float> pcm(16000, 0.01f);
        const auto o = run_worker(VOCRIT_WORKER_BIN, {"--model", model, "--gpu", "-1"}, frame(3, 16000, pcm), 1);
        ASSERT_EQ(o.lines.size(), 3u) << (o.lines.empty() ? "" : o.lines[0]);
        EXPECT_EQ(o.lines[0].rfind(R"({"type":"ready")", 0), 0u) << o.lines[0];
        EXPECT_EQ(o.lines[1].rfind(R"({"type":"result","request_id":"3")", 0), 0u) << o.lines[1];
        EXPECT_NE(o.lines[1].find(R"("timestamps":"segment","text":"")"), std::string::npos) << o.lines[1];
        EXPECT_EQ(o.lines[2], R"({"type":"closed","reason":"stdin_eof"})");
        EXPECT_EQ(o.exit_code, 0);
    }
}

}  // namespace
