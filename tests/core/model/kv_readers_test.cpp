// The typed GGUF key readers and the loader that opens a model file's metadata.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/model/loader.h"
#include "core/model/loader_kv.h"
#include "core/model/loader_kv_list.h"
#include "core/model/model.h"
#include "core/model/keys.h"
#include "support/log_capture.h"
#include "support/files.h"
#include "support/gguf_fixture.h"

namespace vocrit::testing {
namespace {

// Checks how GGUF metadata is read: the typed readers, the required and optional wrappers over
// them, the loader that opens the file, and the readers of capability and language keys. The
// fixture writes a small file holding keys of many types, opens it and hands the raw context to
// the tests. A recurring pattern is to give an output a known value, call a reader, then compare
// status, output and captured log lines. That shows both what a reader accepts and what it leaves
// alone when it refuses.
class KvReaders : public ::testing::Test {
protected:
    void SetUp() override {
        GgufFixture()
            .str("general.architecture", "test_asr")
            .str("stt.variant", "v1")
            .u32("k.u32", 7)
            .i32("k.i32", -5)
            .f32("k.f32", 1.5f)
            .boolean("k.bool", true)
            .str("k.str", "hi")
            .strs("k.strs", {"a", "b"})
            .i32s("k.i32s", {1, 2, 3})
            .u32s("k.u32s", {4})
            .i32s("k.empty_i32s", {})
            .u64("k.u64", 9)
            .write(dir.file("m.gguf"));
        // ASSERT rather than EXPECT: a fatal failure in SetUp keeps the test body from running on
        // a null context.
        ASSERT_EQ(loader.open(dir.file("m.gguf").c_str()), VOCRIT_OK);
        // A borrowed pointer: the context stays with the loader, so it is valid only until the
        // loader gives it up or is destroyed.
        g = loader.gguf;
    }
    TempDir dir;
    Loader loader;
    const gguf_context * g = nullptr;
    // Members are built before SetUp runs, so lines logged while opening the file are captured
    // too. A test that expects an empty log without clearing it first also requires that open to
    // have been silent.
    LogCapture log;
};

// Turns a value into text so that one table can hold expectations for readers of different types.
// Default stream formatting applies: true shows as "1", 1.5f as "1.5" and 99.0f as "99".
template <class T>
std::string show(const T & v) {
    std::ostringstream o;
    o << v;
    return o.str();
}
// The more specialised overload, chosen for vectors. Elements are joined by commas, so {1, 2, 3}
// shows as "1,2,3" and an empty vector as "".
template <class T>
std::string show(const std::vector<T> & v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) {
        s += (i > 0 ? "," : "") + show(v[i]);
    }
    return s;
}

// Runs a reader on a sentinel-initialised value and reports the result with the value after.
template <class T, class F>
std::function<std::pair<KvResult, std::string>(const gguf_context *, const char *)> reader(F f, T sentinel) {
    // Both captures are copies, since the closure is stored in the table and outlives this call.
    // Each call starts from a fresh copy of the sentinel, so one key's result cannot leak into the
    // next.
    return [f, sentinel](const gguf_context * ctx, const char * key) {
        T v = sentinel;
        const KvResult r = f(ctx, key, v);
        return std::make_pair(r, show(v));
    };
}

// Tries 8 readers on 12 keys, 96 pairs in all. A pair listed in the row's map must read the value
// given there; an unlisted pair must be refused with the output unchanged.
TEST_F(KvReaders, EveryReaderOnEveryKeyType) {
    struct Row {
        const char * reader;
        std::function<std::pair<KvResult, std::string>(const gguf_context *, const char *)> read;
        // The sentinel has to differ from what the row can read, or a refused read would look like
        // a good one: 99 against 7, false against true.
        std::string untouched;                    // the sentinel as shown
        std::map<std::string, std::string> reads;  // keys it reads, with the value read
    };
    // Matching is by exact type, with no widening: the int32 reader refuses k.u32 and the int32
    // array reader refuses k.u32s. The token id reader is the exception and takes both u32 and
    // i32.
    const std::vector<Row> rows = {
        {"string", reader<std::string>(read_string_kv, "s"), "s", {{"k.str", "hi"}, {"general.architecture", "test_asr"}}},
        {"bool", reader<bool>(read_bool_kv, false), "0", {{"k.bool", "1"}}},
        {"uint32", reader<uint32_t>(read_uint32_kv, 99u), "99", {{"k.u32", "7"}}},
        {"int32", reader<int32_t>(read_int32_kv, 99), "99", {{"k.i32", "-5"}}},
        {"float32", reader<float>(read_float32_kv, 99.0f), "99", {{"k.f32", "1.5"}}},
        {"token_id", reader<int>(read_token_id_kv, 99), "99", {{"k.u32", "7"}, {"k.i32", "-5"}}},
        {"string_array", reader<std::vector<std::string>>(read_string_array_kv, {"x"}), "x", {{"k.strs", "a,b"}}},
        {"int32_array", reader<std::vector<int32_t>>(read_int32_array_kv, {99}), "99",
         {{"k.i32s", "1,2,3"}, {"k.empty_i32s", ""}}},
    };
    // No row lists k.u64 or k.u32s, so they must come back as wrong_type from every reader here.
    const char * keys[] = {"k.u32", "k.i32",  "k.f32",        "k.bool", "k.str",   "k.strs",
                           "k.i32s", "k.u32s", "k.empty_i32s", "k.u64",  "k.absent", "general.architecture"};
    for (const Row & row : rows) {
        for (const char * key : keys) {
            SCOPED_TRACE(std::string(row.reader) + " on " + key);
            const auto [r, value] = row.read(g, key);
            const auto hit = row.reads.find(key);
            if (hit != row.reads.end()) {
                EXPECT_EQ(r, KvResult::read);
                EXPECT_EQ(value, hit->second);
            } else {
                // Absent and wrong_type are kept apart so that a caller can apply a default to a
                // missing key and still refuse a mistyped one.
                EXPECT_EQ(r, std::string(key) == "k.absent" ? KvResult::absent : KvResult::wrong_type);
                EXPECT_EQ(value, row.untouched);
            }
        }
        // A missing context or key reads as absent rather than reaching ggml.
        EXPECT_EQ(row.read(nullptr, "k.u32").first, KvResult::absent);
        EXPECT_EQ(row.read(g, nullptr).first, KvResult::absent);
    }
    EXPECT_TRUE(log.lines.empty());  // the typed readers never log
}

// Successful reads come first and leave 7, 1.5 and "hi" in the outputs. The failing cases then
// reuse those variables, so the checks at the end can tell whether a failure wrote to them.
TEST_F(KvReaders, RequiredReadersLogAndFail) {
    int u = -1;
    EXPECT_EQ(read_required_u32_kv(g, "k.u32", "arch", u), VOCRIT_OK);
    EXPECT_EQ(u, 7);
    float f = -1;
    EXPECT_EQ(read_required_f32_kv(g, "k.f32", "arch", f), VOCRIT_OK);
    EXPECT_EQ(f, 1.5f);
    std::string s = "-";
    EXPECT_EQ(read_required_string_kv(g, "k.str", "arch", s), VOCRIT_OK);
    EXPECT_EQ(s, "hi");
    EXPECT_TRUE(log.lines.empty());

    struct Case {
        const char * key;
        std::function<vocrit_status(const char *)> read;
    };
    // Wrong type and absence are both covered, since a required key fails the same way for either.
    // k.i32 is refused by the u32 reader for its type, before its value of -5 could matter.
    const Case cases[] = {
        {"k.i32", [&](const char * k) { return read_required_u32_kv(g, k, "arch", u); }},
        {"k.absent", [&](const char * k) { return read_required_u32_kv(g, k, "arch", u); }},
        {"k.u32", [&](const char * k) { return read_required_f32_kv(g, k, "arch", f); }},
        {"k.strs", [&](const char * k) { return read_required_string_kv(g, k, "arch", s); }},
        {"k.absent", [&](const char * k) { return read_required_string_kv(g, k, "arch", s); }},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.key);
        // Drops the previous case's line so that the count below belongs to this case alone.
        log.clear();
        EXPECT_EQ(c.read(c.key), VOCRIT_ERR_GGUF_LOAD);
        // Fatal on a mismatch, because the next checks index the first line.
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].first, VOCRIT_LOG_ERROR);
        EXPECT_EQ(log.lines[0].second, std::string("arch: required KV \"") + c.key + "\" missing or wrong type");
    }
    EXPECT_EQ(u, 7);  // untouched by the failures
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(s, "hi");
}

