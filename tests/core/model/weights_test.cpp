// Weight-loading helpers: tensor lookup, streaming tensor data from the file, small F32
// tables, and the F16 -> F32 promotion on the CPU backend.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/backend/backend.h"
#include "core/model/loader.h"
#include "core/model/weights.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "support/log_capture.h"
#include "support/files.h"
#include "support/gguf_fixture.h"

namespace vocrit::testing {
namespace {

using load_common::ConvPwF32Slot;

// Frees the context with its tensor headers. Tensor data allocated on a backend is in a separate
// buffer that has to be freed on its own.
struct CtxFree {
    void operator()(ggml_context * c) const { ggml_free(c); }
};
using Ctx = std::unique_ptr<ggml_context, CtxFree>;

// Room for `n_tensors` headers and one spare. With `no_alloc` the tensors have no data until a
// backend buffer is allocated for the context.
Ctx new_ctx(size_t n_tensors) {
    ggml_init_params ip{};
    ip.mem_size = (n_tensors + 1) * ggml_tensor_overhead();
    ip.no_alloc = true;
    return Ctx(ggml_init(ip));
}

// The rank comes from the length of `ne`, and ggml sets the remaining extents to 1. The tensor
// belongs to the context, so the caller must not free it.
ggml_tensor * add(ggml_context * ctx, const char * name, ggml_type type, std::vector<int64_t> ne) {
    ggml_tensor * t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.data());
    ggml_set_name(t, name);
    return t;
}

TEST(FindTensor, TypeAndShapeChecks) {
    Ctx ctx = new_ctx(3);
    add(ctx.get(), "w", GGML_TYPE_F32, {4, 3});
    add(ctx.get(), "w3", GGML_TYPE_F32, {4, 3, 2});
    add(ctx.get(), "h", GGML_TYPE_F16, {8});
    LogCapture log;

    struct Case {
        const char * name;
        std::vector<ggml_type> allowed;
        std::vector<int64_t> ne;
        const char * error;  // null: found
    };
    // `ne` may list one to four extents, and trailing ones make no difference: {4, 3} and {4, 3,
    // 1, 1} both match "w". Extents are compared from the first and one mismatch is reported, so
    // {3, 4} names ne[0] although ne[1] is wrong too. An extent beyond the list must be 1, which
    // is why {4} fails on ne[1]=3.
    const Case cases[] = {
        {"w", {GGML_TYPE_F32}, {4, 3}, nullptr},
        {"w", {GGML_TYPE_F16, GGML_TYPE_F32}, {4, 3, 1, 1}, nullptr},
        {"h", {GGML_TYPE_F16}, {8}, nullptr},
        {"nope", {GGML_TYPE_F32}, {1}, "t: missing tensor \"nope\""},
        {"w", {GGML_TYPE_F16, GGML_TYPE_Q8_0}, {4, 3},
         "t: tensor \"w\" type mismatch: expected one of {f16,q8_0}, got f32"},
        {"w", {}, {4, 3}, "t: tensor \"w\" type mismatch: expected one of {}, got f32"},
        {"w", {GGML_TYPE_F32}, {4, 3, 1, 1, 1}, "t: bad expected_ne size 5 for \"w\""},
        {"w", {GGML_TYPE_F32}, {}, "t: bad expected_ne size 0 for \"w\""},
        {"w", {GGML_TYPE_F32}, {4, 4}, "t: tensor \"w\" shape mismatch: expected ne[1]=4, got 3"},
        {"w", {GGML_TYPE_F32}, {3, 4}, "t: tensor \"w\" shape mismatch: expected ne[0]=3, got 4"},
        {"w", {GGML_TYPE_F32}, {4}, "t: tensor \"w\" has unexpected non-1 ne[1]=3 (rank too high)"},
        {"w3", {GGML_TYPE_F32}, {4, 3}, "t: tensor \"w3\" has unexpected non-1 ne[2]=2 (rank too high)"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.error != nullptr ? c.error : c.name);
        log.clear();
        ggml_tensor * t = weights::find_tensor(ctx.get(), c.name, c.allowed, c.ne, "t");
        if (c.error == nullptr) {
            ASSERT_NE(t, nullptr);
            EXPECT_STREQ(ggml_get_name(t), c.name);
            EXPECT_TRUE(log.lines.empty());
        } else {
            EXPECT_EQ(t, nullptr);
            // One failure gives one line, compared in full, so a change to the wording of a
            // message has to be made here as well.
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_EQ(log.lines[0].first, VOCRIT_LOG_ERROR);
            EXPECT_EQ(log.lines[0].second, c.error);
        }
    }

    // A long list of allowed types is cut to fit its 192-byte buffer.
    std::vector<ggml_type> many;
    // Forty names of 4 characters with 39 commas need 199 characters, more than the buffer can
    // hold.
    for (int i = 0; i < 40; ++i) {
        many.push_back(GGML_TYPE_Q8_0);
    }
    log.clear();
    EXPECT_EQ(weights::find_tensor(ctx.get(), "w", many, {4, 3}, "t"), nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    const std::string & line = log.lines[0].second;
    const size_t open = line.find('{'), close = line.find('}');
    ASSERT_NE(close, std::string::npos);
    // The list is what lies between the braces; with its terminator it must fit 192 bytes, so 191
    // characters is the most. The check that follows shows that the rest of the message survives
    // the cut.
    EXPECT_LT(close - open - 1, 192u);
    EXPECT_EQ(line.substr(close), "}, got f32");

    // A null context or name gives a null result like any failed lookup and must not crash.
    EXPECT_EQ(weights::find_tensor(nullptr, "w", {GGML_TYPE_F32}, {4, 3}, "t"), nullptr);
    EXPECT_EQ(weights::find_tensor(ctx.get(), nullptr, {GGML_TYPE_F32}, {4, 3}, "t"), nullptr);
}

// A model file, opened like a load hook opens it, with its tensors allocated on a CPU backend.
class TensorData : public ::testing::Test {
protected:
    void SetUp() override {
        cpu = ggml_backend_cpu_init();
        ASSERT_NE(cpu, nullptr);
        // The tensors cover several types and sizes, including one with no elements. Their order
        // matters to the tests that cut the file short: "large" must come before "table", and only
        // the zero-byte "empty" follows that.
        fixture.tensor("small", GGML_TYPE_F32, {5, 3}, 1)
            .tensor("half", GGML_TYPE_F16, {8, 2}, 2)
            .tensor("quant", GGML_TYPE_Q8_0, {64, 2}, 3)
            .tensor("ids", GGML_TYPE_I32, {4}, {1, -2, 3, 40000})
            .tensor("large", GGML_TYPE_F32, {300, 7}, 4)
            .tensor("table", GGML_TYPE_F32, {6}, {0.5f, 1, 2, 3, 4, 5})
            .tensor("empty", GGML_TYPE_F32, {0})
            .str("general.architecture", "x");
        path = fixture.write(dir.file("w.gguf"));
        // The loader keeps the parsed header in memory, so later tests can shorten or rename the
        // file and still have its tensor list.
        ASSERT_EQ(loader.open(path.c_str()), VOCRIT_OK);
    }
    // The buffer is freed before the backend that made it. It is null if a test did not allocate
    // one or has released it already.
    void TearDown() override {
        if (buf != nullptr) {
            ggml_backend_buffer_free(buf);
        }
        ggml_backend_free(cpu);
    }

    // A weight context holding the file's tensors as the file declares them, except where
    // `change` says otherwise, allocated on the CPU.
    Ctx weights(const std::function<void(ggml_context *, int64_t id)> & change = nullptr) {
        const int64_t n = gguf_get_n_tensors(loader.gguf);
        // With the spare slot of `new_ctx` this leaves two places beyond the file's tensors,
        // enough for a case that adds one of its own.
        Ctx ctx = new_ctx(static_cast<size_t>(n) + 1);
        for (int64_t i = 0; i < n; ++i) {
            if (change) {
                // The callback replaces the default step completely, so it has to add tensor `i`
                // itself or the context will lack it.
                change(ctx.get(), i);
            } else {
                add_as_file(ctx.get(), i);
            }
        }
        // The buffer is kept in the fixture, not in the returned context. A second call in one
        // test would overwrite the handle, so release `buf` first.
        buf = ggml_backend_alloc_ctx_tensors(ctx.get(), cpu);
        return ctx;
    }
    ggml_tensor * add_as_file(ggml_context * ctx, int64_t i) {
        ggml_tensor * t = ggml_new_tensor(ctx, gguf_get_tensor_type(loader.gguf, i), 4, gguf_get_tensor_ne(loader.gguf, i));
        ggml_set_name(t, gguf_get_tensor_name(loader.gguf, i));
        return t;
    }

    TempDir dir;
    GgufFixture fixture;
    std::string path;
    Loader loader;
    ggml_backend_t cpu = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    LogCapture log;
};

TEST_F(TensorData, StreamedDataEqualsTheFilesBytes) {
    Ctx ctx = weights();
    ASSERT_EQ(load_common::stream_tensor_data(path, loader.gguf, ctx.get(), "t"), VOCRIT_OK);
    EXPECT_TRUE(log.lines.empty());

    // The expected bytes come from a plain read of the file and do not pass through the code under
    // test.
    const std::vector<unsigned char> file = read_bytes(path);
    const size_t data = gguf_get_data_offset(loader.gguf);
    for (ggml_tensor * t = ggml_get_first_tensor(ctx.get()); t != nullptr; t = ggml_get_next_tensor(ctx.get(), t)) {
        SCOPED_TRACE(ggml_get_name(t));
        const int64_t id = gguf_find_tensor(loader.gguf, ggml_get_name(t));
        // Tensor offsets in GGUF count from the start of the data section, so its offset has to be
        // added to get a file position.
        const size_t off = data + gguf_get_tensor_offset(loader.gguf, id);
        const size_t n = ggml_nbytes(t);
        ASSERT_LE(off + n, file.size());
        std::vector<unsigned char> got(n);
        ggml_backend_tensor_get(t, got.data(), 0, n);
        // For "empty" the vector has no elements and its pointer may be null, which memcmp does
        // not allow even for a length of zero.
        EXPECT_EQ(0, n == 0 ? 0 : std::memcmp(got.data(), file.data() + off, n));
    }
    // And the bytes are the fixture's values.
    std::vector<float> small(15);
    // Compares against the fixture's own numbers: 5 * 3 = 15 floats, or 60 bytes. If the offsets
    // above were wrong in the same way on both sides, this would still notice.
    ggml_backend_tensor_get(ggml_get_tensor(ctx.get(), "small"), small.data(), 0, small.size() * 4);
    EXPECT_EQ(small, fixture.values("small"));
    std::vector<int32_t> ids(4);
    ggml_backend_tensor_get(ggml_get_tensor(ctx.get(), "ids"), ids.data(), 0, 16);
    EXPECT_EQ(ids, (std::vector<int32_t>{1, -2, 3, 40000}));
}

TEST_F(TensorData, StreamingRefusesTensorsThatDoNotMatchTheFile) {
    struct Case {
        const char * what;
        std::function<void(ggml_context *, int64_t)> change;
        const char * error;
    };
    // Makes a callback that swaps one named tensor and keeps the others as the file has them. The
    // name, type and extents are captured by value because the callback outlives this call.
    auto replace = [this](const char * name, ggml_type type, std::vector<int64_t> ne) {
        return [this, name, type, ne](ggml_context * ctx, int64_t i) {
            if (std::strcmp(gguf_get_tensor_name(loader.gguf, i), name) == 0) {
                add(ctx, name, type, ne);
            } else {
                add_as_file(ctx, i);
            }
        };
    };
    // Type and size are both checked. "half" has 16 elements, 32 bytes as F16 and 64 as F32; "ids"
    // is 16 bytes under either type, so a size check alone would let it pass.
    const Case cases[] = {
        {"another type", replace("half", GGML_TYPE_F32, {8, 2}),
         "t: tensor \"half\" in the file is f16 with 32 bytes, but f32 with 64 bytes is expected"},
        {"another type of the same size", replace("ids", GGML_TYPE_F32, {4}),
         "t: tensor \"ids\" in the file is i32 with 16 bytes, but f32 with 16 bytes is expected"},
        {"another size", replace("small", GGML_TYPE_F32, {5, 4}),
         "t: tensor \"small\" in the file is f32 with 60 bytes, but f32 with 80 bytes is expected"},
        {"not in the file",
         [this](ggml_context * ctx, int64_t i) {
             add_as_file(ctx, i);
             // The callback runs once per file tensor; the condition adds the extra tensor a
             // single time.
             if (i == 0) {
                 add(ctx, "extra", GGML_TYPE_F32, {2});
             }
         },
         "t: tensor \"extra\" not in gguf data"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        Ctx ctx = weights(c.change);
        EXPECT_EQ(load_common::stream_tensor_data(path, loader.gguf, ctx.get(), "t"), VOCRIT_ERR_GGUF_LOAD);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].second, c.error);
        // The next row allocates into the same member, so the buffer is released here. Setting it
        // to null keeps `TearDown` from freeing the last one twice.
        ggml_backend_buffer_free(buf);
        buf = nullptr;
    }
}

TEST_F(TensorData, StreamingAFileCutShortOrGone) {
    Ctx ctx = weights();
    // "large" holds 300 * 7 * 4 = 8400 bytes. With 32-byte alignment it is followed by 16 bytes of
    // padding and at most 32 for "table", so at least 52 of the 100 bytes removed belong to
    // "large". The tensors before it are still complete, and it is the first to fail.
    resize_file(path, file_size(path) - 100);  // inside "large"'s data
    EXPECT_EQ(load_common::stream_tensor_data(path, loader.gguf, ctx.get(), "t"), VOCRIT_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("t: short read for tensor \"large\" (8400 bytes)", VOCRIT_LOG_ERROR));

    log.clear();
    // The header in memory is intact, but the data is read by opening the path again, so a missing
    // file shows up at this point.
    EXPECT_EQ(load_common::stream_tensor_data(dir.file("gone.gguf"), loader.gguf, ctx.get(), "t"),
              VOCRIT_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("t: failed to reopen " + dir.file("gone.gguf") + " for tensor data", VOCRIT_LOG_ERROR));
}

TEST_F(TensorData, SmallF32Tables) {
    std::vector<float> out = {9};
    // An expected count of 0 means that any size is accepted. The old content of `out` must be
    // replaced, not added to.
    EXPECT_EQ(load_common::read_f32_tensor_checked(loader.gguf, path, "table", 0, "t", out), load_common::F32_TENSOR_READ);
    EXPECT_EQ(out, fixture.values("table"));
    EXPECT_EQ(load_common::read_f32_tensor_checked(loader.gguf, path, "table", 6, "t", out), load_common::F32_TENSOR_READ);
    // Absence has its own result, so a caller can treat the table as optional; `out` is emptied so
    // that values from an earlier read cannot be mistaken for it.
    EXPECT_EQ(load_common::read_f32_tensor_checked(loader.gguf, path, "absent", 0, "t", out),
              load_common::F32_TENSOR_ABSENT);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.lines.empty());  // an absent table is not an error

