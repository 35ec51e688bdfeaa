// A granite model behind the shipped worker: frames in, the decoded text out as JSON lines.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "arch/granite/fixture.h"
#include "support/files.h"
#include "worker/worker_process.h"

namespace {

using vocrit::testing::frame;
using vocrit::testing::run_worker;
using vocrit::testing::TempDir;
using vocrit::testing::TinyGranite;

std::vector<float> tone(size_t n) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) {
        s[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
    }
    return s;
}

TEST(GraniteWorker, SuccessorModelAnswersWithItsText) {
    TempDir dir;
    TinyGranite m;
    m.successor({{TinyGranite::k_eor, 'o'}, {'o', 'k'}, {'k', TinyGranite::k_eot}});
    const std::string model = m.write(dir.file("granite.gguf"));
    const auto o = run_worker(VOCRIT_WORKER_BIN, {"--model", model, "--gpu", "-1"}, frame(7, 16000, tone(16000)), 1);
    ASSERT_EQ(o.lines.size(), 3u) << (o.lines.empty() ? "" : o.lines.back());
    EXPECT_EQ(o.lines[0].rfind(R"({"type":"ready")", 0), 0u) << o.lines[0];
    EXPECT_NE(o.lines[1].find(R"("type":"result")"), std::string::npos) << o.lines[1];
    EXPECT_NE(o.lines[1].find(R"("request_id":"7")"), std::string::npos) << o.lines[1];
    EXPECT_NE(o.lines[1].find(R"("text":"ok")"), std::string::npos) << o.lines[1];
    EXPECT_EQ(o.lines[2], R"({"type":"closed","reason":"stdin_eof"})");
    EXPECT_EQ(o.exit_code, 0);
}

}  // namespace
