// The worker as a real child process: frames on stdin, protocol lines on stdout, exit codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stdlib.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/gguf_fixture.h"
#include "support/worker_transcript.h"
#include "worker_process.h"

using vocrit::testing::frame;
using vocrit::testing::frame_header;
using vocrit::testing::GgufFixture;
using vocrit::testing::run_worker;
using vocrit::testing::TempDir;
using vocrit::testing::without_timing;  // the recognition time differs per run
using vocrit::testing::WorkerProcess;

namespace {

const std::string k_worker = VOCRIT_WORKER_BIN;
const std::string k_test_worker = VOCRIT_WORKER_TEST_BIN;

class WorkerProcessTest : public ::testing::Test {
protected:
    std::string model(const std::string & mode) {
        return GgufFixture()
            .str("general.architecture", "worker_test")
            .str("test.worker.mode", mode)
            .write(dir.file("model-" + mode + ".gguf"));
    }
    std::vector<std::string> args(const std::string & mode, const char * gpu = "-1") {
        return {"--model", model(mode), "--gpu", gpu};
    }
    TempDir dir;
};

std::vector<float> tone(size_t n, float first = 0.25f) {
    std::vector<float> s(n, 0.01f);
    if (!s.empty()) s[0] = first;
    return s;
}

const char * k_usage = R"({"type":"error","code":"usage","message":"Expected --model /absolute/model.gguf --gpu 0|-1"})";

}  // namespace

// A refused model path keeps its protocol line; the reason goes to standard error.
TEST_F(WorkerProcessTest, CommandLineAndModelPath) {
    const std::string good = model("words");
    const std::string empty = dir.file("empty.gguf");
    vocrit::testing::write_bytes(empty, "");
    const std::string fifo = dir.file("fifo.gguf");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string odd = dir.file("two\nlines \"q\".gguf");
    const std::string bad_path = R"({"type":"error","code":"invalid_model_path"})";
    const std::string why = "vocrit-worker: invalid model path ";
    const struct {
        std::vector<std::string> args;
        std::string line;
        int code;
        std::string log;  // the standard-error line, or "" for none
    } cases[] = {
        {{}, k_usage, 64, ""},
        {{"--model", good, "--gpu", "1"}, k_usage, 64, ""},
        {{"--model", good, "--gpu"}, k_usage, 64, ""},
        {{"--model", good, "--gpu", "-1", "x"}, k_usage, 64, ""},
        {{"--gpu", "-1", "--model", good}, k_usage, 64, ""},
        {{"--model", "model.gguf", "--gpu", "-1"}, bad_path, 66, why + "\"model.gguf\": not an absolute path"},
        {{"--model", "", "--gpu", "-1"}, bad_path, 66, why + "\"\": the path is empty"},
        {{"--model", empty, "--gpu", "-1"}, bad_path, 66, why + "\"" + empty + "\": the file is empty"},
        {{"--model", dir.path(), "--gpu", "-1"}, bad_path, 66, why + "\"" + dir.path() + "\": a directory, not a file"},
        {{"--model", dir.file("missing.gguf"), "--gpu", "-1"}, bad_path, 66,
         why + "\"" + dir.file("missing.gguf") + "\": no such file"},
        {{"--model", good + "/x.gguf", "--gpu", "-1"}, bad_path, 66, why + "\"" + good + "/x.gguf\": no such file"},
        {{"--model", fifo, "--gpu", "-1"}, bad_path, 66, why + "\"" + fifo + "\": not a regular file"},
        // A path cannot end the log line or forge another.
        {{"--model", odd, "--gpu", "-1"}, bad_path, 66,
         why + "\"" + dir.path() + "/two\\x0alines \\\"q\\\".gguf\": no such file"},
    };
    const std::string err_path = dir.file("stderr.txt");
    for (const auto & c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(no arguments)") : c.args[1]);
        WorkerProcess p(k_worker, c.args, err_path);
        p.close_stdin();
        const std::vector<std::string> lines = p.read_all();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.line);
        EXPECT_EQ(p.wait(), c.code);
        const std::vector<unsigned char> bytes = vocrit::testing::read_bytes(err_path);
        const std::string err(bytes.begin(), bytes.end());
        EXPECT_EQ(err, c.log.empty() ? "" : c.log + "\n");
    }
}

