// Tensor dumps. The dump directory is read once per process, so each environment setting
// runs in a process of its own: DumpOff (unset), DumpEmpty (set to ""), DumpOn (a folder).
#include "core/exec/vocrit_debug.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace fs = std::filesystem;
namespace dbg = vocrit::debug;

namespace {

// Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string, so a
// check that some text is absent would also pass on a missing file.
std::string slurp(const fs::path & p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Copied with memcpy because a string's bytes need not be aligned for floats. Division drops a
// trailing partial value; 24 bytes give 6 floats.
std::vector<float> floats(const fs::path & p) {
    const std::string s = slurp(p);
    std::vector<float> v(s.size() / sizeof(float));
    std::memcpy(v.data(), s.data(), v.size() * sizeof(float));
    return v;
}

// A CPU backend buffer holding f32 and f16 tensors to dump.
struct Tensors {
    Tensors() {
        backend = ggml_backend_cpu_init();
        // With no_alloc set the context holds only tensor headers, with room for 8; the data comes
        // from the backend buffer below.
        ggml_init_params p = {ggml_tensor_overhead() * 8, nullptr, true};
        ctx = ggml_init(p);
        m32 = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 2, 1, 1);
        one = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, 1);
        mid = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 2, 1, 2);
        h16 = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 4);
        // Gives memory to the tensors that exist in the context at this moment.
        buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
        // Made after the buffer, so its data pointer stays null; the refusal test needs such a
        // tensor. Moving this line above the allocation would break that.
        unallocated = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
        const float v[6] = {1, 2, 3, 4, 5, 6};
        ggml_backend_tensor_set(m32, v, 0, sizeof v);
        ggml_backend_tensor_set(one, v, 0, sizeof(float));
        ggml_backend_tensor_set(mid, v, 0, 4 * sizeof(float));
    }
    // The buffer goes before the context whose tensors point into it, and the backend goes last.
    ~Tensors() {
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
        ggml_backend_free(backend);
    }
    ggml_backend_t backend;
    ggml_context * ctx;
    ggml_backend_buffer_t buf;
    ggml_tensor * m32;
    ggml_tensor * one;
    ggml_tensor * mid;
    ggml_tensor * h16;
    ggml_tensor * unallocated;
};

// Goes through the interface with dumping off: each call must be silent, leave tensors as they are
// and report itself disabled. Both off settings, unset and empty, share these checks.
void expect_nothing_happens() {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(dbg::init());
    EXPECT_FALSE(dbg::enabled());
    EXPECT_EQ(dbg::dump_dir(), nullptr);
    const float v[2] = {1, 2};
    const int64_t shape[1] = {2};
    dbg::push_name_prefix("p.");
    dbg::dump_host_f32("x", v, 2, shape, 1, "encoder");
    dbg::dump_host_f32(nullptr, nullptr, 0, nullptr, 0, nullptr);  // not even a warning
    dbg::pop_name_prefix();
    Tensors t;
    EXPECT_EQ(dbg::mark_tensor_for_dump(t.m32), t.m32);
    // With dumping off, marking must not set the output flag, which would change how the graph's
    // memory is allocated.
    EXPECT_EQ(t.m32->flags & GGML_TENSOR_FLAG_OUTPUT, 0);
    dbg::dump_tensor("m", t.m32, nullptr);
    // Ends the capture begun at the top, so it covers the calls made between the two.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(dbg::dump_all_blocks_requested());
    EXPECT_FALSE(dbg::validation_hooks_enabled());
    EXPECT_EQ(dbg::dump_sub_blocks_spec(), nullptr);
}

TEST(DumpOff, NothingHappens) {
    // A variable left over from the surrounding environment would turn dumping on, so the test is
    // skipped and not failed.
    if (std::getenv("VOCRIT_DUMP_DIR") != nullptr) {
        GTEST_SKIP() << "VOCRIT_DUMP_DIR is set in this environment";
    }
    expect_nothing_happens();
}

TEST(DumpEmpty, NothingHappens) {
    const char * v = std::getenv("VOCRIT_DUMP_DIR");
    // Unlike the unset case, this test fails if its environment is not prepared, so a wrong setup
    // cannot pass unnoticed.
    ASSERT_NE(v, nullptr);
    ASSERT_STREQ(v, "");
    expect_nothing_happens();
}