// A u32 read into an int stops at 2^24, so that sums and small multiples of it cannot wrap;
// above the signed range it reads as the negative int of its bits, as the positivity checks
// expect. The same bound in the required, count and optional readers.
TEST(KvReaderBound, U32ValuesAboveTheBoundAreRefusedByName) {
    // The accepted values form two ranges, 0 to 2^24 and 2^31 upwards, with a refused gap between
    // them. The rows sit on the edges: 16777216 reads, 16777217 and 2^31-1 are refused, 2^31 reads
    // as INT32_MIN and 2^32-1 as -1.
    const struct {
        uint32_t value;
        bool read;
        int32_t as;
    } rows[] = {{0u, true, 0},
                {k_max_u32_kv, true, 16777216},
                {k_max_u32_kv + 1, false, 0},
                {0x7FFFFFFFu, false, 0},
                {0x80000000u, true, INT32_MIN},
                {0xFFFFFFFFu, true, -1}};
    for (const auto & row : rows) {
        SCOPED_TRACE(row.value);
        TempDir dir;
        GgufFixture().str("general.architecture", "test_asr").u32("k.size", row.value).write(dir.file("m.gguf"));
        Loader loader;
        ASSERT_EQ(loader.open(dir.file("m.gguf").c_str()), VOCRIT_OK);
        const std::string refusal =
            "arch: k.size = " + std::to_string(row.value) + " is out of range (at most 16777216)";
        // Pass 0 uses the required reader and pass 1 the optional one. Their key and prefix
        // arguments come in opposite orders.
        for (int reader = 0; reader < 2; ++reader) {
            LogCapture log;
            // An arbitrary start value that no row expects, so a refusal that still wrote
            // something would show.
            int32_t v = 12345;
            const vocrit_status st = reader == 0 ? read_required_u32_kv(loader.gguf, "k.size", "arch", v)
                                                 : read_optional_u32(loader.gguf, "arch", "k.size", v);
            if (row.read) {
                EXPECT_EQ(st, VOCRIT_OK);
                EXPECT_EQ(v, row.as);
                EXPECT_TRUE(log.lines.empty());
            } else {
                EXPECT_EQ(st, VOCRIT_ERR_GGUF_LOAD);
                EXPECT_EQ(v, 12345);
                ASSERT_EQ(log.lines.size(), 1u);
                EXPECT_EQ(log.lines[0].second, refusal);
            }
        }
        // A count refuses the negative reading as well.
        LogCapture log;
        int32_t n = 0;
        // Of the six rows only 0 and 16777216 may succeed here. The rows for 2^31 and 2^32-1 pass
        // the readers above but must fail as counts, their int values being negative.
        EXPECT_EQ(read_required_count(loader.gguf, "arch", "k.size", n) == VOCRIT_OK, row.read && row.as >= 0);
    }
}

