// Tensor dumps of the diarizer only observe: the probabilities are the same with dumping on
// (the whole-recording pass and the compression dumps included) and off. The dump folder is
// read once per process, so each side runs in a child process of this program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "arch/sortformer/fixture.h"
#include "arch/sortformer/sortformer.h"
#include "support/child_case.h"
#include "support/files.h"
#include "vocrit.h"

namespace {

using vocrit::testing::TempDir;
using vocrit::testing::TinySortformer;

// A 330 Hz tone whose loudness swings at 0.7 Hz, at most 0.3 in size. It depends on n alone, so
// both child processes diarize the same samples.
std::vector<float> audio(size_t n) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        s[i] = 0.3f * std::sin(2.0f * 3.14159265f * 330.0f * t) * std::sin(2.0f * 3.14159265f * 0.7f * t);
    }
    return s;
}

bool exists(const std::string & path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A file that cannot be opened gives an empty string, not an error, so a caller has to tell
// "missing" from "equal" by itself.
std::string slurp(const std::string & path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The child: one diarization run, its probabilities written as text.
TEST(SortformerDumps, Child) {
    const char * model = std::getenv("SORTFORMER_DUMPS_CHILD_MODEL");
    const char * out = std::getenv("SORTFORMER_DUMPS_CHILD_OUT");
    // A skipped test still lets its process exit with 0, so the parent cannot rely on the exit
    // code alone to know that probabilities were written.
    if (model == nullptr || out == nullptr) GTEST_SKIP() << "runs as a child case";
    vocrit_model_load_params lp;
    vocrit_model_load_params_init(&lp);
    lp.backend = VOCRIT_BACKEND_CPU;
    vocrit_model * m = nullptr;
    ASSERT_EQ(vocrit_model_load_file(model, &lp, &m), VOCRIT_OK);
    vocrit_diarize_session * s = nullptr;
    ASSERT_EQ(vocrit_diarize_session_init(m, nullptr, &s), VOCRIT_OK);
    // 2.5 seconds, about 31 frames of 1280 samples. That is more than the fixture's FIFO (4) and
    // speaker cache (16) hold together, which is what makes the cache compress; the check on
    // compress_count below confirms it.
    const std::vector<float> pcm = audio(40000);
    ASSERT_EQ(vocrit_diarize_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
    // The public API is bypassed to reach the raw stream state. st refers into the session, so it
    // must be read before the session is freed.
    const auto & st = static_cast<vocrit::sortformer::SortformerSession *>(s)->stream.state;
    EXPECT_GE(st.compress_count, 1);
    FILE * f = std::fopen(out, "w");
    ASSERT_NE(f, nullptr);
    // Nine significant digits are enough to tell any two floats apart, so equal text in the two
    // files means equal probabilities, with no tolerance.
    for (float p : st.out_preds) std::fprintf(f, "%.9g\n", static_cast<double>(p));
    std::fclose(f);
    vocrit_diarize_session_free(s);
    vocrit_model_free(m);
}

TEST(SortformerDumps, OnAndOffGiveTheSameProbabilities) {
    TempDir dir;
    const std::string model = TinySortformer().write(dir.file("d.gguf"));
    const std::string dumps = dir.path() + "/dumps";
    ASSERT_EQ(::mkdir(dumps.c_str(), 0700), 0);
    const std::vector<std::string> common = {"SORTFORMER_DUMPS_CHILD_MODEL=" + model};
    auto env = [&](const std::string & out, bool dump) {
        std::vector<std::string> e = common;
        e.push_back("SORTFORMER_DUMPS_CHILD_OUT=" + out);
        if (dump) {
            e.push_back("VOCRIT_DUMP_DIR=" + dumps);
            e.push_back("VOCRIT_SORTFORMER_OFFLINE_DUMP=1");
            e.push_back("VOCRIT_SORTFORMER_COMPRESS_DUMP=1");
        }
        return e;
    };
    const std::string off = dir.file("off.txt"), on = dir.file("on.txt");
    const std::vector<std::string> drop = {"VOCRIT_DUMP_DIR", "VOCRIT_SORTFORMER_", "SORTFORMER_DUMPS_CHILD_"};
    ASSERT_EQ(vocrit::testing::run_child_case("SortformerDumps.Child", env(off, false), drop), 0);
    ASSERT_EQ(vocrit::testing::run_child_case("SortformerDumps.Child", env(on, true), drop), 0);
    // Without this check two missing files would compare equal and the test would pass with
    // nothing run.
    EXPECT_FALSE(slurp(off).empty());
    EXPECT_EQ(slurp(on), slurp(off));
    // Proves that the second child really dumped; otherwise the comparison above would be between
    // two plain runs. The compress.000 files need at least one compression, which the child checks
    // for.
    for (const char * name : {"diar.probs", "diar.preds_offline", "enc.fastconformer.out", "enc.encoder_proj.out",
                              "enc.transformer.out", "enc.mel.in", "compress.000.input_preds",
                              "compress.000.frame_idx", "compress.000.is_disabled", "compress.000.spkcache_preds"}) {
        EXPECT_TRUE(exists(dumps + "/" + name + ".f32")) << name;
    }
}

}  // namespace
