// vocrit-send: what it tells the user about files the worker cannot take as they are, that
// the files after a skipped one are still sent, and that it fails loudly when its answers are
// lost, its worker dies or its command line is wrong.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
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

// One RIFF chunk; `claimed` stands in for the body's true size when given.
std::string chunk(const std::string & id, const std::string & body, int64_t claimed = -1) {
    std::string s = id;
    put32(s, static_cast<uint32_t>(claimed < 0 ? static_cast<int64_t>(body.size()) : claimed));
    s += body;
    if (claimed < 0 && body.size() % 2 == 1) s.push_back('\0');
    return s;
}

std::string riff(const std::string & chunks) {
    std::string s = "RIFF";
    put32(s, static_cast<uint32_t>(4 + chunks.size()));
    return s + "WAVE" + chunks;
}

// The fourteen bytes after the format tag in the sub-format GUID of every standard format.
const std::string k_guid_tail("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);

// The format chunk for format `tag` (1 PCM, 3 IEEE float) and `bits`-bit samples; with
// `extensible`, the extensible form (tag 65534) carrying `tag` in its sub-format GUID, whose
// other fourteen bytes are `guid_tail`.
std::string fmt(uint16_t tag, int bits, int rate = 16000, int channels = 1, bool extensible = false,
                const std::string & guid_tail = k_guid_tail) {
    const int block = channels * bits / 8;
    std::string b;
    put16(b, extensible ? 0xFFFE : tag);
    put16(b, static_cast<uint16_t>(channels));
    put32(b, static_cast<uint32_t>(rate));
    put32(b, static_cast<uint32_t>(rate * block));
    put16(b, static_cast<uint16_t>(block));
    put16(b, static_cast<uint16_t>(bits));
    if (extensible) {
        put16(b, 22);  // the extension's size
        put16(b, static_cast<uint16_t>(bits));  // valid bits
        put32(b, 4);  // channel mask: front centre
        put16(b, tag);
        b += guid_tail;
    }
    return chunk("fmt ", b);
}

std::string pcm16(size_t n, int16_t value) {
    std::string s;
    for (size_t i = 0; i < n; ++i) put16(s, static_cast<uint16_t>(value));
    return s;
}

std::string f32(const std::vector<float> & samples) {
    return std::string(reinterpret_cast<const char *>(samples.data()), samples.size() * sizeof(float));
}

// A 16-bit PCM WAV file of `frames` frames of a quiet constant (`value`).
std::string wav(int rate, int channels, size_t frames, int16_t value = 300) {
    return riff(fmt(1, 16, rate, channels) + chunk("data", pcm16(frames * channels, value)));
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
    // vocrit-send run by bash's `script`, in which "$@" is its whole command line.
    vocrit::testing::ProgramOutcome send_in_shell(const std::string & script, const std::vector<std::string> & files,
                                                  const std::string & mode = "words") {
        std::vector<std::string> args = {"-c", script, "vocrit-send", VOCRIT_SEND_BIN, VOCRIT_WORKER_TEST_BIN,
                                         model(mode), "--gpu", "-1"};
        args.insert(args.end(), files.begin(), files.end());
        return run_program("/bin/bash", args);
    }
    TempDir dir;
};

}  // namespace