// Each present key is read with a default that differs from the stored value, so the result shows
// that the file wins. The absent keys show the default being stored.
TEST_F(KvReaders, OptionalReadersTakeDefaultsAndRefuseWrongTypes) {
    bool b = false;
    int32_t i = 0;
    std::string s;
    EXPECT_EQ(read_optional_bool_kv(g, "k.absent", "arch", true, b), VOCRIT_OK);
    EXPECT_TRUE(b);
    EXPECT_EQ(read_optional_bool_kv(g, "k.bool", "arch", false, b), VOCRIT_OK);
    EXPECT_TRUE(b);
    EXPECT_EQ(read_optional_int32_kv(g, "k.absent", "arch", 42, i), VOCRIT_OK);
    EXPECT_EQ(i, 42);
    EXPECT_EQ(read_optional_int32_kv(g, "k.i32", "arch", 42, i), VOCRIT_OK);
    EXPECT_EQ(i, -5);
    EXPECT_EQ(read_optional_string_kv(g, "k.absent", "arch", "dflt", s), VOCRIT_OK);
    EXPECT_EQ(s, "dflt");
    // A null default stands for the empty string. The output still holds "dflt" from the call
    // before, so this also shows that it is overwritten.
    EXPECT_EQ(read_optional_string_kv(g, "k.absent", "arch", nullptr, s), VOCRIT_OK);
    EXPECT_EQ(s, "");
    EXPECT_EQ(read_optional_string_kv(g, "k.str", "arch", "dflt", s), VOCRIT_OK);
    EXPECT_EQ(s, "hi");
    EXPECT_TRUE(log.lines.empty());

    struct Case {
        const char * key;
        std::function<vocrit_status(const char *)> read;
    };
    const Case cases[] = {
        {"k.u32", [&](const char * k) { return read_optional_int32_kv(g, k, "arch", 1, i); }},  // u32 is not i32
        {"k.i32", [&](const char * k) { return read_optional_bool_kv(g, k, "arch", false, b); }},
        {"k.strs", [&](const char * k) { return read_optional_string_kv(g, k, "arch", "x", s); }},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.key);
        log.clear();
        EXPECT_EQ(c.read(c.key), VOCRIT_ERR_GGUF_LOAD);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].first, VOCRIT_LOG_ERROR);
        EXPECT_EQ(log.lines[0].second, std::string("arch: optional KV \"") + c.key + "\" has wrong type");
    }
    // A wrong type neither stores the default nor clears the output: i stays -5 rather than 1, b
    // stays true rather than false, and s stays "hi" rather than "x".
    EXPECT_EQ(i, -5);
    EXPECT_TRUE(b);
    EXPECT_EQ(s, "hi");
}

