// Tensor dumps only observe: the same stream scores the same with dumping on and off, and
// with dumping on a reset writes every traced stage. The dump folder is read once per
// process, so each side runs in a child process of this program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arch/silero_vad/fixture.h"
#include "arch/silero_vad/helpers.h"
#include "support/child_case.h"
#include "support/files.h"

namespace vocrit::testing {
namespace {

std::vector<float> floats_of(const std::string & path) {
    const std::vector<unsigned char> b = read_bytes(path);
    std::vector<float> v(b.size() / sizeof(float));
    std::memcpy(v.data(), b.data(), v.size() * sizeof(float));
    return v;
}

bool exists(const std::string & path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The child: scores 300 frames, resets, and writes the probabilities.
TEST(SileroDumps, Child) {
    const char * model_path = std::getenv("SILERO_DUMPS_CHILD_MODEL");
    const char * out = std::getenv("SILERO_DUMPS_CHILD_OUT");
    if (model_path == nullptr || out == nullptr) {
        GTEST_SKIP() << "runs only as the child of SameProbabilitiesWithAndWithoutDumps";
    }
    const ModelPtr model = load_model(model_path);
    ASSERT_NE(model, nullptr);
    VadStream vad(model.get());
    const std::vector<float> pcm = test_audio(300 * 32);
    std::vector<float> probs;
    ASSERT_EQ(vad.score_into(pcm, 0, 200, probs), VOCRIT_OK);
    ASSERT_EQ(vad.score_into(pcm, 200, 100, probs), VOCRIT_OK);
    vad.reset();
    EXPECT_EQ(vad.session().trace.n_frames, 0);
    EXPECT_TRUE(vad.session().trace.probs.empty());
    const std::string bytes(reinterpret_cast<const char *>(probs.data()), probs.size() * sizeof(float));
    write_bytes(out, bytes);
    // Nothing scored since: a second reset writes nothing.
    const char * dir = std::getenv("VOCRIT_DUMP_DIR");
    if (dir != nullptr) {
        const std::string probs_file = std::string(dir) + "/vad.probs.f32";
        ASSERT_EQ(std::remove(probs_file.c_str()), 0);
        vad.reset();
        EXPECT_FALSE(exists(probs_file));
    }
}

TEST(SileroDumps, SameProbabilitiesWithAndWithoutDumps) {
    TempDir dir;
    const SileroGeometry g = SileroGeometry::tiny();
    const std::string model = silero_gguf(g, silero_weights(g)).write(dir.file("m.gguf"));
    const std::string dumps = dir.file("dumps");
    ASSERT_EQ(mkdir(dumps.c_str(), 0700), 0);
    const std::vector<std::string> drop = {"VOCRIT_DUMP_DIR=", "SILERO_DUMPS_CHILD_"};
    const std::vector<std::string> common = {"SILERO_DUMPS_CHILD_MODEL=" + model};
    std::vector<std::string> plain_env = common, dumped_env = common;
    plain_env.push_back("SILERO_DUMPS_CHILD_OUT=" + dir.file("plain.f32"));
    dumped_env.push_back("SILERO_DUMPS_CHILD_OUT=" + dir.file("dumped.f32"));
    dumped_env.push_back("VOCRIT_DUMP_DIR=" + dumps);
    ASSERT_EQ(run_child_case("SileroDumps.Child", plain_env, drop), 0);
    ASSERT_EQ(run_child_case("SileroDumps.Child", dumped_env, drop), 0);
    const std::vector<float> plain = floats_of(dir.file("plain.f32"));
    ASSERT_EQ(plain.size(), 300u);
    EXPECT_EQ(floats_of(dir.file("dumped.f32")), plain);

    // Every stage of the 300 frames, in its shape (the probabilities were removed by the child
    // after it checked them against a second, empty reset).
    const struct {
        const char * name;
        size_t count;
    } stages[] = {{"fe.stft_mag", 300 * 4 * 9}, {"enc.0.out", 300 * 4 * 8}, {"enc.1.out", 300 * 2 * 8},
                  {"enc.2.out", 300 * 1 * 8},   {"enc.3.out", 300 * 1 * 8}, {"dec.lstm_h", 300 * 8},
                  {"dec.lstm_c", 300 * 8}};
    for (const auto & s : stages) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(floats_of(dumps + "/" + s.name + ".f32").size(), s.count);
    }
    EXPECT_FALSE(exists(dumps + "/vad.probs.f32"));
}

}  // namespace
}  // namespace vocrit::testing