// Files that cannot be read as audio, and files the worker would refuse and stop at: each is
// skipped with the reason, and the files after it are still sent.
TEST_F(SendAudioTest, FilesItCannotSendAreSkippedAndTheRestSent) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> nan_at_1600(3200, 0.1f);
    nan_at_1600[1600] = nan;
    enum Kind { kFile, kMissing, kDirectory };
    const struct {
        const char * name;
        std::string bytes;
        const char * note;
        Kind kind;
    } cases[] = {
        {"stereo.wav", wav(16000, 2, 1600), "stereo.wav: 2 channels; the worker takes mono audio only", kFile},
        {"empty.wav", wav(16000, 1, 0), "empty.wav: no samples", kFile},
        {"empty.f32", "", "empty.f32: no samples", kFile},
        {"missing.wav", "", "missing.wav: cannot open: No such file or directory", kMissing},
        {"folder.wav", "", "folder.wav: a directory, not an audio file", kDirectory},
        // Raw samples are taken only from a name that says so: text is not audio.
        {"notes.txt", "Take the 9:15 train, not the 9:45.\n",
         "notes.txt: not a WAV file, and raw f32 samples are read only from a file named *.f32", kFile},
        {"cut.f32", std::string(4 * 100 + 3, '\0'), "cut.f32: 403 bytes, not a whole number of 4-byte f32 samples",
         kFile},
        // What the worker would refuse, ending the batch there.
        {"espeak.wav", wav(22050, 1, 22050),
         "espeak.wav is 22050 Hz; the worker answers 16000 Hz audio only (convert it first, for example with: sox ",
         kFile},
        {"phone.wav", wav(8000, 1, 8000), "phone.wav is 8000 Hz; the worker answers 16000 Hz audio only", kFile},
        {"click.wav", wav(16000, 1, 159),
         "click.wav: 159 samples (9.9 ms), under the 10 ms (160 samples) of the shortest request a model takes", kFile},
        {"nan.wav", riff(fmt(3, 32) + chunk("data", f32(nan_at_1600))),
         "nan.wav: sample 1600 (at 0.100 s) is NaN; the worker takes finite samples only", kFile},
        {"inf.f32", f32({inf, 0.0f, 0.0f}) + f32(std::vector<float>(400, 0.1f)),
         "inf.f32: sample 0 (at 0.000 s) is infinite", kFile},
        // Sample formats not read, said without contradicting the format.
        {"24bit.wav", riff(fmt(1, 24) + chunk("data", std::string(3 * 1600, '\1'))),
         "24bit.wav: 24-bit PCM samples; 16-bit PCM and 32-bit float samples are read", kFile},
        {"ext24.wav", riff(fmt(1, 24, 16000, 1, true) + chunk("data", std::string(3 * 1600, '\1'))),
         "ext24.wav: 24-bit PCM samples; 16-bit PCM and 32-bit float samples are read", kFile},
        {"alaw.wav", riff(fmt(6, 8, 16000, 1, true) + chunk("data", std::string(1600, '\1'))),
         "alaw.wav: WAV format tag 6 (neither PCM nor IEEE float)", kFile},
        {"ambisonic.wav", riff(fmt(1, 16, 16000, 1, true, std::string(14, '\x55')) + chunk("data", pcm16(1600, 1))),
         "ambisonic.wav: extensible WAV format with a sub-format that is neither PCM nor IEEE float", kFile},
        // Broken structure.
        {"nofmt.wav", riff(chunk("data", pcm16(1600, 1))),
         "nofmt.wav: the WAV file has no format ('fmt ') chunk, so its samples cannot be read", kFile},
        {"unsized.wav", riff(chunk("data", pcm16(1600, 1), 0xFFFFFFFF) + fmt(1, 16)),
         "unsized.wav: the WAV file has no format ('fmt ') chunk before the end of the file (its data chunk runs to "
         "the end, past any chunk after it)",
         kFile},
        {"cutlist.wav", riff(fmt(1, 16) + chunk("LIST", "INFO", 1000)),
         "cutlist.wav: the 'LIST' chunk runs past the end of the file, and no audio data comes before it", kFile},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bad = dir.file(c.name);
        if (c.kind == kFile) {
            file(c.name, c.bytes);
        } else if (c.kind == kDirectory) {
            ASSERT_EQ(::mkdir(bad.c_str(), 0700), 0);
        }
        const std::string good = file("good.wav", wav(16000, 1, 8000));
        const auto r = send({bad, good});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("vocrit-send: " + dir.path() + "/" + c.note), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("; skipped\n"), std::string::npos) << r.err;
        // The good file after it is still sent, as request 1, and answered.
        EXPECT_NE(r.out.find(R"({"type":"result","request_id":"1")"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(R"({"type":"closed","reason":"stdin_eof"})"), std::string::npos) << r.out;
        EXPECT_EQ(count(r.out, R"("type":"result")"), 1u) << r.out;
    }
}

