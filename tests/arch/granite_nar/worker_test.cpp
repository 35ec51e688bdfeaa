// A granite_nar model behind the shipped worker: frames in, the decoded text out as JSON lines.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/granite_nar/fixture.h"
#include "support/files.h"
#include "worker/worker_process.h"

namespace {

using vocrit::testing::frame;
using vocrit::testing::run_worker;
using vocrit::testing::TempDir;
using vocrit::testing::TinyGraniteNar;

TEST(GraniteNarWorker, EchoingModelAnswersWithItsHypothesis) {
    TempDir dir;
    TinyGraniteNar m;
    m.echo_decoder('k' + 1);
    const std::string model = m.write(dir.file("nar.gguf"));
    std::vector<float> s(8000);
    for (size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * i / 16000.0f);
    const auto o = run_worker(VOCRIT_WORKER_BIN, {"--model", model, "--gpu", "-1"}, frame(5, 16000, s), 1);
    ASSERT_EQ(o.lines.size(), 3u) << (o.lines.empty() ? "" : o.lines.back());
    EXPECT_EQ(o.lines[0].rfind(R"({"type":"ready")", 0), 0u) << o.lines[0];
    EXPECT_NE(o.lines[1].find(R"("type":"result")"), std::string::npos) << o.lines[1];
    EXPECT_NE(o.lines[1].find(R"("request_id":"5")"), std::string::npos) << o.lines[1];
    EXPECT_NE(o.lines[1].find(R"("text":"k")"), std::string::npos) << o.lines[1];
    EXPECT_EQ(o.lines[2], R"({"type":"closed","reason":"stdin_eof"})");
    EXPECT_EQ(o.exit_code, 0);
}

}  // namespace