class DumpOn : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. It deletes everything in the folder that
    // VOCRIT_DUMP_DIR names, so that folder must hold nothing else of value. Clearing it keeps
    // files from an earlier run from satisfying the existence checks.
    static void SetUpTestSuite() {
        const char * v = std::getenv("VOCRIT_DUMP_DIR");
        ASSERT_NE(v, nullptr);
        dir_ = v;
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    // The folder is shared and not emptied between tests, so each test should dump under names of
    // its own.
    static fs::path dir_;
};
fs::path DumpOn::dir_;

// Has to be the first in its process to call init(): the line is printed once, and the other tests
// of this suite call init() too. Keep it at the top of the suite.
TEST_F(DumpOn, InitAnnouncesOnce) {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(dbg::init());
    EXPECT_TRUE(dbg::init());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vocrit-debug: dumping tensors to " + dir_.string() + "\n");
    EXPECT_TRUE(dbg::enabled());
    EXPECT_EQ(dir_.string(), dbg::dump_dir());
}

TEST_F(DumpOn, HostBuffer) {
    ASSERT_TRUE(dbg::init());
    const float v[6] = {1, 2, 3, 4, 5, 6};
    const int64_t shape[2] = {2, 3};
    dbg::dump_host_f32("host.a", v, 6, shape, 2, "encoder");
    // 6 values of 4 bytes each, with no header in the file.
    EXPECT_EQ(fs::file_size(dir_ / "host.a.f32"), 24u);
    EXPECT_EQ(floats(dir_ / "host.a.f32"), std::vector<float>(v, v + 6));
    // The whole sidecar is compared, so key order and spacing count as part of the format. The
    // mean is 21 / 6 = 3.5.
    EXPECT_EQ(slurp(dir_ / "host.a.json"),
              "{\n"
              "  \"name\": \"host.a\",\n"
              "  \"stage\": \"encoder\",\n"
              "  \"shape\": [2, 3],\n"
              "  \"dtype\": \"f32\",\n"
              "  \"layout\": \"row-major\",\n"
              "  \"min\": 1,\n"
              "  \"max\": 6,\n"
              "  \"mean\": 3.5,\n"
              "  \"source\": { \"kind\": \"cpp\" }\n"
              "}\n");
}

TEST_F(DumpOn, StatisticsWithNanAndNoStage) {
    ASSERT_TRUE(dbg::init());
    // The NaN is left out of the minimum and maximum but spoils the mean, which is written as null
    // because JSON has no NaN. One third appears with nine significant digits, enough to read the
    // same float back.
    const float v[4] = {0.1f, NAN, -2.5f, 1.0f / 3.0f};
    const int64_t shape[1] = {4};
    dbg::dump_host_f32("nan", v, 4, shape, 1, "");
    const std::string json = slurp(dir_ / "nan.json");
    // A missing file would pass this check as well; the next one, which needs text to be there,
    // rules that out.
    EXPECT_EQ(json.find("stage"), std::string::npos);
    EXPECT_NE(json.find("  \"min\": -2.5,\n  \"max\": 0.333333343,\n  \"mean\": null,\n"), std::string::npos)
        << json;
}

