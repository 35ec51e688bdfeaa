// vocrit_model_load_file from the outside: argument checks, file recognition and the status
// of every way a model file can fail to load.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <functional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/files.h"
#include "support/gguf_fixture.h"
#include "test_archs.h"
#include "vocrit.h"

namespace vocrit::testing {
namespace {

// Builds the start of a legacy model file: four magic bytes, `len` as a u32, the name without a
// terminator, then 16 zero bytes. `len` is written as given and not taken from `name`, so a case
// can state a length that disagrees with the name that follows.
std::string legacy_header(uint32_t len, const std::string & name) {
    std::string b = "lmgg";  // the u32 0x67676D6C, little-endian
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first, whatever the host's byte order: 1500 is 0x05DC and is stored as DC 05
        // 00 00.
        b.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
    }
    return b + name + std::string(16, '\0');
}

// A written file with the four bytes `skip` bytes after the first occurrence of `after`
// replaced by `code`: the type code of a key or of a tensor record.
std::string with_code(const std::string & path, const std::string & after, size_t skip, uint32_t code) {
    std::vector<unsigned char> b = read_bytes(path);
    // The search runs over a string copy made from iterators, so zero bytes in the file do not end
    // it early.
    const std::string text(b.begin(), b.end());
    const size_t at = text.find(after);
    // The npos test has to come first, since adding to npos would wrap around. The second test
    // keeps the four-byte write inside the buffer; a fixture that lacks the name stops the test
    // here instead of loading an unpatched file.
    if (at == std::string::npos || at + after.size() + skip + 4 > b.size()) throw std::runtime_error("no " + after);
    std::memcpy(b.data() + at + after.size() + skip, &code, 4);
    // The patched bytes replace the file under the same path, and that path is returned so the
    // call can serve directly as a row's `make` result.
    write_bytes(path, b);
    return path;
}

// A file whose key "zz.code" (a u32) or tensor "tensor.code" (F32, two extents) carries `code`
// as its type; ggml's reader must refuse the code before it takes it for a type.
std::string key_type_code(const TempDir & d, uint32_t code) {
    GgufFixture().str("general.architecture", "test_asr").u32("zz.code", 5).write(d.file("m"));
    // In a GGUF key record the value type follows the name directly, so nothing is skipped.
    return with_code(d.file("m"), "zz.code", 0, code);
}
std::string tensor_type_code(const TempDir & d, uint32_t code) {
    GgufFixture()
        .str("general.architecture", "test_asr")
        .boolean("test.weights", true)
        .tensor("tensor.code", GGML_TYPE_F32, {16, 4})
        .write(d.file("m"));
    // The skip is 20 bytes: a u32 dimension count and two 64-bit extents. It is tied to the two
    // extents declared above; a third one would move the type code 8 bytes further.
    return with_code(d.file("m"), "tensor.code", 4 + 2 * 8, code);  // past n_dims and the extents
}

// One row of the status table. The rows share the test's directory and many reuse the name "m", so
// a row can rely on no file except those its own `make` has just written.
struct StatusCase {
    const char * what;
    std::function<std::string(const TempDir &)> make;  // returns the path to load
    vocrit_status want;
    const char * log;  // a line that must appear, or null
};

// The rows run in this order. Where two loaders or two stages give the same status, the `log` text
// is what tells them apart.
const StatusCase k_cases[] = {
    {"missing file", [](const TempDir & d) { return d.file("absent.gguf"); }, VOCRIT_ERR_FILE_NOT_FOUND, nullptr},
    {"path below a regular file",
     [](const TempDir & d) {
         // The parent of the path is a regular file. POSIX systems report this as ENOTDIR, not
         // ENOENT, and it must still count as a file that was not found.
         write_bytes(d.file("plain"), std::string("x"));
         return d.file("plain") + "/model.gguf";
     },
     VOCRIT_ERR_FILE_NOT_FOUND, nullptr},
    {"empty file",
     [](const TempDir & d) {
         // The file exists, so this is a load failure and not a missing file, even though there is
         // nothing to read.
         write_bytes(d.file("m"), std::string());
         return d.file("m");
     },
     VOCRIT_ERR_GGUF_LOAD, nullptr},
    {"three bytes",
     [](const TempDir & d) {
         // One byte less than a four-byte magic, so recognition has to cope with a short first
         // read.
         write_bytes(d.file("m"), std::string("GGU"));
         return d.file("m");
     },
     VOCRIT_ERR_GGUF_LOAD, nullptr},
    {"a directory", [](const TempDir & d) { return d.path(); }, VOCRIT_ERR_GGUF_LOAD, nullptr},
    {"not a model file",
     [](const TempDir & d) {
         // Long enough for a magic, but it begins with neither the GGUF nor the legacy one.
         write_bytes(d.file("m"), std::string("hello, this is plain text and not a model"));
         return d.file("m");
     },
     VOCRIT_ERR_GGUF_LOAD, nullptr},
    {"gguf header cut short",
     [](const TempDir & d) {
         GgufFixture().str("general.architecture", "test_asr").str("stt.variant", "tiny").write(d.file("m"));
         // The fixed GGUF header takes 24 bytes: magic 4, version 4 and two 8-byte counts. Cutting
         // at 30 leaves 6 of the 8 bytes that hold the first key's length, so the file is
         // recognised as GGUF and then fails to parse.
         resize_file(d.file("m"), 30);
         return d.file("m");
     },
     VOCRIT_ERR_GGUF_LOAD, nullptr},
    {"unknown architecture",
     [](const TempDir & d) { return GgufFixture().str("general.architecture", "nonesuch").write(d.file("m")); },
     VOCRIT_ERR_UNSUPPORTED_ARCH, "no architecture named 'nonesuch'"},
    {"architecture names are case-sensitive",
     [](const TempDir & d) { return GgufFixture().str("general.architecture", "TEST_ASR").write(d.file("m")); },
     VOCRIT_ERR_UNSUPPORTED_ARCH, nullptr},
    {"no general.architecture",
     [](const TempDir & d) { return GgufFixture().str("stt.variant", "tiny").write(d.file("m")); },
     VOCRIT_ERR_GGUF_LOAD, nullptr},
    {"general.architecture not a string",
     [](const TempDir & d) { return GgufFixture().u32("general.architecture", 1).write(d.file("m")); },
     VOCRIT_ERR_GGUF_LOAD, nullptr},
    {"stt.variant not a string",
     [](const TempDir & d) {
         // The variant may be absent, as in the "complete model" row, but one that is present with
         // the wrong type is an error.
         return GgufFixture().str("general.architecture", "test_asr").u32("stt.variant", 2).write(d.file("m"));
     },
     VOCRIT_ERR_GGUF_LOAD, nullptr},
    {"record without a load hook",
     [](const TempDir & d) { return GgufFixture().str("general.architecture", "test_noload").write(d.file("m")); },
     VOCRIT_ERR_NOT_IMPLEMENTED, nullptr},
    {"legacy file goes to the whisper loader",
     [](const TempDir & d) {
         // The name is not a silero one, so the whisper loader gets the file. After the magic only
         // 30 bytes are left (4 + 10 + 16), too few for its hparams, and the log line shows which
         // loader ran.
         write_bytes(d.file("m.bin"), legacy_header(1500, "abcdefghij"));
         return d.file("m.bin");
     },
     VOCRIT_ERR_GGUF_LOAD, "whisper-bin: short read on hparams"},
    {"legacy magic alone goes to the whisper loader",
     [](const TempDir & d) {
         // No length follows the magic, so there is nothing to compare with the silero name and
         // the file must fall through to whisper.
         write_bytes(d.file("m.bin"), std::string("lmgg"));
         return d.file("m.bin");
     },
     VOCRIT_ERR_GGUF_LOAD, "whisper-bin: short read on hparams"},
    {"silero name with another length goes to the whisper loader",
     [](const TempDir & d) {
         // The name has 10 characters but the header says 11. Matching the text alone is not
         // enough: the stated length has to agree as well.
         write_bytes(d.file("m.bin"), legacy_header(11, "silero-16k"));
         return d.file("m.bin");
     },
     VOCRIT_ERR_GGUF_LOAD, "whisper-bin: short read on hparams"},
    {"legacy silero file goes to the silero loader",
     [](const TempDir & d) {
         // Length and name both match here, so the silero loader takes the file and then rejects
         // it, as nothing but 16 zero bytes follows the name.
         write_bytes(d.file("m.bin"), legacy_header(10, "silero-16k"));
         return d.file("m.bin");
     },
     VOCRIT_ERR_GGUF_LOAD, "silero_vad: invalid or unsupported Silero .bin"},
    {"tensor data cut short",
     [](const TempDir & d) {
         GgufFixture()
             .str("general.architecture", "test_asr")
             .boolean("test.weights", true)
             .tensor("a", GGML_TYPE_F32, {16, 4})
             .tensor("b", GGML_TYPE_F16, {64})
             .write(d.file("m"));
         // "b" is the last tensor and holds 64 * 2 = 128 bytes, a multiple of GGUF's default
         // alignment of 32, so the 8 bytes removed are data and not padding. The header stays
         // whole; the failure comes from the hook, which reads tensor data because "test.weights"
         // is set.
         resize_file(d.file("m"), file_size(d.file("m")) - 8);
         return d.file("m");
     },
     VOCRIT_ERR_GGUF_LOAD, "test: short read for tensor \"b\""},
    {"key of an unknown value type", [](const TempDir & d) { return key_type_code(d, 99); }, VOCRIT_ERR_GGUF_LOAD,
     nullptr},
    {"key of a negative value type", [](const TempDir & d) { return key_type_code(d, 0xFFFFFFFFu); },
     VOCRIT_ERR_GGUF_LOAD, nullptr},
    {"array of an unknown element type",
     [](const TempDir & d) {
         GgufFixture().str("general.architecture", "test_asr").u32s("zz.code", {1, 2}).write(d.file("m"));
         // An array record holds its own type, then the element type, then the count. Skipping 4
         // bytes leaves the array type valid and spoils the element type.
         return with_code(d.file("m"), "zz.code", 4, 1000);  // past the array's own type
     },
     VOCRIT_ERR_GGUF_LOAD, nullptr},
    {"tensor of an unknown ggml type", [](const TempDir & d) { return tensor_type_code(d, 1000); },
     VOCRIT_ERR_GGUF_LOAD, nullptr},
    {"tensor of a negative ggml type", [](const TempDir & d) { return tensor_type_code(d, 0x80000000u); },
     VOCRIT_ERR_GGUF_LOAD, nullptr},
    {"complete model",
     [](const TempDir & d) {
         // The one row that must succeed. It uses the same architecture and keys as the failing
         // rows, which shows that those fail for the reason they name.
         return GgufFixture()
             .str("general.architecture", "test_asr")
             .boolean("test.weights", true)
             .tensor("a", GGML_TYPE_F32, {16, 4})
             .write(d.file("m"));
     },
     VOCRIT_OK, nullptr},
};

// Each test gets a fresh directory and log capture. The records are registered for the whole
// program, so running `SetUp` before every test has to be harmless.
class LoadFile : public ::testing::Test {
protected:
    void SetUp() override { register_test_archs(); }
    TempDir dir;
    LogCapture log;
};

TEST_F(LoadFile, StatusOfEachKindOfFile) {
    for (const StatusCase & c : k_cases) {
        SCOPED_TRACE(c.what);
        // Without this, a line logged for an earlier row could satisfy the check of a later one.
        log.clear();
        const std::string path = c.make(dir);
        // Any non-null address will do; it is not dereferenced. Starting from null would hide a
        // loader that returns an error without touching the out pointer.
        vocrit_model * m = reinterpret_cast<vocrit_model *>(&log);  // must be overwritten
        EXPECT_EQ(vocrit_model_load_file(path.c_str(), nullptr, &m), c.want);
        if (c.want == VOCRIT_OK) {
            ASSERT_NE(m, nullptr);
            vocrit_model_free(m);
        } else {
            EXPECT_EQ(m, nullptr);
        }
        // This matters most where the hook hands over a model and still returns an error, as in
        // "tensor data cut short": the loader then has to free that model itself.
        EXPECT_EQ(TestModel::live, 0);
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log, VOCRIT_LOG_ERROR)) << c.log;
        }
    }
}

