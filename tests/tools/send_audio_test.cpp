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
    // The test worker's model; `mode` scripts its runs ("short_refused": a run of fewer than
    // 400 samples fails with status 1, as a real model's front-end does).
    std::string model(const std::string & mode = "words") {
        return GgufFixture()
            .str("general.architecture", "worker_test")
            .str("test.worker.mode", mode)
            .write(dir.file("model.gguf"));
    }
    vocrit::testing::ProgramOutcome send(const std::vector<std::string> & files, const std::string & mode = "words",
                                         const std::vector<int> & closed = {}) {
        std::vector<std::string> args = {VOCRIT_WORKER_TEST_BIN, model(mode), "--gpu", "-1"};
        args.insert(args.end(), files.begin(), files.end());
        return run_program(VOCRIT_SEND_BIN, args, "", 60000, closed);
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
        // Raw samples are taken only from a name that says so: text is not audio.
        {"notes.txt", "Take the 9:15 train, not the 9:45.\n",
         "notes.txt: not a WAV file, and raw f32 samples are read only from a file named *.f32"},
        {"cut.f32", std::string(4 * 100 + 3, '\0'), "cut.f32: 403 bytes, not a whole number of 4-byte f32 samples"},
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

// Audio over 30 s goes out in equal pieces, so that no piece is a tail too short for the
// model: 30 s and 10 samples as 30 s and then 10 samples ended the worker (status 1, exit 70)
// and the files after it were never sent.
TEST_F(SendAudioTest, AudioOverThirtySecondsIsCutIntoEqualRequestsWithANote) {
    const struct {
        const char * name;
        size_t samples;
        std::vector<size_t> pieces;
        const char * note;
    } cases[] = {
        {"just over", 16000 * 30 + 10, {240005, 240005},
         " lasts 30.0 s (480010 samples), more than the 30 s (480000 samples) one request may carry: it is "
         "cut into 2 equal pieces of 15.0 s (240005 samples), sent as requests 2 to 3, each recognised on its own"},
        {"61 s", 16000 * 61, {325333, 325333, 325334},
         " lasts 61.0 s (976000 samples), more than the 30 s (480000 samples) one request may carry: it is "
         "cut into 3 equal pieces of 20.3 s (325333 to 325334 samples), sent as requests 2 to 4, each recognised "
         "on its own"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const std::string one = file("short.wav", wav(16000, 1, 16000));
        const std::string longer = file("long.wav", wav(16000, 1, c.samples));
        const std::string after = file("after.wav", wav(16000, 1, 8000));
        const auto r = send({one, longer, after}, "short_refused");
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(count(r.out, R"("type":"result")"), c.pieces.size() + 2) << r.out;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_NE(r.out.find(R"("request_id":")" + std::to_string(i + 2) +
                                 R"(","mode":"offline","is_final":true,"sample_rate":16000,"sample_count":)" +
                                 std::to_string(c.pieces[i]) + ","),
                      std::string::npos)
                << r.out;
        }
        EXPECT_NE(r.err.find(longer + c.note), std::string::npos) << r.err;
        // A file within the limit gets no note.
        EXPECT_EQ(r.err.find(one + " lasts"), std::string::npos) << r.err;
    }
}

// A file named *.f32 is read as raw samples, and the note says so: nothing in it can be
// checked.
TEST_F(SendAudioTest, RawSamplesComeFromAnF32FileWithANote) {
    const std::vector<float> samples(1600, 0.01f);
    const std::string raw = file("speech.f32", std::string(reinterpret_cast<const char *>(samples.data()),
                                                          samples.size() * sizeof(float)));
    const auto r = send({raw});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(R"("request_id":"1","mode":"offline","is_final":true,"sample_rate":16000,"sample_count":1600,)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find(raw + ": read as raw mono f32 samples at 16000 Hz (1600 samples, 0.1 s)"), std::string::npos)
        << r.err;
}

// What the user gave on the command line: a model path relative to where vocrit-send runs
// (the worker takes absolute paths only), a model the worker refuses, a worker that cannot
// be started.
TEST_F(SendAudioTest, ModelAndWorkerPathsFromTheCommandLine) {
    const std::string good = file("good.wav", wav(16000, 1, 8000));
    model();
    vocrit::testing::write_bytes(dir.file("empty.gguf"), "");
    {
        SCOPED_TRACE("relative model path");
        const auto r = run_program(VOCRIT_SEND_BIN, {VOCRIT_WORKER_TEST_BIN, "model.gguf", good}, dir.path());
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(R"({"type":"result","request_id":"1")"), std::string::npos) << r.out;
    }
    {
        SCOPED_TRACE("empty model file");
        const auto r = run_program(VOCRIT_SEND_BIN, {VOCRIT_WORKER_TEST_BIN, "empty.gguf", good}, dir.path());
        EXPECT_EQ(r.exit_code, 66) << r.err;
        EXPECT_EQ(r.out, "{\"type\":\"error\",\"code\":\"invalid_model_path\"}\n");
        EXPECT_NE(r.err.find("the worker refused the model path " + dir.file("empty.gguf") +
                             ": it takes a readable regular file of at least one byte"),
                  std::string::npos)
            << r.err;
    }
    {
        SCOPED_TRACE("no such worker");
        const std::string worker = dir.file("no-such-worker");
        const auto r = run_program(VOCRIT_SEND_BIN, {worker, dir.file("model.gguf"), good});
        EXPECT_EQ(r.exit_code, 127) << r.err;
        EXPECT_NE(r.err.find("cannot start the worker " + worker + ": No such file or directory"), std::string::npos)
            << r.err;
    }
}

// Started without standard input, as a script may run it: the worker's pipes must not take
// descriptor 0 (the worker would be given a closed standard input).
TEST_F(SendAudioTest, StartedWithStandardInputClosed) {
    const std::string good = file("good.wav", wav(16000, 1, 8000));
    const auto r = send({good}, "words", {0});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(R"({"type":"result","request_id":"1")"), std::string::npos) << r.out;
}