TEST_F(DumpOn, HostBufferRefusals) {
    ASSERT_TRUE(dbg::init());
    const float v[5] = {1, 2, 3, 4, 5};
    const int64_t s22[2] = {2, 2};
    const int64_t s5[1] = {5};
    const int64_t sneg[2] = {5, -1};
    struct Case {
        const char * name;
        const float * data;
        int64_t n;
        const int64_t * shape;
        int n_dims;
        std::string warning;
    };
    // Each row must give exactly one warning. For r1 the shape holds 2 * 2 = 4 values against 5
    // given. For r6 the product would be wrong too (-5), so the message shows that each dimension
    // is checked before the product is compared.
    const Case cases[] = {
        {"r1", v, 5, s22, 2, "vocrit-debug: dump_host_f32(\"r1\"): shape product 4 != n_elem 5\n"},
        {"r2", nullptr, 5, s5, 1, "vocrit-debug: dump_host_f32(\"r2\"): null data or zero elements\n"},
        {"r3", v, 0, s5, 1, "vocrit-debug: dump_host_f32(\"r3\"): null data or zero elements\n"},
        {"r4", v, 5, nullptr, 1, "vocrit-debug: dump_host_f32(\"r4\"): missing shape\n"},
        {"r5", v, 5, s5, 0, "vocrit-debug: dump_host_f32(\"r5\"): missing shape\n"},
        {"r6", v, 5, sneg, 2, "vocrit-debug: dump_host_f32(\"r6\"): non-positive shape[1]=-1\n"},
        {"a/b", v, 5, s5, 1, "vocrit-debug: dump_host_f32: rejecting unsafe name \"a/b\"\n"},
        {"a\\b", v, 5, s5, 1, "vocrit-debug: dump_host_f32: rejecting unsafe name \"a\\b\"\n"},
        {"a\tb", v, 5, s5, 1, "vocrit-debug: dump_host_f32: rejecting unsafe name \"a\tb\"\n"},
        {"", v, 5, s5, 1, "vocrit-debug: dump_host_f32: rejecting unsafe name \"\"\n"},
        {nullptr, v, 5, s5, 1, "vocrit-debug: dump_host_f32: rejecting unsafe name \"(null)\"\n"},
    };
    // Earlier tests may have left files here, so the number of entries is compared before and
    // after instead of expecting an empty folder.
    const auto before = std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
    for (const Case & c : cases) {
        testing::internal::CaptureStderr();
        dbg::dump_host_f32(c.name, c.data, c.n, c.shape, c.n_dims, "s");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), before);
    // Had the name "a/b" been used as a path, it would have pointed into a folder "a".
    EXPECT_FALSE(fs::exists(dir_ / "a"));
}

TEST_F(DumpOn, QuotesAreEscapedInTheSidecar) {
    ASSERT_TRUE(dbg::init());
    const float v[1] = {2};
    const int64_t shape[1] = {1};
    dbg::dump_host_f32("say\"hi\"", v, 1, shape, 1, "st\"age\\\n");
    // The quotes stay as they are in the file name; only the JSON text is escaped.
    const std::string json = slurp(dir_ / "say\"hi\".json");
    EXPECT_NE(json.find("  \"name\": \"say\\\"hi\\\"\",\n"), std::string::npos) << json;
    // The line break in the stage must come out as a backslash and an n, since a raw one is not
    // valid inside a JSON string.
    EXPECT_NE(json.find("  \"stage\": \"st\\\"age\\\\\\n\",\n"), std::string::npos) << json;
}

