// canary and cohere_asr models behind the shipped worker: frames in, transcripts out as JSON
// lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/canary/fixture.h"
#include "support/files.h"
#include "support/worker_transcript.h"

namespace {

using vocrit::testing::frame;
using vocrit::testing::sine;
using vocrit::testing::TempDir;
using vocrit::testing::TinyEncDec;

std::string joined(const std::vector<std::string> & lines) {
    std::string all;
    for (const auto & l : lines) all += l + "\n";
    return all;
}

// The second request is sent once the first is answered: a frame sent while another still
// waits for the running one finds the inbox full, so two frames written at once race with the
// worker picking up the first.
TEST(EncDecWorker, CanaryModelAnswersTwoRequests) {
    TempDir dir;
    TinyEncDec t;
    t.script_hello();
    const std::string model = t.write(dir.file("canary.gguf"));
    vocrit::testing::WorkerProcess p(VOCRIT_WORKER_BIN, {"--model", model, "--gpu", "-1"});
    std::vector<std::string> lines = {p.read_line()};
    ASSERT_TRUE(p.send(frame(4, 16000, sine(16000))));
    lines.push_back(p.read_line());
    ASSERT_TRUE(p.send(frame(9, 16000, sine(24000))));
    lines.push_back(p.read_line());
    p.close_stdin();
    for (auto & line : p.read_all()) lines.push_back(std::move(line));
    const int exit_code = p.wait();
    ASSERT_EQ(lines.size(), 4u) << joined(lines);
    EXPECT_EQ(lines[0].rfind(R"({"type":"ready")", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind(R"({"type":"result","request_id":"4")", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(R"("text":"hello")"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2].rfind(R"({"type":"result","request_id":"9")", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find(R"("text":"hello")"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3], R"({"type":"closed","reason":"stdin_eof"})");
    EXPECT_EQ(exit_code, 0);
}

TEST(EncDecWorker, CohereModelAnswersTheRequest) {
    TempDir dir;
    TinyEncDec t;
    t.cohere = true;
    t.force_token(TinyEncDec::k_eos);  // silence: an empty transcript
    const std::string model = t.write(dir.file("cohere.gguf"));
    vocrit::testing::expect_worker_transcript(VOCRIT_WORKER_BIN, model, sine(16000), "", 2);
}

}  // namespace
