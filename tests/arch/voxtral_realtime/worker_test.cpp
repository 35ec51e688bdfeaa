// A voxtral_realtime model behind the shipped worker: frames in, the transcript out as JSON
// lines.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/common.h"
#include "worker/worker_process.h"

namespace {

using vocrit::testing::frame;
using vocrit::testing::run_worker;
using namespace vxrt_test;

TEST(VxrtWorker, AnswersWithTheTranscript) {
    TempDir dir;
    TinyVoxtralRealtime m;
    m.ending_chain();
    const std::string model = m.write(dir.file("vxrt.gguf"));
    const auto o = run_worker(VOCRIT_WORKER_BIN, {"--model", model, "--gpu", "-1"}, frame(3, 16000, tone(16000)), 1);
    ASSERT_EQ(o.lines.size(), 3u) << (o.lines.empty() ? "" : o.lines[0]);
    EXPECT_EQ(o.lines[0].rfind(R"({"type":"ready")", 0), 0u) << o.lines[0];
    const std::string & r = o.lines[1];
    EXPECT_EQ(r.rfind(R"({"type":"result","request_id":"3")", 0), 0u) << r;
    EXPECT_NE(r.find(R"("text":"hi there friend")"), std::string::npos) << r;
    EXPECT_EQ(o.lines[2], R"({"type":"closed","reason":"stdin_eof"})");
    EXPECT_EQ(o.exit_code, 0);
}

}  // namespace
