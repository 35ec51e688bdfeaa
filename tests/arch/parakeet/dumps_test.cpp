// Tensor dumps only observe: the same model and audio give the same tokens with dumping on
// and off. The dump folder is read once per process, so each side runs in a child process
// of this program.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "arch/parakeet/fixture.h"
#include "support/files.h"
#include "vocrit.h"

// POSIX leaves it to the program to declare environ. run_child copies this null-terminated array
// to build the child's environment.
extern char ** environ;

namespace {

using vocrit::testing::TempDir;
using vocrit::testing::TinyParakeet;

// Makes n samples at 16 kHz from two sines, 330 Hz at 0.3 and 2100 Hz at 0.1, so values stay
// within about 0.4 of zero. Nothing here is random: both children recognise identical samples, and
// a difference in tokens cannot come from the input.
std::vector<float> audio(size_t n) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        s[i] = 0.3f * std::sin(2.0f * 3.14159265f * 330.0f * t) + 0.1f * std::sin(2.0f * 3.14159265f * 2100.0f * t);
    }
    return s;
}

// Runs this program's child case with the given extra environment; its exit code.
// `mode` is "run" (one vocrit_run) or "stream" (a stream fed in pieces).
int run_child(const std::string & model, const std::string & out, const std::string & dump_dir,
              const std::string & mode = "run") {
    std::vector<std::string> env;
    for (char ** e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        // rfind with position 0 is a starts-with test. An inherited VOCRIT_DUMP_DIR has to go, or
        // the child meant to run plain would dump as well. Inherited child settings go too, so the
        // ones added below are not duplicates.
        if (kv.rfind("VOCRIT_DUMP_DIR=", 0) != 0 && kv.rfind("PARAKEET_DUMPS_CHILD_", 0) != 0) {
            env.push_back(kv);
        }
    }
    env.push_back("PARAKEET_DUMPS_CHILD_MODEL=" + model);
    env.push_back("PARAKEET_DUMPS_CHILD_OUT=" + out);
    env.push_back("PARAKEET_DUMPS_CHILD_MODE=" + mode);
    // An empty dump_dir leaves the variable out altogether instead of setting it to an empty
    // value.
    if (!dump_dir.empty()) {
        env.push_back("VOCRIT_DUMP_DIR=" + dump_dir);
    }
    std::vector<char *> envp;
    // envp holds pointers into the strings of env, so env must not grow or change from here until
    // the spawn. A reallocation would move the strings and leave the pointers dangling.
    for (auto & kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    // This Linux path names the binary that is running, so the child is the same build wherever
    // the test was started from.
    std::string exe = "/proc/self/exe";
    // The filter keeps the child to the one case that recognises. Without it the child would also
    // run the cases that spawn children, which would spawn more in turn.
    std::string filter = "--gtest_filter=ParakeetDumps.Child";
    char * argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns an error number and does not report through errno, so any non-zero
    // result is a failure. The -1 returned here cannot be confused with an exit code, which is 0
    // to 255.
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
        return -1;
    }
    int status = 0;
    // A child killed by a signal has not exited normally and gives -1 too, so a crash fails the
    // callers' comparison with 0.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Reads the whole file into a string. A file that cannot be opened gives an empty string, which
// parse turns into an empty token list.
std::string slurp(const std::string & path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One line of the child's output, with the fields in the order they are printed: id, start and end
// in milliseconds, probability.
struct Tok {
    int id;
    long long t0, t1;
    float p;
};

std::vector<Tok> parse(const std::string & text) {
    std::vector<Tok> out;
    std::istringstream in(text);
    Tok t{};
    // Extraction skips line breaks like other white space, so four values make a token. Reading
    // stops at the first group that is incomplete or not numeric, and that group is not added.
    while (in >> t.id >> t.t0 >> t.t1 >> t.p) {
        out.push_back(t);
    }
    return out;
}

}  // namespace

// The child side: recognises with whatever dump setting its environment has and writes the
// tokens, one per line.
TEST(ParakeetDumps, Child) {
    const char * model = std::getenv("PARAKEET_DUMPS_CHILD_MODEL");
    const char * out = std::getenv("PARAKEET_DUMPS_CHILD_OUT");
    // In an ordinary run of the whole program these variables are not set, so the case skips
    // itself and does not count as a failure.
    if (model == nullptr || out == nullptr) {
        GTEST_SKIP() << "runs only as the child of SameTokensWithAndWithoutDumps";
    }
    vocrit_session * s = nullptr;
    ASSERT_EQ(vocrit_open(model, nullptr, nullptr, &s), VOCRIT_OK);
    auto pcm = audio(20000);
    const char * mode = std::getenv("PARAKEET_DUMPS_CHILD_MODE");
    if (mode != nullptr && std::string(mode) == "stream") {
        // Tones with a slow envelope and noise, which the tiny random stream model answers.
        uint32_t x = 12345;
        for (size_t i = 0; i < pcm.size(); ++i) {
            // Unsigned arithmetic wraps modulo 2^32, and the start value is fixed, so both
            // children get the same noise.
            x = x * 1664525u + 1013904223u;
            const float t = static_cast<float>(i) / 16000.0f;
            // x >> 8 is a 24-bit number, which a float holds exactly; dividing by 2^23 and
            // subtracting 1 maps it to [-1, 1). For the first sample x becomes 87628868, x >> 8 is
            // 342300, and the noise is 0.1 * (0.0408 - 1), about -0.096.
            pcm[i] = pcm[i] * std::sin(2.0f * 3.14159265f * 1.3f * t) +
                     0.1f * (static_cast<float>(x >> 8) / 8388608.0f - 1.0f);
        }
        ASSERT_EQ(vocrit_stream_begin(s, nullptr, nullptr), VOCRIT_OK);
        // The 20000 samples go in as pieces of 7000, 7000 and 6000; the min keeps the last piece
        // inside the buffer.
        for (size_t at = 0; at < pcm.size(); at += 7000) {
            const int n = static_cast<int>(std::min<size_t>(7000, pcm.size() - at));
            ASSERT_EQ(vocrit_stream_feed(s, pcm.data() + at, n, nullptr), VOCRIT_OK);
        }
        ASSERT_EQ(vocrit_stream_finalize(s, nullptr), VOCRIT_OK);
    } else {
        ASSERT_EQ(vocrit_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
    }
    FILE * f = std::fopen(out, "w");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < vocrit_n_tokens(s); ++i) {
        vocrit_token t;
        vocrit_token_init(&t);
        vocrit_get_token(s, i, &t);
        // Nine significant digits are enough to bring a float back unchanged, so the text file
        // adds no error to the compared probabilities.
        std::fprintf(f, "%d %lld %lld %.9g\n", t.id, static_cast<long long>(t.t0_ms), static_cast<long long>(t.t1_ms),
                     static_cast<double>(t.p));
    }
    // Closing flushes the text. The parent reads the file after waitpid returns, so it sees all of
    // it.
    std::fclose(f);
    vocrit_close(s);
}

TEST(ParakeetDumps, SameTokensWithAndWithoutDumps) {
    for (const char * head : {"tdt", "rnnt", "ctc"}) {
        SCOPED_TRACE(head);
        // A new folder for each head, so dumps left by one head cannot satisfy the file checks of
        // the next.
        TempDir dir;
        TinyParakeet m;
        m.head = head;
        m.seed = 5;
        const std::string model = m.write(dir.file("m.gguf"));
        const std::string dumps = dir.file("dumps");
        // mkdir fails on an existing folder, so a result of 0 also shows that the dump folder
        // starts out empty.
        ASSERT_EQ(mkdir(dumps.c_str(), 0700), 0);
        ASSERT_EQ(run_child(model, dir.file("plain.txt"), ""), 0);
        ASSERT_EQ(run_child(model, dir.file("dumped.txt"), dumps), 0);
        const auto plain = parse(slurp(dir.file("plain.txt")));
        const auto dumped = parse(slurp(dir.file("dumped.txt")));
        // Two empty lists would compare equal and prove nothing. The size check after it must be
        // fatal as well, because the loop indexes both lists by the length of plain.
        ASSERT_FALSE(plain.empty());
        ASSERT_EQ(plain.size(), dumped.size());
        for (size_t i = 0; i < plain.size(); ++i) {
            EXPECT_EQ(plain[i].id, dumped[i].id);
            EXPECT_EQ(plain[i].t0, dumped[i].t0);
            EXPECT_EQ(plain[i].t1, dumped[i].t1);
            EXPECT_NEAR(plain[i].p, dumped[i].p, 1e-5);
        }
        // The dumping side did write the encoder's stages.
        for (const char * f : {"enc.mel.in.f32", "enc.pre_encode.out.f32", "enc.block.0.out.f32", "enc.final.f32",
                               "dec.enc_out.f32"}) {
            EXPECT_GT(vocrit::testing::file_size(dumps + "/" + f), 0u) << f;
        }
    }
}

namespace {

// The tokens of both children agree, and the dumping child wrote the listed files.
void expect_same_tokens(const TinyParakeet & m, const std::string & mode, const std::vector<std::string> & files) {
    // A failed ASSERT returns from this helper but not from the test that called it, so a caller
    // that adds steps after the call has to check for fatal failures first.
    TempDir dir;
    const std::string model = m.write(dir.file("m.gguf"));
    const std::string dumps = dir.file("dumps");
    ASSERT_EQ(mkdir(dumps.c_str(), 0700), 0);
    ASSERT_EQ(run_child(model, dir.file("plain.txt"), "", mode), 0);
    ASSERT_EQ(run_child(model, dir.file("dumped.txt"), dumps, mode), 0);
    const auto plain = parse(slurp(dir.file("plain.txt")));
    const auto dumped = parse(slurp(dir.file("dumped.txt")));
    ASSERT_FALSE(plain.empty());
    ASSERT_EQ(plain.size(), dumped.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(plain[i].id, dumped[i].id);
        EXPECT_EQ(plain[i].t0, dumped[i].t0);
        EXPECT_EQ(plain[i].t1, dumped[i].t1);
        // Ids and times must match exactly; the probability has some room for rounding, since the
        // stream computes its attention from different caches on the two sides.
        EXPECT_NEAR(plain[i].p, dumped[i].p, 1e-4);
    }
    for (const std::string & f : files) {
        EXPECT_GT(vocrit::testing::file_size(dumps + "/" + f), 0u) << f;
    }
}

}  // namespace

// Without dumps the stream keeps key and value caches; with them, the attention inputs.
TEST(ParakeetDumps, StreamSameTokensInBothCacheModes) {
    TinyParakeet m;
    m.head = "rnnt";
    m.seed = 7;
    m.att_style = "chunked_limited";
    m.att_left = 8;
    m.att_right = 1;
    // fixture() calls this after writing its own keys, so the "none" here follows the
    // "per_feature" it has already given for the same key.
    m.extra_keys = [](vocrit::testing::GgufFixture & f) {
        f.str("stt.frontend.normalize", "none");
        f.i32("stt.parakeet.encoder.conv_context_left", 2);
        f.i32("stt.parakeet.encoder.conv_context_right", 0);
    };
    // Chunk 1 is the first with a chunk before it, so its cache files show state carried over.
    // They exist only if the audio is long enough for a second chunk.
    expect_same_tokens(m, "stream",
                       {"stream.chunk.0.mel_in.f32", "stream.chunk.1.enc_out.f32", "stream.chunk.1.cache_lc_in_0.f32",
                        "stream.chunk.1.cache_lt_out_1.f32", "stream.chunk.1.channel_len.f32"});
}

// A buffered chunk dumps its window and the encoder's stages, but not the whole-utterance
// run's position table, attention mask or prompt output.
TEST(ParakeetDumps, BufferedChunksDumpTheirStages) {
    TinyParakeet m;
    m.head = "rnnt";
    m.seed = 7;
    m.att_style = "chunked_limited_with_rc";
    m.chunk_left = {8, 4};
    m.chunk_chunk = {4, 2};
    m.chunk_right = {2, 0};
    TempDir dir;
    const std::string model = m.write(dir.file("m.gguf"));
    const std::string dumps = dir.file("dumps");
    ASSERT_EQ(mkdir(dumps.c_str(), 0700), 0);
    ASSERT_EQ(run_child(model, dir.file("plain.txt"), "", "stream"), 0);
    ASSERT_EQ(run_child(model, dir.file("dumped.txt"), dumps, "stream"), 0);
    const auto plain = parse(slurp(dir.file("plain.txt")));
    const auto dumped = parse(slurp(dir.file("dumped.txt")));
    ASSERT_EQ(plain.size(), dumped.size());
    // Only the count and the ids are compared here; times and probabilities are not.
    for (size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(plain[i].id, dumped[i].id);
    for (const char * f : {"audio_in", "enc.mel.in", "enc.pre_encode.out", "enc.block.0.ff1", "enc.block.0.attn",
                           "enc.block.0.conv", "enc.block.0.ff2", "enc.block.0.out", "enc.block.1.out", "enc.final",
                           "enc_out"}) {
        const std::string path = dumps + "/stream.chunk.1." + f + ".f32";
        // Checking existence first tells a dump that was never written from one that is empty.
        ASSERT_TRUE(std::filesystem::exists(path)) << f;
        EXPECT_GT(vocrit::testing::file_size(path), 0u) << f;
    }
    for (const char * f : {"enc.pos_emb", "attn.chunked_mask.in", "enc.prompted", "dec.enc_out"}) {
        EXPECT_FALSE(std::filesystem::exists(dumps + "/stream.chunk.1." + f + ".f32")) << f;
    }
}

// Long-form segments dump under their own prefix, next to the scan's probabilities.
TEST(ParakeetDumps, LongformSameTokensWithAndWithoutDumps) {
    TinyParakeet m;
    m.head = "rnnt";
    m.seed = 5;
    m.vad = true;
    // The child's audio lasts 1.25 s (20000 / 16000). With segments of at most 0.5 s it does not
    // fit into one or two, so files for seg.0 and seg.1 can both be expected.
    m.min_segment_seconds = 0.2f;
    m.max_segment_seconds = 0.5f;
    m.scan_block_seconds = 0.5f;
    // Scripted speech takes the random detector weights out of the result: the probability is
    // close to 1 whatever the audio.
    m.script_speech(true);
    expect_same_tokens(m, "run",
                       {"vad.prob.f32", "longform.segments.f32", "vad.b0.prob.f32", "vad.b0.mel.f32",
                        "seg.0.enc.mel.in.f32", "seg.1.dec.enc_out.f32"});
}