// A model file the worker may not read; root reads every file, so this runs as another user.
TEST_F(WorkerProcessTest, UnreadableModelPathSaysSo) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads files whatever their mode";
    }
    const std::string path = model("words");
    ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
    const std::string err_path = dir.file("stderr.txt");
    WorkerProcess p(k_worker, {"--model", path, "--gpu", "-1"}, err_path);
    p.close_stdin();
    EXPECT_EQ(p.read_all(), std::vector<std::string>{R"({"type":"error","code":"invalid_model_path"})"});
    EXPECT_EQ(p.wait(), 66);
    const std::vector<unsigned char> bytes = vocrit::testing::read_bytes(err_path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              "vocrit-worker: invalid model path \"" + path + "\": not readable (permission denied)\n");
}

// What a user sees for a model file whose architecture the engine does not have.
TEST_F(WorkerProcessTest, UnknownArchitectureFailsToLoad) {
    const std::string path = GgufFixture().str("general.architecture", "no_such_arch").write(dir.file("u.gguf"));
    for (const char * gpu : {"0", "-1"}) {
        const auto o = run_worker(k_worker, {"--model", path, "--gpu", gpu}, "");
        ASSERT_EQ(o.lines.size(), 1u);
        EXPECT_EQ(o.lines[0],
                  R"({"type":"error","code":"model_load_failed","sdk_status":5,"message":"unsupported architecture"})");
        EXPECT_EQ(o.exit_code, 70);
    }
    const std::string junk = dir.file("junk.gguf");
    vocrit::testing::write_bytes(junk, "not a model file at all");
    const auto o = run_worker(k_worker, {"--model", junk, "--gpu", "-1"}, "");
    ASSERT_EQ(o.lines.size(), 1u);
    EXPECT_EQ(o.lines[0], R"({"type":"error","code":"model_load_failed","sdk_status":4,"message":"gguf load error"})");
}

// No Metal here: "--gpu 0" fails with a backend error and the CPU retry loads the model;
// the ready line still names the requested backend.
TEST_F(WorkerProcessTest, ReadyLineAndCpuRetry) {
    const struct { const char * gpu; const char * backend; } cases[] = {{"0", "metal"}, {"-1", "cpu"}};
    for (const auto & c : cases) {
        const auto o = run_worker(k_test_worker, args("words", c.gpu), "");
        ASSERT_EQ(o.lines.size(), 2u) << (o.lines.empty() ? "" : o.lines[0]);
        const std::regex ready(std::string(R"(\{"type":"ready","protocol":"VXP1","mode":"offline_retained",)") +
                               R"("sample_format":"mono_f32le","max_seconds":30,"backend_requested":")" + c.backend +
                               R"(","backend_verified":false,"sdk_version":"vocrit 0\.4\.0","load_ms":[0-9]+\.[0-9]{6}\})");
        EXPECT_TRUE(std::regex_match(o.lines[0], ready)) << o.lines[0];
        EXPECT_EQ(o.lines[1], R"({"type":"closed","reason":"stdin_eof"})");
        EXPECT_EQ(o.exit_code, 0);
    }
}

TEST_F(WorkerProcessTest, ResultLines) {
    const struct {
        const char * mode;
        std::string line;
    } cases[] = {
        {"words",
         R"({"type":"result","request_id":"7","mode":"offline","is_final":true,"sample_rate":16000,"sample_count":1600,)"
         R"("recognition_ms":T,"timestamps":"word","text":"hello world","words":[{"text":"hello","start_ms":0,)"
         R"("end_ms":750,"p":0.1235},{"text":"world","start_ms":750,"end_ms":1000,"p":1}]})"},
        // Tokens that all lack a probability give the word no "p".
        {"nan",
         R"({"type":"result","request_id":"7","mode":"offline","is_final":true,"sample_rate":16000,"sample_count":1600,)"
         R"("recognition_ms":T,"timestamps":"word","text":"hello world","words":[{"text":"hello","start_ms":0,)"
         R"("end_ms":750,"p":0.1235},{"text":"world","start_ms":750,"end_ms":1000}]})"},
        {"segments",
         R"({"type":"result","request_id":"7","mode":"offline","is_final":true,"sample_rate":16000,"sample_count":1600,)"
         R"("recognition_ms":T,"timestamps":"segment","text":"tab\u0009here \"quoted\" \\ done","words":[]})"},
    };
    for (const auto & c : cases) {
        const auto o = run_worker(k_test_worker, args(c.mode), frame(7, 16000, tone(1600)), 1);
        ASSERT_EQ(o.lines.size(), 3u) << c.mode;
        EXPECT_EQ(without_timing(o.lines[1]), c.line);
        EXPECT_TRUE(std::regex_search(o.lines[1], std::regex(R"("recognition_ms":[0-9]+(\.[0-9]+)?(e[-+][0-9]+)?,)")))
            << o.lines[1];
        EXPECT_EQ(o.lines[2], R"({"type":"closed","reason":"stdin_eof"})");
        EXPECT_EQ(o.exit_code, 0);
    }
}

