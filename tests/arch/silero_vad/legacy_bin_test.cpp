// The legacy Silero .bin file through vocrit_model_load_file: what it accepts, what it refuses
// and that it builds the model the GGUF file with the same weights builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "arch/silero_vad/fixture.h"
#include "arch/silero_vad/helpers.h"
#include "core/model/legacy_loaders.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace vocrit::testing {
namespace {

// Built on the first call and shared by the tests of this program, as the network has 309633
// values. The reference is const; tests that need other values change a copy or a SileroBin made
// from it.
const std::vector<std::vector<float>> & shipped_weights() {
    static const std::vector<std::vector<float>> w = silero_weights(SileroGeometry::shipped(), 21);
    return w;
}

// A new stream and the default audio seed on each call mean that two models see the same samples
// from the same starting state, so their results can be compared exactly. The 512 is the shipped
// geometry's frame length.
std::vector<float> probabilities(vocrit_model * model, size_t n_frames) {
    VadStream vad(model);
    const std::vector<float> pcm = test_audio(n_frames * 512);
    std::vector<float> out;
    EXPECT_EQ(vad.score_into(pcm, 0, n_frames, out), VOCRIT_OK);
    return out;
}

class SileroBinFile : public ::testing::Test {
protected:
    // gtest builds a fixture object for each test, so file names can repeat between tests without
    // clashing.
    TempDir dir;
};

// Each case damages a file that is otherwise complete, mostly with the rest left consistent so
// that a single rule is at stake. Record numbers follow the table in SileroBin::from: 1 is the
// first convolution's bias, 12 the head weight, 13 the head bias and 14 the STFT basis.
TEST_F(SileroBinFile, RefusesEveryMalformedFile) {
    struct Case {
        const char * what;
        std::function<std::string(SileroBin &)> change;  // returns the bytes to write ("" = as built)
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"version 5.1.0",
         [](SileroBin & b) {
             b.version[0] = 5;
             b.version[1] = 1;
             b.version[2] = 0;
             return std::string();
         }},
        {"version 6.1.0", [](SileroBin & b) { b.version[1] = 1; return std::string(); }},
        {"version 5.2.0 (6.2.0's minor and patch)",
         [](SileroBin & b) {
             // Leaves 5.2.0, in which each number also occurs in an accepted version; the three
             // have to match together.
             b.version[0] = 5;
             return std::string();
         }},
        {"a changed hyper-parameter", [](SileroBin & b) { b.hparams[0] = 256; return std::string(); }},
        {"the last hyper-parameter changed", [](SileroBin & b) { b.hparams[18] = 2; return std::string(); }},
        {"a sixteenth record",
         [](SileroBin & b) {
             b.records.push_back({"_model.extra", 0, {4}, {1, 2, 3, 4}});
             return std::string();
         }},
        {"a repeated record",
         [](SileroBin & b) {
             // The copy is valid by itself, with a known name and the right shape; what is wrong
             // is that the name occurs twice.
             b.records.push_back(b.records[3]);
             return std::string();
         }},
        {"name length 0",
         [](SileroBin & b) {
             b.records.push_back({"", 0, {1}, {1}});
             return std::string();
         }},
        {"name length 129",
         [](SileroBin & b) {
             b.records.push_back({std::string(129, 'a'), 0, {1}, {1}});
             return std::string();
         }},
        {"n_dims 4",
         [](SileroBin & b) {
             // The product of the dims is still 128, so the payload fits and just the number of
             // dims is out of range.
             b.records[1].dims = {128, 1, 1, 1};
             return std::string();
         }},
        {"type 2", [](SileroBin & b) { b.records[1].type = 2; return std::string(); }},
        {"other dims",
         [](SileroBin & b) {
             b.records[1].dims = {127};
             // The values shrink with the dims, so the records after this one still start where a
             // reader expects them and the shape is the only error.
             b.records[1].values.resize(127);
             return std::string();
         }},
        {"other n_dims",
         [](SileroBin & b) {
             // One dim of 1 holds as many values as no dims at all, yet the head bias must be a
             // scalar.
             b.records[13].dims = {1};
             return std::string();
         }},
        {"a record missing",
         [](SileroBin & b) {
             b.records.erase(b.records.begin() + 5);
             return std::string();
         }},
        {"header only",
         [](SileroBin & b) {
             b.records.clear();
             return std::string();
         }},
        {"truncated inside the last record",
         [](SileroBin & b) {
             const std::string s = b.bytes();
             // Cuts the last four-byte float in half.
             return s.substr(0, s.size() - 2);
         }},
        {"trailing bytes", [](SileroBin & b) { b.trailing = "abc"; return std::string(); }},
        {"the last record's header without its data",
         [](SileroBin & b) {
             const std::string s = b.bytes();
             // The basis is the last record and holds 256 * 258 floats of four bytes, so this
             // removes exactly its 264192 bytes of data.
             return s.substr(0, s.size() - 256 * 258 * 4);
         }},
        {"NaN in the STFT basis",
         [nan](SileroBin & b) {
             b.records[14].values[1000] = nan;
             return std::string();
         }},
        {"an infinite head weight",
         [](SileroBin & b) {
             b.records[12].values[5] = std::numeric_limits<float>::infinity();
             return std::string();
         }},
        {"an F16 value beyond half range",
         [](SileroBin & b) {
             b.records[12].type = 1;
             // The largest finite half is 65504, so this finite float becomes infinity when
             // bytes() converts it.
             b.records[12].values[5] = 1e6f;
             return std::string();
         }},
        {"only the magic, the length and the name", [](SileroBin & b) { return b.bytes().substr(0, 18); }},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        SileroBin b = SileroBin::from(shipped_weights(), 0);
        // The edit runs before the file is built. A case that changes fields returns an empty
        // string and has its bytes made from b below; a case that cuts the file returns the bytes
        // itself.
        const std::string bytes = c.change(b);
        const std::string path = dir.file("m.bin");
        write_bytes(path, bytes.empty() ? b.bytes() : bytes);
        LogCapture log;
        vocrit_status st = 0;
        EXPECT_EQ(load_model(path, &st), nullptr);
        EXPECT_EQ(st, VOCRIT_ERR_GGUF_LOAD);
        // The same line is expected whatever the defect, so a case shows that the file is refused
        // but not which check refused it.
        EXPECT_TRUE(log.contains("silero_vad: invalid or unsupported Silero .bin", VOCRIT_LOG_ERROR));
    }
}

