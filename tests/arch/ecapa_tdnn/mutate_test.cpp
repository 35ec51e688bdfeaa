// Broken ECAPA-TDNN files through load, session and run: a seeded set of single changes
// (bytes overwritten, the file cut, a geometry key set to an odd value, a tensor of another
// shape or type). Any status passes; a crash, an abort or a hang is the finding.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/fixture.h"
#include "arch/ecapa_tdnn/helpers.h"
#include "support/files.h"

namespace vocrit::testing {
namespace {

using Rng = std::mt19937;

// Uniform over 0 to n - 1, so `n` must be at least 1: for 0 the unsigned upper bound wraps to
// 4294967295.
uint32_t pick(Rng & rng, uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }

// Small values, neighbours of 8 and 32, powers of two and the ends of the int32 range, aimed at
// divisibility rules, size products and sign handling.
int32_t odd_value(Rng & rng) {
    const int32_t values[] = {0, 1, 2, 3, 7, 8, 31, 33, 64, 255, 1000, 65535, 1 << 20, INT32_MAX, -1, INT32_MIN};
    return values[pick(rng, sizeof(values) / sizeof(values[0]))];
}

// One broken file of case `i`; a description of the change.
std::string write_case(uint32_t i, const std::string & path) {
    // The case number alone fixes the random choices and the fixture's seed, so a failing case can
    // be repeated by its index with the same standard library.
    Rng rng(1000 + i);
    TinyEcapa m;
    m.seed = i + 1;
    std::string what;
    switch (pick(rng, 4)) {
        case 0: {  // a geometry key
            const char * u32_keys[] = {"stt.frontend.n_fft",           "stt.frontend.hop_length",
                                       "stt.frontend.win_length",      "stt.frontend.num_mels",
                                       "stt.ecapa_tdnn.se_channels",   "stt.ecapa_tdnn.attention_channels",
                                       "stt.ecapa_tdnn.embedding_dim", "stt.ecapa_tdnn.classifier_hidden"};
            const char * arrays[] = {"stt.ecapa_tdnn.channels", "stt.ecapa_tdnn.kernel_sizes",
                                     "stt.ecapa_tdnn.dilations"};
            if (pick(rng, 2) == 0) {
                const std::string key = u32_keys[pick(rng, 8)];
                // Negative picks become large unsigned values: -1 is written as 4294967295 and
                // INT32_MIN as 2147483648.
                const auto v = static_cast<uint32_t>(odd_value(rng));
                what = key + " = " + std::to_string(v);
                // The lambda copies `key` and `v` because it runs inside `m.write`, after this
                // inner block has ended and its locals are gone.
                m.extra_keys = [key, v](GgufFixture & f) { f.u32(key, v); };
            } else {
                const std::string key = arrays[pick(rng, 3)];
                // Starting from the fixture's own array keeps the other four entries valid, so the
                // load can get as far as the rule for the changed one.
                std::vector<int32_t> v = key == "stt.ecapa_tdnn.channels"      ? m.channels
                                         : key == "stt.ecapa_tdnn.kernel_sizes" ? m.kernels
                                                                                : m.dilations;
                const uint32_t at = pick(rng, 5);
                // The pick may equal the value already there, for instance 1 for the last kernel,
                // which leaves a valid file. This is one reason why a successful load is accepted
                // too.
                v[at] = odd_value(rng);
                what = key + "[" + std::to_string(at) + "] = " + std::to_string(v[at]);
                m.extra_keys = [key, v](GgufFixture & f) { f.i32s(key, v); };
            }
            m.write(path);
            break;
        }
        case 1: {  // a tensor of another shape or type
            const auto specs = m.tensors();
            const auto & t = specs[pick(rng, static_cast<uint32_t>(specs.size()))];
            std::vector<int64_t> ne = t.ne;
            ggml_type type = t.type;
            // Half of these cases make one dimension longer by 1 and store the tensor as F32. The
            // others keep the shape and swap the type: F32 becomes F16, and anything else becomes
            // F32.
            if (pick(rng, 2) == 0) {
                ne[pick(rng, static_cast<uint32_t>(ne.size()))] += 1;
                type = GGML_TYPE_F32;
            } else {
                type = t.type == GGML_TYPE_F32 ? GGML_TYPE_F16 : GGML_TYPE_F32;
            }
            // The element count comes from the changed shape, so data and declared shape agree.
            // The file stays well formed and only the comparison with the expected tensor can
            // object.
            size_t n = 1;
            for (int64_t e : ne) n *= static_cast<size_t>(e);
            what = t.name + " reshaped or retyped";
            m.set_tensor(t.name, type, ne, std::vector<float>(n, 0.25f));
            m.write(path);
            break;
        }
        case 2: {  // bytes overwritten
            m.write(path);
            auto bytes = read_bytes(path);
            // The eight positions are drawn independently over the whole file, so header, keys,
            // tensor table and weights can all be hit, and the same byte may be hit twice.
            for (int k = 0; k < 8; ++k) bytes[pick(rng, static_cast<uint32_t>(bytes.size()))] = static_cast<unsigned char>(pick(rng, 256));
            write_bytes(path, bytes);
            what = "bytes overwritten";
            break;
        }
        default: {  // the file cut
            m.write(path);
            const uint64_t size = file_size(path);
            // The cut lies between 0 and size - 1, so at least one byte is lost and an empty file
            // is possible.
            const uint64_t cut = pick(rng, static_cast<uint32_t>(size));
            resize_file(path, cut);
            what = "cut at " + std::to_string(cut);
            break;
        }
    }
    return what;
}

TEST(EcapaMutations, BrokenFilesEndInAStatus) {
    // At 16 kHz these samples are half a second of audio, made once and used for every file that
    // loads.
    const std::vector<float> pcm = test_audio(8000);
    // ECAPA_MUTATION_CASES=N runs more cases by hand.
    const char * env = std::getenv("ECAPA_MUTATION_CASES");
    const uint32_t cases = env != nullptr ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : 48;
    for (uint32_t i = 0; i < cases; ++i) {
        TempDir dir;
        const std::string path = dir.file("m.gguf");
        const std::string what = write_case(i, path);
        SCOPED_TRACE(std::to_string(i) + ": " + what);
        vocrit_log_set(nullptr, nullptr);
        vocrit_model * model = nullptr;
        // A failed load must leave the handle null; there is then nothing to run or free, and the
        // next case follows.
        if (vocrit_model_load_file(path.c_str(), nullptr, &model) != VOCRIT_OK) {
            EXPECT_EQ(model, nullptr);
            continue;
        }
        vocrit_langid_session * s = nullptr;
        // Here the status is fixed: a file that was accepted by the load must also give a session.
        // The status of the run that follows is ignored.
        ASSERT_EQ(vocrit_langid_session_init(model, nullptr, &s), VOCRIT_OK);
        (void)vocrit_langid_run(s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
        // The session was made from the model, so it is freed first.
        vocrit_langid_session_free(s);
        vocrit_model_free(model);
    }
}

}  // namespace
}  // namespace vocrit::testing