// Every way the input can end a session, with its final line and exit code.
TEST_F(WorkerProcessTest, InputFailures) {
    const std::string one = frame(1, 16000, tone(160));
    const std::string max_frame = frame(1, 16000, tone(30 * 16000));
    const struct {
        const char * name;
        std::string input;
        std::vector<std::string> tail;  // lines after "ready" (results matched by prefix)
        int code;
        size_t answers;  // lines to wait for before the input ends
    } cases[] = {
        {"empty input", "", {R"({"type":"closed","reason":"stdin_eof"})"}, 0},
        {"end inside a header", one.substr(0, 11), {R"({"type":"error","code":"truncated_frame"})"}, 65},
        {"end right after a header", one.substr(0, 20), {R"({"type":"error","code":"truncated_audio"})"}, 65},
        {"end inside the samples", one.substr(0, 30), {R"({"type":"error","code":"truncated_frame"})"}, 65},
        {"bad magic", frame_header(1, 16000, 1, "VXP2") + std::string(4, '\0'),
         {R"({"type":"error","code":"invalid_magic"})"}, 65},
        {"id zero", frame(0, 16000, tone(10)), {R"({"type":"error","code":"request_id_not_increasing"})"}, 65},
        {"rate below 8000", frame(1, 7999, tone(10)), {R"({"type":"error","code":"invalid_audio_bounds"})"}, 65},
        {"rate above 96000", frame(1, 96001, tone(10)), {R"({"type":"error","code":"invalid_audio_bounds"})"}, 65},
        {"no samples", frame_header(1, 16000, 0), {R"({"type":"error","code":"invalid_audio_bounds"})"}, 65},
        {"one sample past 30 s", frame_header(1, 16000, 30 * 16000 + 1),
         {R"({"type":"error","code":"invalid_audio_bounds"})"}, 65},
        {"30 s exactly", max_frame, {R"({"type":"result","request_id":"1")", R"({"type":"closed","reason":"stdin_eof"})"}, 0, 1},
        {"non-finite sample", frame(1, 16000, {0.0f, std::numeric_limits<float>::infinity()}),
         {R"({"type":"error","code":"nonfinite_audio"})"}, 65},
        {"NaN sample", frame(1, 16000, {std::numeric_limits<float>::quiet_NaN()}),
         {R"({"type":"error","code":"nonfinite_audio"})"}, 65},
        {"48 kHz", frame(3, 48000, tone(480)),
         {R"({"type":"error","request_id":"3","code":"unsupported_sample_rate"})",
          R"({"type":"error","code":"unsupported_sample_rate"})"}, 65, 1},
    };
    for (const auto & c : cases) {
        const auto o = run_worker(k_test_worker, args("words"), c.input, c.answers);
        ASSERT_EQ(o.lines.size(), c.tail.size() + 1) << c.name;
        EXPECT_EQ(o.lines[0].rfind(R"({"type":"ready")", 0), 0u) << c.name;
        for (size_t i = 0; i < c.tail.size(); ++i) {
            EXPECT_EQ(o.lines[i + 1].rfind(c.tail[i], 0), 0u) << c.name << ": " << o.lines[i + 1];
        }
        EXPECT_EQ(o.exit_code, c.code) << c.name;
    }
}

TEST_F(WorkerProcessTest, RequestsInTurn) {
    WorkerProcess p(k_test_worker, args("words"));
    ASSERT_EQ(p.read_line().rfind(R"({"type":"ready")", 0), 0u);
    for (uint64_t id : {uint64_t{5}, uint64_t{9}, uint64_t{1000000000000}}) {
        ASSERT_TRUE(p.send(frame(id, 16000, tone(320, 0.1f))));
        EXPECT_EQ(p.read_line().rfind(R"({"type":"result","request_id":")" + std::to_string(id) + "\"", 0), 0u);
    }
    // The same id again ends the session.
    ASSERT_TRUE(p.send(frame(1000000000000u, 16000, tone(320))));
    EXPECT_EQ(p.read_line(), R"({"type":"error","code":"request_id_not_increasing"})");
    EXPECT_EQ(p.wait(), 65);
}

TEST_F(WorkerProcessTest, FailedRecognition) {
    const auto o = run_worker(k_test_worker, args("fail"), frame(2, 16000, tone(100)), 1);
    ASSERT_EQ(o.lines.size(), 3u);
    EXPECT_EQ(o.lines[1],
              R"({"type":"error","request_id":"2","code":"recognition_failed","sdk_status":8,"message":"backend error"})");
    EXPECT_EQ(o.lines[2], R"({"type":"error","code":"recognition_failed"})");
    EXPECT_EQ(o.exit_code, 70);
}

