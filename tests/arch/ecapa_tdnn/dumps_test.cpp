// Tensor dumps only observe: the same model and audio give the same logits with dumping on
// and off, while the dump holds the stages (the attention logits with their bias). The dump
// folder is read once per process, so each side runs in a child process of this program.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/fixture.h"
#include "arch/ecapa_tdnn/helpers.h"
#include "support/files.h"

extern char ** environ;

namespace vocrit::testing {
namespace {

int run_child(const std::string & model, const std::string & out, const std::string & dump_dir) {
    std::vector<std::string> env;
    for (char ** e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        if (kv.rfind("VOCRIT_DUMP_DIR=", 0) != 0 && kv.rfind("ECAPA_DUMPS_CHILD_", 0) != 0) env.push_back(kv);
    }
    env.push_back("ECAPA_DUMPS_CHILD_MODEL=" + model);
    env.push_back("ECAPA_DUMPS_CHILD_OUT=" + out);
    if (!dump_dir.empty()) env.push_back("VOCRIT_DUMP_DIR=" + dump_dir);
    std::vector<char *> envp;
    for (auto & kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=EcapaDumps.Child";
    char * argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::string slurp(const std::string & path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string & path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The child side: one run with whatever dump setting its environment has; the logits, one
// per line, bit for bit.
TEST(EcapaDumps, Child) {
    const char * model = std::getenv("ECAPA_DUMPS_CHILD_MODEL");
    const char * out = std::getenv("ECAPA_DUMPS_CHILD_OUT");
    if (model == nullptr || out == nullptr) GTEST_SKIP() << "runs only as the child of SameLogitsWithAndWithoutDumps";
    LoadedModel loaded(model);
    ASSERT_EQ(loaded.status, VOCRIT_OK);
    std::vector<float> logits;
    ASSERT_EQ(run_logits(loaded.model, test_audio(20000), logits), VOCRIT_OK);
    FILE * f = std::fopen(out, "w");
    ASSERT_NE(f, nullptr);
    for (float l : logits) std::fprintf(f, "%a\n", static_cast<double>(l));
    std::fclose(f);
}

TEST(EcapaDumps, SameLogitsWithAndWithoutDumps) {
    TempDir dir;
    const std::string model = TinyEcapa().write(dir.file("m.gguf"));
    const std::string dumps = dir.file("dumps");
    ASSERT_EQ(::mkdir(dumps.c_str(), 0755), 0);
    ASSERT_EQ(run_child(model, dir.file("plain.txt"), ""), 0);
    ASSERT_EQ(run_child(model, dir.file("dumped.txt"), dumps), 0);
    const std::string plain = slurp(dir.file("plain.txt"));
    EXPECT_FALSE(plain.empty());
    EXPECT_EQ(plain, slurp(dir.file("dumped.txt")));
    for (const char * name : {"fe.mel", "enc.blk.0.out", "enc.blk.1.tdnn1.out", "enc.blk.1.res2.out", "enc.blk.1.se.out",
                              "enc.blk.3.out", "enc.mfa.out", "enc.asp.attn_logits", "enc.asp.out", "enc.emb",
                              "cls.hidden", "cls.logits_raw"}) {
        EXPECT_TRUE(exists(dumps + "/" + name + ".f32")) << name;
    }
}

}  // namespace vocrit::testing
