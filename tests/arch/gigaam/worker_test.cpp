// A scripted gigaam model behind the shipped worker: frames in, the recognised text out.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/gigaam/fixture.h"
#include "support/files.h"
#include "worker/worker_process.h"

namespace {

using vocrit::testing::frame;
using vocrit::testing::run_worker;
using vocrit::testing::TempDir;
using vocrit::testing::TinyGigaam;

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
        const auto o = run_worker(VOCRIT_WORKER_BIN, {"--model", model, "--gpu", "-1"}, frame(3, 16000, tone), 1);
        ASSERT_EQ(o.lines.size(), 3u) << (o.lines.empty() ? "" : o.lines[0]);
        EXPECT_EQ(o.lines[0].rfind(R"({"type":"ready")", 0), 0u) << o.lines[0];
        const std::string text = std::string(head) == "rnnt" ? "hello world" : "hello";
        EXPECT_EQ(o.lines[1].rfind(R"({"type":"result","request_id":"3")", 0), 0u) << o.lines[1];
        EXPECT_NE(o.lines[1].find("\"text\":\"" + text + "\""), std::string::npos) << o.lines[1];
        EXPECT_EQ(o.lines[2], R"({"type":"closed","reason":"stdin_eof"})");
        EXPECT_EQ(o.exit_code, 0);
    }
}

}  // namespace