// A failed check inside ggml (here during the warm-up) ends the worker by SIGABRT at once:
// ggml prints its message, but no backtrace, so the worker never waits on the debugger ggml
// would otherwise attach to it (which can hang for minutes).
TEST_F(WorkerProcessTest, GgmlAbortEndsTheWorkerAtOnce) {
    ::unsetenv("GGML_NO_BACKTRACE");
    const std::string err_path = dir.file("stderr.txt");
    WorkerProcess p(k_test_worker, args("ggml_abort"), err_path);
    EXPECT_EQ(p.read_line(15000), "");
    EXPECT_EQ(p.wait(5000), 128 + SIGABRT);
    const std::vector<unsigned char> bytes = vocrit::testing::read_bytes(err_path);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("worker_test: a failed check inside ggml"), std::string::npos) << text;
    // Frames from a debugger ("#0  0x...") or from backtrace_symbols ("...(+0x1f)[0x...]").
    EXPECT_EQ(text.find("#0 "), std::string::npos) << text;
    EXPECT_EQ(text.find(")[0x"), std::string::npos) << text;
}

// A transcript that is not valid UTF-8 is never passed on as JSON.
TEST_F(WorkerProcessTest, InvalidUtf8Transcript) {
    const auto o = run_worker(k_test_worker, args("bad_utf8"), frame(2, 16000, tone(100)), 1);
    ASSERT_EQ(o.lines.size(), 2u);
    EXPECT_EQ(o.lines[1], R"({"type":"error","code":"sdk_invalid_utf8"})");
    EXPECT_EQ(o.exit_code, 70);
}

// While a slow request runs, a second frame waits and a third finds the inbox full. The
// request under way when the inbox closes gets no answer.
TEST_F(WorkerProcessTest, SecondFrameWhileOneWaits) {
    const auto o = run_worker(k_test_worker, args("slow"),
                              frame(1, 16000, tone(32000)) + frame(2, 16000, tone(32000)) + frame(3, 16000, tone(32000)));
    ASSERT_EQ(o.lines.size(), 2u);
    EXPECT_EQ(o.lines[1], R"({"type":"error","code":"request_queue_full"})");
    EXPECT_EQ(o.exit_code, 65);
}

// The host closing the protocol pipe: the answer cannot be written and the worker ends.
TEST_F(WorkerProcessTest, HostClosesProtocolPipe) {
    WorkerProcess p(k_test_worker, args("words"));
    ASSERT_EQ(p.read_line().rfind(R"({"type":"ready")", 0), 0u);
    p.close_stdout();
    p.send(frame(1, 16000, tone(100)));
    p.close_stdin();
    EXPECT_EQ(p.wait(), 70);
}

// A worker started with a standard descriptor closed. No descriptor of its own may take the
// free number: at 0 the reader would poll the worker's own pipe for ever, at 2 the engine's
// log would go into the protocol. A closed standard input ends as a read failure after
// "ready"; a closed standard output leaves the protocol nowhere to go (exit 74, no line); a
// closed standard error only silences the log.
TEST_F(WorkerProcessTest, StartedWithAStandardDescriptorClosed) {
    const std::string ready = R"({"type":"ready")";
    const std::string result = R"({"type":"result","request_id":"1")";
    const std::string closed = R"({"type":"closed","reason":"stdin_eof"})";
    const std::string read_failed = R"({"type":"error","code":"stdin_read_failed"})";
    const struct {
        const char * name;
        std::vector<int> closed;
        std::vector<std::string> lines;  // matched by prefix
        int code;
    } cases[] = {
        {"stdin", {0}, {ready, read_failed}, 65},
        {"stdout", {1}, {}, 74},
        {"stderr", {2}, {ready, result, closed}, 0},
        {"stdin and stderr", {0, 2}, {ready, read_failed}, 65},
        {"all three", {0, 1, 2}, {}, 74},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // "chatty" logs and prints on every run, the warm-up's too.
        WorkerProcess p(k_test_worker, args("chatty"), "", c.closed);
        std::vector<std::string> lines;
        for (std::string line = p.read_line(5000); !line.empty(); line = p.read_line(5000)) {
            lines.push_back(line);
            if (line.rfind(ready, 0) == 0) {
                p.send(frame(1, 16000, tone(1600)));
            } else if (line.rfind(result, 0) == 0) {
                p.close_stdin();
            }
        }
        EXPECT_EQ(lines.size(), c.lines.size()) << (lines.empty() ? "" : lines.back());
        for (size_t i = 0; i < std::min(lines.size(), c.lines.size()); ++i) {
            EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
        }
        EXPECT_EQ(p.wait(5000), c.code);
    }
}