TEST_F(KvReaders, LoaderKeepsTheFilesStringKeys) {
    EXPECT_EQ(loader.path, dir.file("m.gguf"));
    EXPECT_EQ(loader.arch, "test_asr");
    EXPECT_EQ(loader.variant, "v1");
    // Only scalar string keys are collected; the string array k.strs is left out.
    const std::map<std::string, std::string> want = {
        {"general.architecture", "test_asr"}, {"stt.variant", "v1"}, {"k.str", "hi"}};
    EXPECT_EQ(loader.strings, want);

    // Release hands ownership to the caller, who must free the context, and leaves the loader's
    // own pointer null. The fixture's g still holds the old address, so it must not be used after
    // the free.
    gguf_context * owned = loader.release_gguf();
    ASSERT_NE(owned, nullptr);
    EXPECT_EQ(loader.gguf, nullptr);
    gguf_free(owned);

    // One loader goes through two failed opens and then a good one, so a failure must leave it
    // usable.
    Loader other;
    EXPECT_EQ(other.open(nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(other.open(dir.file("absent").c_str()), VOCRIT_ERR_FILE_NOT_FOUND);
    const std::string no_variant = GgufFixture().str("general.architecture", "x").write(dir.file("n.gguf"));
    ASSERT_EQ(other.open(no_variant.c_str()), VOCRIT_OK);
    // A missing variant is no error and reads as empty.
    EXPECT_EQ(other.variant, "");
}

// Null contexts are an invalid argument here, whereas the typed readers report them as absent.
TEST_F(KvReaders, CapabilityAndLanguageKeys) {
    vocrit_capabilities caps{};
    EXPECT_EQ(read_capability_kv(nullptr, caps), VOCRIT_ERR_INVALID_ARG);
    vocrit_model model;
    EXPECT_EQ(read_languages_kv(nullptr, model), VOCRIT_ERR_INVALID_ARG);

    // Absent keys leave the caller's flags and lists.
    caps.streaming = true;
    EXPECT_EQ(read_capability_kv(g, caps), VOCRIT_OK);
    EXPECT_TRUE(caps.streaming);
    EXPECT_FALSE(caps.translate);
    // A preset list makes the difference visible between leaving the languages alone and replacing
    // them with an empty list.
    model.set_languages({"xx"});
    EXPECT_EQ(read_languages_kv(g, model), VOCRIT_OK);
    EXPECT_EQ(model.languages, std::vector<std::string>{"xx"});

    // A mistyped key fails at once: the keys after it are not applied.
    const std::string p = GgufFixture()
                              .str("general.architecture", "x")
                              .boolean("stt.capability.translate", true)
                              .u32("stt.capability.lang_detect", 1)
                              .boolean("stt.capability.streaming", true)
                              .strs("general.languages", {"en", "de"})
                              .i32s("stt.translation.target_languages", {1})
                              .strs("stt.translation.pairs", {"en>de"})
                              .write(dir.file("c.gguf"));
    Loader l;
    ASSERT_EQ(l.open(p.c_str()), VOCRIT_OK);
    vocrit_capabilities c2{};
    // Translate is applied, then lang_detect stops the read because it is a u32 where a bool is
    // expected. Streaming therefore stays false although the file sets it to true, and the caller
    // is left with partly filled flags.
    EXPECT_EQ(read_capability_kv(l.gguf, c2), VOCRIT_ERR_GGUF_LOAD);
    EXPECT_TRUE(c2.translate);
    EXPECT_FALSE(c2.streaming);
    vocrit_model m2;
    // The same early stop for lists: languages are stored, the target languages fail as an int
    // array, and the well-formed pairs are never reached.
    EXPECT_EQ(read_languages_kv(l.gguf, m2), VOCRIT_ERR_GGUF_LOAD);
    EXPECT_EQ(m2.languages, (std::vector<std::string>{"en", "de"}));
    EXPECT_TRUE(m2.translation_pairs.empty());
    EXPECT_TRUE(log.lines.empty());  // callers word their own messages
}

}  // namespace
}  // namespace vocrit::testing