// Both versions are accepted with the same hyper-parameters and records; only the three version
// numbers differ, and the variant name and metadata have to follow them.
TEST_F(SileroBinFile, VersionsGiveTheirVariantsAndMetadata) {
    const struct {
        uint32_t v[3];
        const char * variant;
        const char * version;
    } cases[] = {{{5, 1, 2}, "silero-vad-v5.1.2", "5.1.2"}, {{6, 2, 0}, "silero-vad-v6.2.0", "6.2.0"}};
    for (const auto & c : cases) {
        SCOPED_TRACE(c.version);
        SileroBin b = SileroBin::from(shipped_weights(), 0);
        std::copy(c.v, c.v + 3, b.version);
        const ModelPtr m = load_model(b.write(dir.file("m.bin")));
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(vocrit_model_variant_string(m.get()), c.variant);
        EXPECT_STREQ(vocrit_model_meta_val_str(m.get(), "general.version"), c.version);
        EXPECT_STREQ(vocrit_model_meta_val_str(m.get(), "general.architecture"), "silero_vad");
        EXPECT_STREQ(vocrit_model_meta_val_str(m.get(), "stt.variant"), c.variant);
        // The three keys read above and no others.
        EXPECT_EQ(m->meta.size(), 3u);
        EXPECT_STREQ(vocrit_model_arch_string(m.get()), "silero_vad");
        EXPECT_EQ(vocrit_model_roles(m.get()), uint32_t(VOCRIT_ROLE_VAD));
        EXPECT_TRUE(vocrit_model_supports(m.get(), 3));
        EXPECT_STREQ(vocrit_model_backend(m.get()), "CPU");
        const silero_vad::Model & s = silero(m);
        EXPECT_EQ(s.hparams.n_freq_pad, 136);
        EXPECT_EQ(s.hparams.padded_samples, 640);
        // The file stores the basis as 256 x 1 x 258; the model must hold it as 256 x 258, without
        // the middle dimension of 1.
        EXPECT_EQ(s.weights.stft_basis->ne[1], 258);
        EXPECT_EQ(s.weights.stft_basis->ne[2], 1);
        EXPECT_GE(m->load_us, 0);
    }
}