// WAV files as other writers make them: the extensible format, float samples, the data before
// the format, a data chunk whose size a streaming writer left unset or that a cut recording
// ends early (the samples present are sent, with a note). The first word's end tells the
// first sample's value (500 ms + 1000 times the sample), so a misread sample shows.
TEST_F(SendAudioTest, WavFilesAsOtherWritersMakeThemAreRead) {
    const struct {
        const char * name;
        std::string bytes;
        const char * note;  // "" for none
    } cases[] = {
        {"extensible 16-bit PCM", riff(fmt(1, 16, 16000, 1, true) + chunk("data", pcm16(1600, 8192))), ""},
        {"extensible 32-bit float",
         riff(fmt(3, 32, 16000, 1, true) + chunk("data", f32(std::vector<float>(1600, 0.25f)))), ""},
        {"32-bit float", riff(fmt(3, 32) + chunk("data", f32(std::vector<float>(1600, 0.25f)))), ""},
        {"data before format", riff(chunk("data", pcm16(1600, 8192)) + fmt(1, 16)), ""},
        {"odd-sized chunk before the data", riff(fmt(1, 16) + chunk("LIST", "odd") + chunk("data", pcm16(1600, 8192))),
         ""},
        {"size unset", riff(fmt(1, 16) + chunk("data", pcm16(1600, 8192), 0xFFFFFFFF)),
         ": its data chunk's size is unset (0xFFFFFFFF, as a streaming writer leaves it): the 1600 samples up to the "
         "end of the file (0.10 s) are sent"},
        {"cut recording", riff(fmt(1, 16) + chunk("data", pcm16(1600, 8192) + "\x01", 32000)),
         ": its data chunk claims 32000 bytes, the file holds 3201 (a cut recording?): the 1600 samples up to the end "
         "of the file (0.10 s) are sent"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = file("speech.wav", c.bytes);
        const auto r = send({path});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find(R"({"type":"result","request_id":"1","mode":"offline","is_final":true,)"
                             R"("sample_rate":16000,"sample_count":1600,)"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(R"({"text":"hello","start_ms":0,"end_ms":750,)"), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("skipped"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("vocrit-send: " + path + ": request 1\n"), std::string::npos) << r.err;
        if (*c.note != '\0') {
            EXPECT_NE(r.err.find("vocrit-send: " + path + c.note), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(count(r.err, path), 1u) << r.err;
        }
    }
}

// Audio over 30 s goes out in equal pieces, so that no piece is a tail too short for the
// model: 30 s and 10 samples as 30 s and then 10 samples ended the worker (status 1, exit 70)
// and the files after it were never sent. Each file's request ids are named, and a cut
// file's piece starts (in whole ms, rounded), since each answer's word times start at 0.
TEST_F(SendAudioTest, AudioOverThirtySecondsIsCutIntoEqualRequestsWithANote) {
    const struct {
        const char * name;
        size_t samples;
        std::vector<size_t> pieces;
        const char * note;
        const char * requests;
    } cases[] = {
        {"just over", 16000 * 30 + 10, {240005, 240005},
         " lasts 30.0 s (480010 samples), more than the 30 s (480000 samples) one request may carry: it is "
         "cut into 2 equal pieces of 15.0 s (240005 samples), each recognised on its own\n",
         ": requests 2 to 3, starting in the file at 0 and 15000 ms; each piece's word times count from its own "
         "start\n"},
        {"61 s", 16000 * 61, {325333, 325333, 325334},
         " lasts 61.0 s (976000 samples), more than the 30 s (480000 samples) one request may carry: it is "
         "cut into 3 equal pieces of 20.3 s (325333 to 325334 samples), each recognised on its own\n",
         ": requests 2 to 4, starting in the file at 0, 20333 and 40667 ms; each piece's word times count from "
         "its own start\n"},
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
        EXPECT_NE(r.err.find("vocrit-send: " + longer + c.requests), std::string::npos) << r.err;
        // A file within the limit gets no note, only its request.
        EXPECT_EQ(r.err.find(one + " lasts"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("vocrit-send: " + one + ": request 1\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("vocrit-send: " + after + ": request " + std::to_string(c.pieces.size() + 2) + "\n"),
                  std::string::npos)
            << r.err;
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

// Answers that cannot be written are lost answers: vocrit-send says so, sends nothing more and
// exits 74, whether standard output is full or its reader went away (before the first line,
// or after two lines as `| head -n 2` does). The worker, whose input then ends, closes cleanly.
// A standard output closed from the start (it would be /dev/null, and every answer silently
// lost) starts no worker at all.
TEST_F(SendAudioTest, AnswersThatCannotBeWrittenStopTheBatch) {
    const struct {
        const char * name;
        const char * script;
        const char * mode;
        const char * error;
        size_t lines_read;  // lines the reader got before it went away
        bool worker_started;
    } cases[] = {
        {"a full disk", R"("$@" >/dev/full)", "words", "No space left on device", 0, true},
        // The only reader of the pipe has ended before vocrit-send starts.
        {"a reader gone before the start", R"(exec {w}> >(:); wait $!; "$@" >&$w)", "words",
         "Broken pipe (its reader went away)", 0, true},
        // Each request takes 400 ms: the reader is gone by the second answer.
        {"| head -n 2", R"("$@" | head -n 2; exit ${PIPESTATUS[0]})", "slow", "Broken pipe (its reader went away)", 2,
         true},
        {"closed", R"("$@" >&-)", "words", "it was closed when vocrit-send started; nothing was sent", 0, false},
    };
    std::vector<std::string> files;
    for (int i = 1; i <= 5; ++i) {
        files.push_back(file("speech" + std::to_string(i) + ".wav", wav(16000, 1, 16001)));
    }
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = send_in_shell(c.script, files, c.mode);
        EXPECT_EQ(r.exit_code, 74) << r.err;
        const std::string error =
            std::string("vocrit-send: cannot write the worker's answers to standard output: ") + c.error + "\n";
        EXPECT_EQ(count(r.out, "\n"), c.lines_read) << r.out;
        if (!c.worker_started) {
            // Said before any file is read or any worker started, and nothing else.
            EXPECT_EQ(r.err, error);
            continue;
        }
        EXPECT_NE(r.err.find(error), std::string::npos) << r.err;
        // What was not sent, down to the last file.
        const size_t not_sent = r.err.find("vocrit-send: standard output cannot be written; not sent: ");
        ASSERT_NE(not_sent, std::string::npos) << r.err;
        EXPECT_NE(r.err.find(files.back() + "\n", not_sent), std::string::npos) << r.err;
        if (c.lines_read == 0) {
            EXPECT_NE(r.err.find("not sent: " + files.front() + " "), std::string::npos) << r.err;
        }
        EXPECT_NE(r.err.find("vocrit-send: worker exited with 0\n"), std::string::npos) << r.err;
    }
}

// A worker ended by a signal is named as such, and vocrit-send exits 128 + its number (not 70,
// a model or recognition failure); the files after it are listed as not sent.
TEST_F(SendAudioTest, WorkerKilledByASignalIsNamed) {
    const std::string first = file("first.wav", wav(16000, 1, 8000));
    // The test worker's "killed" model kills its process at a request whose first sample is
    // negative, as kill -9 would mid-batch; "ggml_abort" aborts in the warm-up, before "ready".
    const std::string fatal = file("fatal.wav", wav(16000, 1, 8000, -300));
    const std::string after = file("after.wav", wav(16000, 1, 8000));
    const struct {
        const char * mode;
        std::vector<std::string> files;
        const char * signal;
        int exit_code;
        size_t results;
        std::string not_sent;
    } cases[] = {
        {"killed", {first, fatal, after}, "worker killed by signal 9 (SIGKILL)", 137, 1, after},
        {"ggml_abort", {first, after}, "worker killed by signal 6 (SIGABRT)", 134, 0, first + " " + after},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.mode);
        const auto r = send(c.files, c.mode);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_NE(r.err.find(std::string("vocrit-send: ") + c.signal + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("worker exited with"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("vocrit-send: the worker stopped; not sent: " + c.not_sent + "\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(count(r.out, R"("type":"result")"), c.results) << r.out;
    }
}

// A command line vocrit-send cannot follow gets its own usage (which says the CPU is the
// default) and exit 64, before any worker starts.
TEST_F(SendAudioTest, CommandLineItCannotFollowGetsItsUsage) {
    const std::string good = file("good.wav", wav(16000, 1, 8000));
    const std::string m = model();
    const struct {
        const char * name;
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        {"--gpu after the files", {VOCRIT_WORKER_TEST_BIN, m, good, "--gpu", "0"},
         "--gpu comes before the files (a file named --gpu can be given as ./--gpu)"},
        {"--gpu without a value", {VOCRIT_WORKER_TEST_BIN, m, "--gpu"},
         "--gpu needs a value: 0 (Metal GPU) or -1 (CPU)"},
        {"--gpu with a file for a value", {VOCRIT_WORKER_TEST_BIN, m, "--gpu", good},
         "--gpu takes 0 (Metal GPU) or -1 (CPU), not '" + good + "'"},
        {"--gpu 2", {VOCRIT_WORKER_TEST_BIN, m, "--gpu", "2", good}, "--gpu takes 0 (Metal GPU) or -1 (CPU), not '2'"},
        {"no file", {VOCRIT_WORKER_TEST_BIN, m, "--gpu", "-1"}, "no file to send"},
        {"no model", {VOCRIT_WORKER_TEST_BIN}, "a worker, a model and at least one file are needed"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_program(VOCRIT_SEND_BIN, c.args);
        EXPECT_EQ(r.exit_code, 64) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find("vocrit-send: " + c.why + "\nusage: vocrit-send WORKER MODEL [--gpu 0|-1] FILE...\n"), 0u)
            << r.err;
        EXPECT_NE(r.err.find("without --gpu, the CPU"), std::string::npos) << r.err;
    }
}
