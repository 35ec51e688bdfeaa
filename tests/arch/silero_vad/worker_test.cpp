// The worker serves recognition only: started on a voice-activity model, GGUF or legacy, it
// refuses at start-up.
#include <gtest/gtest.h>

#include <string>

#include "arch/silero_vad/fixture.h"
#include "support/files.h"
#include "worker/worker_process.h"

namespace vocrit::testing {
namespace {

TEST(SileroWorker, RefusesAVoiceActivityModelAtStartUp) {
    TempDir dir;
    const SileroGeometry g = SileroGeometry::tiny();
    const std::string gguf = silero_gguf(g, silero_weights(g)).write(dir.file("vad.gguf"));
    const std::string bin = SileroBin::from(silero_weights(SileroGeometry::shipped()), 1).write(dir.file("vad.bin"));
    for (const std::string & model : {gguf, bin}) {
        SCOPED_TRACE(model);
        const WorkerOutcome o = run_worker(VOCRIT_WORKER_BIN, {"--model", model, "--gpu", "-1"}, "");
        ASSERT_EQ(o.lines.size(), 1u);
        EXPECT_EQ(o.lines[0].rfind(R"({"type":"error","code":"model_load_failed","sdk_status":20,)", 0), 0u)
            << o.lines[0];
        EXPECT_EQ(o.exit_code, 70);
    }
}

}  // namespace
}  // namespace vocrit::testing