TEST_F(SileroBinFile, DirectCallsCheckTheirArguments) {
    vocrit_model_load_params params;
    vocrit_model_load_params_init(&params);
    const std::string path = SileroBin::from(shipped_weights(), 0).write(dir.file("m.bin"));
    // Starting from a non-null pointer lets the check two lines on show that a refused call clears
    // it. It is compared but not dereferenced.
    vocrit_model * out = reinterpret_cast<vocrit_model *>(&params);  // any non-null value
    EXPECT_EQ(silero_vad::load_from_bin(nullptr, &params, &out), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(silero_vad::load_from_bin(path.c_str(), nullptr, &out), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(silero_vad::load_from_bin(path.c_str(), &params, nullptr), VOCRIT_ERR_INVALID_ARG);
    LogCapture log;
    // An absent file counts as a failed load, not as a bad argument, and logs the same line as a
    // malformed one.
    EXPECT_EQ(silero_vad::load_from_bin(dir.file("absent.bin").c_str(), &params, &out), VOCRIT_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("silero_vad: invalid or unsupported Silero .bin", VOCRIT_LOG_ERROR));
    ASSERT_EQ(silero_vad::load_from_bin(path.c_str(), &params, &out), VOCRIT_OK);
    // Takes ownership, so the model is freed even if the check below fails.
    const ModelPtr loaded(out);
    EXPECT_EQ(loaded->arch, &silero_vad::arch);
}

// The same F32 weights from GGUF, from the .bin file in table order and reversed: the same
// probabilities, bit for bit.
TEST_F(SileroBinFile, ScoresLikeTheGgufFileWithTheSameWeights) {
    const SileroGeometry g = SileroGeometry::shipped();
    const ModelPtr gguf = load_model(silero_gguf(g, shipped_weights()).write(dir.file("m.gguf")));
    SileroBin forward = SileroBin::from(shipped_weights(), 0);
    SileroBin reversed = forward;
    // Now the basis comes first and the first convolution's weight last: records have to be found
    // by name, not by position.
    std::reverse(reversed.records.begin(), reversed.records.end());
    const ModelPtr bin = load_model(forward.write(dir.file("f.bin")));
    const ModelPtr rev = load_model(reversed.write(dir.file("r.bin")));
    ASSERT_TRUE(gguf && bin && rev);
    const std::vector<float> want = probabilities(gguf.get(), 40);
    EXPECT_EQ(probabilities(bin.get(), 40), want);
    EXPECT_EQ(probabilities(rev.get(), 40), want);
    // Compares the model's own w_hh_t as well, which could differ without the probabilities making
    // the cause plain.
    EXPECT_EQ(silero(bin).w_hh_t, silero(gguf).w_hh_t);
}

// Half-precision records load into the F32 model of their rounded values; the scalar head
// bias then takes two bytes.
TEST_F(SileroBinFile, HalfPrecisionRecordsLoadAsTheirRoundedValues) {
    std::vector<std::vector<float>> rounded;
    // Rounding beforehand makes the later conversion to half exact, so both files carry the same
    // numbers and the results can be compared without a tolerance.
    for (const auto & v : shipped_weights()) rounded.push_back(half_rounded(v));
    const SileroBin f32 = SileroBin::from(rounded, 0);
    SileroBin f16 = SileroBin::from(rounded, 1);
    size_t n_values = 0;
    for (const auto & r : f32.records) n_values += r.values.size();
    // Headers are equally long in both files, so the difference is two bytes for each value: 2 *
    // 309633 = 619266.
    EXPECT_EQ(f32.bytes().size() - f16.bytes().size(), 2 * n_values);
    const ModelPtr a = load_model(f32.write(dir.file("a.bin")));
    const ModelPtr b = load_model(f16.write(dir.file("b.bin")));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(silero(b).head_b, rounded[14][0]);
    EXPECT_EQ(probabilities(a.get(), 20), probabilities(b.get(), 20));
}

}  // namespace
}  // namespace vocrit::testing