TEST_F(DumpOn, GraphTensors) {
    ASSERT_TRUE(dbg::init());
    Tensors t;
    // The same tensor comes back, so the call can be wrapped around an expression while a graph is
    // built.
    EXPECT_EQ(dbg::mark_tensor_for_dump(t.m32), t.m32);
    // The output flag keeps ggml's graph allocator from reusing the tensor's memory for later
    // nodes, so its values are still there to dump after the compute.
    EXPECT_NE(t.m32->flags & GGML_TENSOR_FLAG_OUTPUT, 0);
    EXPECT_EQ(dbg::mark_tensor_for_dump(nullptr), nullptr);

    testing::internal::CaptureStderr();
    dbg::dump_tensor("m32", t.m32, "decoder");
    dbg::dump_tensor("one", t.one, nullptr);
    dbg::dump_tensor("mid", t.mid, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The values keep their order in memory; only the shape is turned around. ggml lists the
    // fastest dimension first, so 3, 2, 1, 1 becomes [2, 3] in row-major terms, with the unused
    // outer dimensions dropped.
    EXPECT_EQ(floats(dir_ / "m32.f32"), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    const std::string json = slurp(dir_ / "m32.json");
    EXPECT_NE(json.find("  \"name\": \"m32\",\n  \"stage\": \"decoder\",\n  \"shape\": [2, 3],\n"),
              std::string::npos) << json;
    EXPECT_NE(json.find("\"mean\": 3.5,"), std::string::npos);
    // At least one dimension is kept, even when all of them are 1.
    EXPECT_NE(slurp(dir_ / "one.json").find("\"shape\": [1],"), std::string::npos);
    // Only outer ones are dropped: 2, 1, 2, 1 reversed is 1, 2, 1, 2, and the 1 in the middle
    // stays.
    EXPECT_NE(slurp(dir_ / "mid.json").find("\"shape\": [2, 1, 2],"), std::string::npos);
}

TEST_F(DumpOn, GraphTensorRefusals) {
    ASSERT_TRUE(dbg::init());
    Tensors t;
    struct Case {
        const char * name;
        const ggml_tensor * tensor;
        std::string warning;
    };
    // A null name with a null tensor is reported as a null tensor, so the tensor is looked at
    // before the name. The f16 tensor does have memory and is refused for its type alone, while
    // the last row has the right type but no data.
    const Case cases[] = {
        {"n", nullptr, "vocrit-debug: dump_tensor(\"n\"): null tensor\n"},
        {nullptr, nullptr, "vocrit-debug: dump_tensor(\"(null)\"): null tensor\n"},
        {"x/y", t.m32, "vocrit-debug: dump_tensor: rejecting unsafe name \"x/y\"\n"},
        {"h16", t.h16, "vocrit-debug: dump_tensor(\"h16\"): only fp32 supported, got f16\n"},
        {"bare", t.unallocated, "vocrit-debug: dump_tensor(\"bare\"): tensor has no data\n"},
    };
    for (const Case & c : cases) {
        testing::internal::CaptureStderr();
        dbg::dump_tensor(c.name, c.tensor, "s");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    }
    // The names of these two rows are acceptable, so a file could have been created before the
    // refusal; none may be left.
    EXPECT_FALSE(fs::exists(dir_ / "h16.f32"));
    EXPECT_FALSE(fs::exists(dir_ / "bare.f32"));
}

TEST_F(DumpOn, OpenFailureIsAWarningOnly) {
    ASSERT_TRUE(dbg::init());
    fs::create_directories(dir_ / "blocked.f32");  // a folder where the file would go
    const float v[1] = {1};
    const int64_t shape[1] = {1};
    testing::internal::CaptureStderr();
    dbg::dump_host_f32("blocked", v, 1, shape, 1, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vocrit-debug: dump_host_f32(\"blocked\"): cannot open " + (dir_ / "blocked.f32").string() +
                  " for write\n");
    // The sidecar must not be written when the data file could not be, or it would describe data
    // that is not there.
    EXPECT_FALSE(fs::exists(dir_ / "blocked.json"));
}

TEST_F(DumpOn, NamePrefixes) {
    ASSERT_TRUE(dbg::init());
    Tensors t;
    const float v[2] = {1, 2};
    const int64_t shape[1] = {2};
    // Stays on the stack under the next prefix without showing in any file name; the check on the
    // "outer." path below proves it.
    dbg::push_name_prefix("outer.");
    dbg::push_name_prefix("stream.chunk.0.");  // prefixes do not nest: the top one alone counts
    dbg::dump_tensor("enc.out", t.m32, "encoder");
    dbg::dump_host_f32("host", v, 2, shape, 1, nullptr);
    // Another thread has its own (empty) stack.
    std::thread([&] { dbg::dump_host_f32("other", v, 2, shape, 1, nullptr); }).join();
    dbg::pop_name_prefix();
    dbg::pop_name_prefix();
    // Two prefixes were pushed, so this third pop meets an empty stack. The "plain" dump that
    // follows shows that later names are not disturbed.
    dbg::pop_name_prefix();  // popping an empty stack is harmless
    dbg::dump_host_f32("plain", v, 2, shape, 1, nullptr);

    EXPECT_TRUE(fs::exists(dir_ / "stream.chunk.0.enc.out.f32"));
    // For a graph tensor the prefix goes into the file name only, and the sidecar keeps the bare
    // name.
    EXPECT_NE(slurp(dir_ / "stream.chunk.0.enc.out.json").find("\"name\": \"enc.out\","), std::string::npos);
    // For a host buffer the prefix is part of the name in the sidecar as well, unlike the tensor
    // above.
    EXPECT_NE(slurp(dir_ / "stream.chunk.0.host.json").find("\"name\": \"stream.chunk.0.host\","),
              std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "outer.stream.chunk.0.enc.out.f32"));
    EXPECT_TRUE(fs::exists(dir_ / "other.f32"));
    EXPECT_TRUE(fs::exists(dir_ / "plain.f32"));
    // Nothing is pushed, so no pop has to follow, and the next dump gets its plain name.
    dbg::push_name_prefix(nullptr);  // ignored
    dbg::dump_host_f32("plain2", v, 2, shape, 1, nullptr);
    EXPECT_TRUE(fs::exists(dir_ / "plain2.f32"));
}

}  // namespace