    struct Case {
        const char * name;
        size_t expected;
        std::string file;
        int want;
        std::string error;
    };
    // `expected` counts elements, not bytes. "empty" is refused even with no expected count: its
    // zero bytes do divide by 4, but a table without values is not accepted.
    const Case cases[] = {
        {"half", 0, path, load_common::F32_TENSOR_WRONG_TYPE, "t: tensor \"half\" has type 1, expected F32 (0)"},
        {"table", 5, path, load_common::F32_TENSOR_WRONG_SIZE, "t: tensor \"table\" has 6 elements, expected 5"},
        {"empty", 0, path, load_common::F32_TENSOR_WRONG_SIZE, "t: tensor \"empty\" has 0 bytes (not a multiple of 4)"},
        {"table", 0, dir.file("gone.gguf"), load_common::F32_TENSOR_IO_ERROR,
         "t: failed to open " + dir.file("gone.gguf") + " for tensor \"table\""},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.error);
        log.clear();
        // Filled again for each row, so the emptiness check shows that this particular failure
        // cleared it.
        out = {9};
        EXPECT_EQ(load_common::read_f32_tensor_checked(loader.gguf, c.file, c.name, c.expected, "t", out), c.want);
        EXPECT_TRUE(out.empty());
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].second, c.error);
    }

    // The table's bytes run past the end of a file cut short.
    const size_t end = gguf_get_data_offset(loader.gguf) +
                       gguf_get_tensor_offset(loader.gguf, gguf_find_tensor(loader.gguf, "table")) + 10;
    // The new end lies 10 bytes into the table, which needs 6 * 4 = 24. Two floats could still be
    // read whole, but a partial table must not be returned.
    resize_file(path, end);
    log.clear();
    out = {9};
    EXPECT_EQ(load_common::read_f32_tensor_checked(loader.gguf, path, "table", 0, "t", out),
              load_common::F32_TENSOR_IO_ERROR);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.contains("t: short read for tensor \"table\" (got 10 of 24 bytes)", VOCRIT_LOG_ERROR));
}

