// vocrit-send: what it tells the user about files the worker cannot take as they are, and
// that the files after a skipped one are still sent.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/gguf_fixture.h"
#include "support/program_run.h"

using vocrit::testing::GgufFixture;
using vocrit::testing::run_program;
using vocrit::testing::TempDir;

namespace {

void put16(std::string & s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string & s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A 16-bit PCM WAV file of `frames` frames of a quiet constant.
std::string wav(int rate, int channels, size_t frames) {
    const uint32_t data = static_cast<uint32_t>(frames * channels * 2);
    std::string s = "RIFF";
    put32(s, 36 + data);
    s += "WAVEfmt ";
    put32(s, 16);
    put16(s, 1);
    put16(s, static_cast<uint16_t>(channels));
    put32(s, static_cast<uint32_t>(rate));
    put32(s, static_cast<uint32_t>(rate * channels * 2));
    put16(s, static_cast<uint16_t>(channels * 2));
    put16(s, 16);
    s += "data";
    put32(s, data);
    for (size_t i = 0; i < frames * channels; ++i) put16(s, 300);
    return s;
}

size_t count(const std::string & text, const std::string & what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class SendAudioTest : public ::testing::Test {
protected:
    std::string file(const std::string & name, const std::string & bytes) {
        const std::string path = dir.file(name);
        vocrit::testing::write_bytes(path, bytes);
        return path;
    }
    vocrit::testing::ProgramOutcome send(const std::vector<std::string> & files) {
        const std::string model =
            GgufFixture().str("general.architecture", "worker_test").write(dir.file("model.gguf"));
        std::vector<std::string> args = {VOCRIT_WORKER_TEST_BIN, model, "--gpu", "-1"};
        args.insert(args.end(), files.begin(), files.end());
        return run_program(VOCRIT_SEND_BIN, args);
    }
    TempDir dir;
};

}  // namespace

TEST_F(SendAudioTest, FileAtAnotherRateNamesBothRatesAndTheFilesNotSent) {
    const std::string odd = file("espeak.wav", wav(22050, 1, 22050));
    const std::string good = file("good.wav", wav(16000, 1, 16000));
    const auto r = send({odd, good});
    EXPECT_EQ(r.exit_code, 65) << r.err;
    // The worker's own lines stay as they are.
    EXPECT_NE(r.out.find(R"({"type":"error","request_id":"1","code":"unsupported_sample_rate"})"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(R"({"type":"error","code":"unsupported_sample_rate"})"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(odd + " is 22050 Hz; the worker answers 16000 Hz audio only"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the worker stopped; not sent: " + good), std::string::npos) << r.err;
}

TEST_F(SendAudioTest, FilesItCannotSendAreSkippedAndTheRestSent) {
    const struct {
        const char * name;
        std::string bytes;
        const char * note;
    } cases[] = {
        {"stereo.wav", wav(16000, 2, 1600), "stereo.wav: 2 channels; the worker takes mono audio only"},
        {"empty.wav", wav(16000, 1, 0), "empty.wav: no samples"},
        {"empty.f32", "", "empty.f32: no samples"},
        {"missing.wav", "", "cannot open"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bad = std::string(c.name) == "missing.wav" ? dir.file(c.name) : file(c.name, c.bytes);
        const std::string good = file("good.wav", wav(16000, 1, 8000));
        const auto r = send({bad, good});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("skipped"), std::string::npos) << r.err;
        // The good file after it is still sent, as request 1, and answered.
        EXPECT_NE(r.out.find(R"({"type":"result","request_id":"1")"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(R"({"type":"closed","reason":"stdin_eof"})"), std::string::npos) << r.out;
    }
}

TEST_F(SendAudioTest, AudioOverThirtySecondsIsSentAsSeveralRequestsWithANote) {
    const std::string one = file("short.wav", wav(16000, 1, 16000));
    const std::string longer = file("long.wav", wav(16000, 1, 16000 * 61));  // 30 s + 30 s + 1 s
    const auto r = send({one, longer});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(count(r.out, R"("type":"result")"), 4u) << r.out;
    EXPECT_NE(r.out.find(R"("request_id":"4","mode":"offline","is_final":true,"sample_rate":16000,"sample_count":16000,)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find(longer + " lasts 61.0 s, longer than the 30 s one request may carry: it goes out as 3 "
                                  "requests (ids 2 to 4)"),
              std::string::npos)
        << r.err;
    // A file within the limit gets no note.
    EXPECT_EQ(r.err.find(one + " lasts"), std::string::npos) << r.err;
}
