// Tensor dumps only observe: the same model and audio give the same tokens with dumping on
// and off. The dump folder is read once per process, so each side runs in a child process
// of this program.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "arch/parakeet/fixture.h"
#include "support/files.h"
#include "vocrit.h"

extern char ** environ;

namespace {

using vocrit::testing::TempDir;
using vocrit::testing::TinyParakeet;

std::vector<float> audio(size_t n) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        s[i] = 0.3f * std::sin(2.0f * 3.14159265f * 330.0f * t) + 0.1f * std::sin(2.0f * 3.14159265f * 2100.0f * t);
    }
    return s;
}

// Runs this program's child case with the given extra environment; its exit code.
int run_child(const std::string & model, const std::string & out, const std::string & dump_dir) {
    std::vector<std::string> env;
    for (char ** e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        if (kv.rfind("VOCRIT_DUMP_DIR=", 0) != 0 && kv.rfind("PARAKEET_DUMPS_CHILD_", 0) != 0) {
            env.push_back(kv);
        }
    }
    env.push_back("PARAKEET_DUMPS_CHILD_MODEL=" + model);
    env.push_back("PARAKEET_DUMPS_CHILD_OUT=" + out);
    if (!dump_dir.empty()) {
        env.push_back("VOCRIT_DUMP_DIR=" + dump_dir);
    }
    std::vector<char *> envp;
    for (auto & kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=ParakeetDumps.Child";
    char * argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

std::string slurp(const std::string & path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Tok {
    int id;
    long long t0, t1;
    float p;
};

std::vector<Tok> parse(const std::string & text) {
    std::vector<Tok> out;
    std::istringstream in(text);
    Tok t{};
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
    if (model == nullptr || out == nullptr) {
        GTEST_SKIP() << "runs only as the child of SameTokensWithAndWithoutDumps";
    }
    vocrit_session * s = nullptr;
    ASSERT_EQ(vocrit_open(model, nullptr, nullptr, &s), VOCRIT_OK);
    const auto pcm = audio(20000);
    ASSERT_EQ(vocrit_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
    FILE * f = std::fopen(out, "w");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < vocrit_n_tokens(s); ++i) {
        vocrit_token t;
        vocrit_token_init(&t);
        vocrit_get_token(s, i, &t);
        std::fprintf(f, "%d %lld %lld %.9g\n", t.id, static_cast<long long>(t.t0_ms), static_cast<long long>(t.t1_ms),
                     static_cast<double>(t.p));
    }
    std::fclose(f);
    vocrit_close(s);
}

TEST(ParakeetDumps, SameTokensWithAndWithoutDumps) {
    for (const char * head : {"tdt", "rnnt", "ctc"}) {
        SCOPED_TRACE(head);
        TempDir dir;
        TinyParakeet m;
        m.head = head;
        m.seed = 5;
        const std::string model = m.write(dir.file("m.gguf"));
        const std::string dumps = dir.file("dumps");
        ASSERT_EQ(mkdir(dumps.c_str(), 0700), 0);
        ASSERT_EQ(run_child(model, dir.file("plain.txt"), ""), 0);
        ASSERT_EQ(run_child(model, dir.file("dumped.txt"), dumps), 0);
        const auto plain = parse(slurp(dir.file("plain.txt")));
        const auto dumped = parse(slurp(dir.file("dumped.txt")));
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