TEST_F(TensorData, F16PointwiseWeightsPromotedOnTheCpu) {
    Ctx ctx = weights();
    ASSERT_EQ(load_common::stream_tensor_data(path, loader.gguf, ctx.get(), "t"), VOCRIT_OK);
    ggml_tensor * const half = ggml_get_tensor(ctx.get(), "half");
    // `conv` plays the part of a model's weight pointer, which the promotion redirects; `half`
    // keeps the original for comparison.
    ggml_tensor * conv = half;

    // The promotion acts on the plan's primary backend, so the plan gets a CPU backend separate
    // from the fixture's.
    BackendPlan plan;
    plan.primary = ggml_backend_cpu_init();
    plan.primary_kind = BackendKind::cpu;
    plan.backends.push_back(plan.primary);

    ggml_context * pctx = nullptr;
    ggml_backend_buffer_t pbuf = nullptr;
    // The slot pairs the address of the pointer to change with its source tensor. The new context
    // and buffer come back through the last two arguments.
    ASSERT_EQ(load_common::promote_conv_pw_f16_to_f32_on_cpu(plan, {ConvPwF32Slot{&conv, half}}, "t", &pctx, &pbuf),
              VOCRIT_OK);
    ASSERT_NE(pctx, nullptr);
    ASSERT_NE(pbuf, nullptr);
    // The pointer must now lead to a new tensor with the same name and extents but of type F32;
    // the source is not converted in place.
    ASSERT_NE(conv, half);
    EXPECT_EQ(conv->type, GGML_TYPE_F32);
    EXPECT_STREQ(ggml_get_name(conv), "half");
    EXPECT_EQ(conv->ne[0], 8);
    EXPECT_EQ(conv->ne[1], 2);
    EXPECT_EQ(ggml_backend_buffer_get_usage(pbuf), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    EXPECT_TRUE(log.contains("t: promoted 1 conv pointwise weights from F16 → F32 for CPU backend", VOCRIT_LOG_INFO));

    std::vector<float> got(16);
    ggml_backend_tensor_get(conv, got.data(), 0, got.size() * sizeof(float));
    const std::vector<float> & src = fixture.values("half");
    for (size_t i = 0; i < got.size(); ++i) {
        // The file stored these values as F16, so the expected value makes the same round trip and
        // loses the same precision. Exact comparison is right because every F16 number has an
        // exact F32 form.
        EXPECT_EQ(got[i], ggml_fp16_to_fp32(ggml_fp32_to_fp16(src[i]))) << i;
    }
    // The caller owns both results. `conv` points into them, so it is set back to `half` before it
    // is used again.
    ggml_backend_buffer_free(pbuf);
    ggml_free(pctx);

    // Nothing to do: an empty list, or a primary backend that is not the CPU.
    pctx = nullptr;
    pbuf = nullptr;
    conv = half;
    EXPECT_EQ(load_common::promote_conv_pw_f16_to_f32_on_cpu(plan, {}, "t", &pctx, &pbuf), VOCRIT_OK);
    BackendPlan metal;
    metal.primary = plan.primary;  // stands in for a GPU backend; never used
    metal.primary_kind = BackendKind::metal;
    EXPECT_EQ(load_common::promote_conv_pw_f16_to_f32_on_cpu(metal, {ConvPwF32Slot{&conv, half}}, "t", &pctx, &pbuf),
              VOCRIT_OK);
    // Drops the borrowed handle, so that `plan` alone refers to the backend when the plans go out
    // of scope.
    metal.primary = nullptr;
    BackendPlan none;
    // The kind says CPU but there is no primary backend, which must also count as nothing to do
    // and not be dereferenced.
    none.primary_kind = BackendKind::cpu;
    EXPECT_EQ(load_common::promote_conv_pw_f16_to_f32_on_cpu(none, {ConvPwF32Slot{&conv, half}}, "t", &pctx, &pbuf),
              VOCRIT_OK);
    // Checked once for all three calls: a skipped promotion reports success and leaves the weight
    // pointer and both outputs as they were.
    EXPECT_EQ(conv, half);
    EXPECT_EQ(pctx, nullptr);
    EXPECT_EQ(pbuf, nullptr);
}

}  // namespace
}  // namespace vocrit::testing
