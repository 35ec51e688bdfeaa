// The shipped worker serves speech recognition only: started on a language-identification
// model it refuses at start-up.
#include <gtest/gtest.h>

#include <string>

#include "arch/ecapa_tdnn/fixture.h"
#include "support/files.h"
#include "worker/worker_process.h"

namespace vocrit::testing {
namespace {

TEST(EcapaWorker, RefusesALanguageIdentificationModel) {
    TempDir dir;
    const std::string model = TinyEcapa().write(dir.file("ecapa.gguf"));
    const auto o = run_worker(VOCRIT_WORKER_BIN, {"--model", model, "--gpu", "-1"}, "");
    ASSERT_EQ(o.lines.size(), 1u);
    EXPECT_NE(o.lines[0].find(R"("type":"error","code":"model_load_failed","sdk_status":20)"), std::string::npos)
        << o.lines[0];
    EXPECT_EQ(o.exit_code, 70);
}

}  // namespace
}  // namespace vocrit::testing
