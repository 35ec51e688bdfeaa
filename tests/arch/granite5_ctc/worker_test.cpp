// A granite5_ctc model behind the shipped worker: frames in, the decoded text out as JSON lines.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/granite5_ctc/fixture.h"
#include "support/files.h"
#include "worker/worker_process.h"

namespace {

using vocrit::testing::frame;
using vocrit::testing::run_worker;
using vocrit::testing::TempDir;
using vocrit::testing::TinyGranite5Ctc;

TEST(Granite5CtcWorker, ForcedHeadAnswersWithItsText) {
    TempDir dir;
    TinyGranite5Ctc m;
    m.force_token('k');
    const std::string model = m.write(dir.file("g5.gguf"));
    std::vector<float> s(16000);
    for (size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * i / 16000.0f);
    const auto o = run_worker(VOCRIT_WORKER_BIN, {"--model", model, "--gpu", "-1"}, frame(3, 16000, s), 1);
    ASSERT_EQ(o.lines.size(), 3u) << (o.lines.empty() ? "" : o.lines.back());
    EXPECT_EQ(o.lines[0].rfind(R"({"type":"ready")", 0), 0u) << o.lines[0];
    EXPECT_NE(o.lines[1].find(R"("type":"result")"), std::string::npos) << o.lines[1];
    EXPECT_NE(o.lines[1].find(R"("request_id":"3")"), std::string::npos) << o.lines[1];
    EXPECT_NE(o.lines[1].find(R"("text":"k")"), std::string::npos) << o.lines[1];
    EXPECT_EQ(o.lines[2], R"({"type":"closed","reason":"stdin_eof"})");
    EXPECT_EQ(o.exit_code, 0);
}

}  // namespace
