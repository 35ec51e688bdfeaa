// Both kinds of whisper model file behind the shipped worker: it loads them, warms up and
// announces itself ready.
#include <gtest/gtest.h>

#include <string>

#include "arch/whisper/fixture.h"
#include "support/files.h"
#include "worker/worker_process.h"

namespace {

using vocrit::testing::run_worker;
using vocrit::testing::TempDir;
using vocrit::testing::TinyWhisper;

TEST(WhisperWorker, OpensGgufAndLegacyFilesAndAnswersReady) {
    TempDir dir;
    const TinyWhisper m = TinyWhisper::real_geometry();
    for (const std::string & model : {m.write(dir.file("whisper.gguf")), m.write_legacy(dir.file("whisper.bin"))}) {
        SCOPED_TRACE(model);
        const auto o = run_worker(VOCRIT_WORKER_BIN, {"--model", model, "--gpu", "-1"}, "", 0);
        ASSERT_EQ(o.lines.size(), 2u) << (o.lines.empty() ? "" : o.lines[0]);
        EXPECT_EQ(o.lines[0].rfind(R"({"type":"ready")", 0), 0u) << o.lines[0];
        EXPECT_EQ(o.lines[1], R"({"type":"closed","reason":"stdin_eof"})");
        EXPECT_EQ(o.exit_code, 0);
    }
}

}  // namespace