TEST_F(LoadFile, ArgumentAndParameterChecks) {
    const std::string path = GgufFixture().str("general.architecture", "test_asr").write(dir.file("m"));
    vocrit_model * m = nullptr;

    EXPECT_EQ(vocrit_model_load_file(path.c_str(), nullptr, nullptr), VOCRIT_ERR_INVALID_ARG);
    m = reinterpret_cast<vocrit_model *>(&log);
    // With a null path the out pointer is still valid, so it must be reset to null along with the
    // error.
    EXPECT_EQ(vocrit_model_load_file(nullptr, nullptr, &m), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(m, nullptr);

    vocrit_model_load_params p;
    vocrit_model_load_params_init(&p);
    // The size is pinned at 24 because callers pass it across the C interface. One byte less is
    // refused, so 24 is also the smallest size accepted.
    EXPECT_EQ(p.struct_size, 24u);
    p.struct_size = 23;
    EXPECT_EQ(vocrit_model_load_file(path.c_str(), &p, &m), VOCRIT_ERR_STRUCT_SIZE);

    // Restores the struct size; with 23 left in place, the size error would be reported before the
    // backend value is judged.
    vocrit_model_load_params_init(&p);
    for (int bad : {7, -1, 1000}) {
        log.clear();
        p.backend = bad;
        EXPECT_EQ(vocrit_model_load_file(path.c_str(), &p, &m), VOCRIT_ERR_INVALID_ARG) << bad;
        EXPECT_TRUE(log.contains("vocrit_model_load_file: invalid backend request " + std::to_string(bad),
                            VOCRIT_LOG_ERROR));
    }
    // The argument checks come before the file is looked at.
    p.backend = 7;
    // Both the backend and the path are bad. An INVALID_ARG instead of FILE_NOT_FOUND shows which
    // check ran first.
    EXPECT_EQ(vocrit_model_load_file(dir.file("absent").c_str(), &p, &m), VOCRIT_ERR_INVALID_ARG);

    // A larger caller struct is read up to the engine's own size. The hook always gets a
    // complete struct (the test hook refuses a null one), also when the caller passes none.
    struct {
        vocrit_model_load_params p;
        char tail[16];
    } big{};
    vocrit_model_load_params_init(&big.p);
    // This has to follow the init call, which stores 24. The size now stated is 24 + 16 = 40, as a
    // caller built against a longer struct would pass.
    big.p.struct_size = sizeof big;
    big.p.backend = VOCRIT_BACKEND_CPU;
    ASSERT_EQ(vocrit_model_load_file(path.c_str(), &big.p, &m), VOCRIT_OK);
    vocrit_model_free(m);
    ASSERT_EQ(vocrit_model_load_file(path.c_str(), nullptr, &m), VOCRIT_OK);
    vocrit_model_free(m);
    EXPECT_EQ(TestModel::live, 0);
}

}  // namespace
}  // namespace vocrit::testing
