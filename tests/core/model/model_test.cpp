// Loading through architecture records: roles, failures of the load hook, and the model
// queries on the loaded model.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/model/model.h"
#include "core/model/load.h"
#include "support/log_capture.h"
#include "support/files.h"
#include "support/gguf_fixture.h"
#include "test_archs.h"
#include "vocrit.h"

namespace vocrit::testing {
namespace {

// Keeps each successfully loaded model until the test ends, so a test can load several and still
// query the earlier ones. Tests that compare live instances have to count these held models too.
class ModelLoad : public ::testing::Test {
protected:
    void SetUp() override { register_test_archs(); }

    // Loads a fixture; the model (if any) is freed at the end of the test.
    vocrit_status load(const GgufFixture & f) {
        // Numbered names (m0.gguf, m1.gguf and so on) keep a later load from overwriting the file
        // of a model that is still held.
        const std::string path = f.write(dir.file("m" + std::to_string(n_++) + ".gguf"));
        vocrit_model * m = nullptr;
        const vocrit_status st = vocrit_model_load_file(path.c_str(), nullptr, &m);
        // Checked on every load: success comes with a model, and any error comes with a null
        // pointer.
        EXPECT_TRUE(st == VOCRIT_OK ? m != nullptr : m == nullptr);
        if (m != nullptr) {
            models_.push_back(m);
        }
        return st;
    }
    // The last model that loaded, which is not necessarily the last attempt: after a failed load
    // this still returns the earlier one, so check the status first.
    vocrit_model * last() { return models_.empty() ? nullptr : models_.back(); }
    int held() const { return static_cast<int>(models_.size()); }

    // The models are freed before the count is read, so what remains above zero is an instance
    // that a load left behind.
    void TearDown() override {
        for (vocrit_model * m : models_) {
            vocrit_model_free(m);
        }
        EXPECT_EQ(TestModel::live, 0);
    }

    TempDir dir;
    LogCapture log;

private:
    std::vector<vocrit_model *> models_;
    int n_ = 0;
};

// Returns a new fixture by value, so keys chained on by one case do not reach the next.
GgufFixture with_arch(const char * arch) { return GgufFixture().str("general.architecture", arch); }

TEST_F(ModelLoad, RolesAreCheckedAgainstTheRecord) {
    // `roles` is what the hook puts on the model, `roles_after` what the query reports once the
    // loader has checked it. The latter is compared for successful rows only.
    struct Case {
        const char * arch;
        int32_t roles;
        vocrit_status want;
        uint32_t roles_after;
        const char * log;
    };
    // The role bits are 1 for ASR, 2 for DIARIZE, 4 for LANGID and 8 for VAD, so 2 | 4 | 8 gives
    // 14. In the last row 9 is 1 | 8: the ASR bit passes because the record has the hooks, and the
    // VAD bit fails for want of a table.
    const Case cases[] = {
        {"test_asr", 0, VOCRIT_OK, 1, nullptr},  // ASR hooks and no role: recognition
        {"test_asr", 1, VOCRIT_OK, 1, nullptr},
        {"test_ops", 2 | 4 | 8, VOCRIT_OK, 14, nullptr},
        {"test_bare", 0, VOCRIT_ERR_NOT_IMPLEMENTED, 0,
         "vocrit_model_load_file: arch 'test_bare' serves no role (roles 0x0)"},
        {"test_ops", 16, VOCRIT_ERR_NOT_IMPLEMENTED, 0,
         "vocrit_model_load_file: arch 'test_ops' sets an unknown role bit (roles 0x10)"},
        {"test_ops", 1, VOCRIT_ERR_NOT_IMPLEMENTED, 0,
         "vocrit_model_load_file: arch 'test_ops' sets the ASR role without init_context / run hooks (roles 0x1)"},
        {"test_bare", 2, VOCRIT_ERR_NOT_IMPLEMENTED, 0,
         "vocrit_model_load_file: arch 'test_bare' sets the DIARIZE role without a diarize ops table (roles 0x2)"},
        {"test_bare", 4, VOCRIT_ERR_NOT_IMPLEMENTED, 0,
         "vocrit_model_load_file: arch 'test_bare' sets the LANGID role without a langid ops table (roles 0x4)"},
        {"test_asr", 9, VOCRIT_ERR_NOT_IMPLEMENTED, 0,
         "vocrit_model_load_file: arch 'test_asr' sets the VAD role without a vad ops table (roles 0x9)"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(std::string(c.arch) + " roles " + std::to_string(c.roles));
        log.clear();
        // The key must be written as an i32, the type the hook reads; a u32 would fail in the hook
        // before the roles are looked at.
        EXPECT_EQ(load(with_arch(c.arch).i32("test.roles", c.roles)), c.want);
        if (c.want == VOCRIT_OK) {
            EXPECT_EQ(vocrit_model_roles(last()), c.roles_after);
        }
        if (c.log != nullptr) {
            // An assertion that ends the test, because the next line reads the last entry and
            // needs the log to be non-empty. One error per failure also shows that the check stops
            // at the first bad role.
            ASSERT_EQ(log.count(VOCRIT_LOG_ERROR), 1u);
            EXPECT_EQ(log.lines.back().second, c.log);
        } else {
            EXPECT_EQ(log.count(VOCRIT_LOG_ERROR), 0u);
        }
        // Successful models stay alive until `TearDown`, so the count follows the held ones: it
        // reaches 3 after the first three rows and must stay there through the six failing ones.
        EXPECT_EQ(TestModel::live, held());
    }
}

TEST_F(ModelLoad, ResolveRolesWithoutModelOrRecord) {
    // Neither a null model nor a model without a record has a name to report, so both give the
    // status and log nothing.
    EXPECT_EQ(resolve_roles(nullptr), VOCRIT_ERR_NOT_IMPLEMENTED);
    vocrit_model bare;
    bare.roles = 1;
    EXPECT_EQ(resolve_roles(&bare), VOCRIT_ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(log.lines.empty());
    Arch unnamed{};
    // Borrows the hook through a public record, since the function itself is local to another
    // source file. The record has a load hook but no name and no run hooks, so ASR is refused and
    // the message needs a placeholder for the name.
    unnamed.load = k_test_bare.load;
    bare.arch = &unnamed;
    EXPECT_EQ(resolve_roles(&bare), VOCRIT_ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(log.contains("arch '(unknown)' sets the ASR role"));
}

TEST_F(ModelLoad, AFailedLoadLeavesNoModel) {
    // The hook stores its model and then fails: the loader frees it.
    EXPECT_EQ(load(with_arch("test_asr").i32("test.status", VOCRIT_ERR_UNSUPPORTED_VARIANT)),
              VOCRIT_ERR_UNSUPPORTED_VARIANT);
    // No load has succeeded in this test, so plain zero is the right count here.
    EXPECT_EQ(TestModel::live, 0);
    // The hook throws after storing its model.
    log.clear();
    // The exception must not cross the C interface; it becomes a backend error. The model was
    // already stored by then, so the loader has to free it on this path too.
    EXPECT_EQ(load(with_arch("test_asr").boolean("test.throw", true)), VOCRIT_ERR_BACKEND);
    EXPECT_EQ(TestModel::live, 0);
    EXPECT_TRUE(log.contains("vocrit_model_load_file: caught backend exception: test load hook failure", VOCRIT_LOG_ERROR));
    // The hook's own key reading fails on a mistyped key.
    log.clear();
    // The value 1 would fit, but the reader wants an i32 and does not convert. The message begins
    // with the architecture name because the hook passes that as its tag.
    EXPECT_EQ(load(with_arch("test_asr").u32("test.roles", 1)), VOCRIT_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("test_asr: optional KV \"test.roles\" has wrong type"));
    // An integer array where strings are expected, and below it a u32 where a bool is expected. In
    // both cases the hook returns before storing a model, and its own smart pointer frees the
    // instance.
    EXPECT_EQ(load(with_arch("test_asr").i32s("general.languages", {1})), VOCRIT_ERR_GGUF_LOAD);
    EXPECT_EQ(load(with_arch("test_asr").u32("stt.capability.streaming", 1)), VOCRIT_ERR_GGUF_LOAD);
    // A hook that reports success without a model is a failure, not a null model.
    log.clear();
    // The hook drops its model and returns OK with the out pointer still null. Passing that on
    // would break the rule that success comes with a model.
    EXPECT_EQ(load(with_arch("test_asr").boolean("test.no_model", true)), VOCRIT_ERR_BACKEND);
    EXPECT_TRUE(log.contains("loader reported success without a model", VOCRIT_LOG_ERROR));
}

TEST_F(ModelLoad, QueriesOnALoadedModel) {
    // One file supplies all the answers checked below. Features are stored as one bit per feature
    // number, and "test.weights" with a tensor makes the hook set up a CPU backend.
    ASSERT_EQ(load(with_arch("test_asr")
                       .str("stt.variant", "tiny-en")
                       .str("test.note", "hello")
                       .u32("test.count", 3)
                       .i32("test.features", (1 << VOCRIT_FEATURE_TRANSCRIPT_PREFIX) | (1 << 3))
                       .boolean("test.weights", true)
                       .tensor("w", GGML_TYPE_F32, {4})),
              VOCRIT_OK);
    const vocrit_model * m = last();
    EXPECT_STREQ(vocrit_model_arch_string(m), "test_asr");
    EXPECT_STREQ(vocrit_model_variant_string(m), "tiny-en");
    EXPECT_STREQ(vocrit_model_backend(m), "CPU");

    // Metadata holds the file's string keys only.
    EXPECT_STREQ(vocrit_model_meta_val_str(m, "general.architecture"), "test_asr");
    EXPECT_STREQ(vocrit_model_meta_val_str(m, "test.note"), "hello");
    // The key exists in the file but is a u32, so it reads the same as an absent key: an empty
    // string, not null.
    EXPECT_STREQ(vocrit_model_meta_val_str(m, "test.count"), "");
    EXPECT_STREQ(vocrit_model_meta_val_str(m, "absent"), "");
    EXPECT_STREQ(vocrit_model_meta_val_str(m, nullptr), "");

    EXPECT_TRUE(vocrit_model_supports(m, VOCRIT_FEATURE_TRANSCRIPT_PREFIX));
    EXPECT_TRUE(vocrit_model_supports(m, 3));
    EXPECT_FALSE(vocrit_model_supports(m, VOCRIT_FEATURE_PNC));
    // 64 and -1 lie outside the 32-bit feature word. They have to be turned away before any shift,
    // because C++ leaves a shift by such a count undefined.
    EXPECT_FALSE(vocrit_model_supports(m, 64));
    EXPECT_FALSE(vocrit_model_supports(m, -1));

    const uint32_t test_kind = VOCRIT_EXT_KIND('T', 'E', 'S', 'T');
    EXPECT_TRUE(vocrit_model_accepts_ext_kind(m, VOCRIT_EXT_SLOT_RUN, test_kind));
    // The hook accepts one combination. This is the right kind in the wrong slot, and the next
    // line is the wrong kind in the right slot.
    EXPECT_FALSE(vocrit_model_accepts_ext_kind(m, VOCRIT_EXT_SLOT_STREAM, test_kind));
    EXPECT_FALSE(vocrit_model_accepts_ext_kind(m, VOCRIT_EXT_SLOT_RUN, VOCRIT_EXT_KIND('W', 'H', 'R', 'N')));

    // Null models answer neutrally.
    EXPECT_EQ(vocrit_model_roles(nullptr), 0u);
    EXPECT_FALSE(vocrit_model_supports(nullptr, 3));
    EXPECT_STREQ(vocrit_model_arch_string(nullptr), "");
    EXPECT_STREQ(vocrit_model_variant_string(nullptr), "");
    EXPECT_STREQ(vocrit_model_backend(nullptr), "");
    EXPECT_STREQ(vocrit_model_meta_val_str(nullptr, "general.architecture"), "");
    EXPECT_FALSE(vocrit_model_accepts_ext_kind(nullptr, VOCRIT_EXT_SLOT_RUN, test_kind));
    vocrit_model_free(nullptr);

    // A model whose record has no hook for extension blocks.
    ASSERT_EQ(load(with_arch("test_ops").i32("test.roles", 2)), VOCRIT_OK);
    EXPECT_FALSE(vocrit_model_accepts_ext_kind(last(), VOCRIT_EXT_SLOT_DIARIZE, test_kind));
    EXPECT_STREQ(vocrit_model_variant_string(last()), "");
    // This file does not ask for weights, so the hook sets no backend name and the query gives an
    // empty string, unlike the "CPU" of the first model.
    EXPECT_STREQ(vocrit_model_backend(last()), "");
    vocrit_model unbound;
    EXPECT_STREQ(vocrit_model_arch_string(&unbound), "");
}

TEST_F(ModelLoad, CapabilitiesAreCopiedUpToTheCallersSize) {
    ASSERT_EQ(load(with_arch("test_asr")
                       .strs("general.languages", {"en", "de"})
                       .strs("stt.translation.target_languages", {"fr"})
                       .boolean("stt.capability.translate", true)),
              VOCRIT_OK);
    vocrit_model * m = last();
    // Set straight on the loaded model, so the copy below has a non-zero value at this position to
    // carry over.
    m->caps.realtime_streaming = true;  // byte 31: only a struct of 32 bytes or more receives it
    m->caps.max_audio_ms = 30000;

    vocrit_capabilities caps;
    // The init call stores the struct's full size, and that size tells the query how many bytes it
    // may write.
    vocrit_capabilities_init(&caps);
    ASSERT_EQ(vocrit_model_get_capabilities(m, &caps), VOCRIT_OK);
    EXPECT_EQ(caps.struct_size, sizeof caps);
    EXPECT_EQ(caps.sample_rate, 16000);
    ASSERT_EQ(caps.n_languages, 2);
    EXPECT_STREQ(caps.languages[0], "en");
    EXPECT_STREQ(caps.languages[1], "de");
    ASSERT_EQ(caps.n_target_languages, 1);
    EXPECT_STREQ(caps.target_languages[0], "fr");
    EXPECT_TRUE(caps.translate);
    EXPECT_TRUE(caps.realtime_streaming);
    EXPECT_EQ(caps.max_audio_ms, 30000);

    unsigned char raw[sizeof(vocrit_capabilities)];
    // A pattern in every byte, padding included, makes any write past the stated size visible
    // afterwards.
    std::memset(raw, 0xAB, sizeof raw);
    vocrit_capabilities small;
    std::memcpy(&small, raw, sizeof small);
    // 31 bytes is the smallest size accepted. It ends just before `realtime_streaming`, which is
    // true in the model, so copying one byte too many would replace the 0xAB at index 31.
    small.struct_size = 31;
    ASSERT_EQ(vocrit_model_get_capabilities(m, &small), VOCRIT_OK);
    // Back to raw bytes, since the tail has to be compared byte by byte and not through the
    // fields.
    std::memcpy(raw, &small, sizeof raw);
    EXPECT_EQ(small.struct_size, 31u);
    EXPECT_TRUE(small.translate);
    for (size_t i = 31; i < sizeof raw; ++i) {
        EXPECT_EQ(raw[i], 0xAB) << "byte " << i;
    }

    small.struct_size = 30;
    EXPECT_EQ(vocrit_model_get_capabilities(m, &small), VOCRIT_ERR_STRUCT_SIZE);
    EXPECT_EQ(vocrit_model_get_capabilities(m, nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vocrit_model_get_capabilities(nullptr, &caps), VOCRIT_ERR_INVALID_ARG);

    // A model without the ASR role has no capabilities to report, so a valid struct is answered
    // with a role error.
    ASSERT_EQ(load(with_arch("test_ops").i32("test.roles", VOCRIT_ROLE_DIARIZATION)), VOCRIT_OK);
    EXPECT_EQ(vocrit_model_get_capabilities(last(), &caps), VOCRIT_ERR_ROLE);
}

// Works on a bare base object, without a file or a loader. The setters must keep the count and the
// pointer array in `caps` in step with the strings the model stores.
TEST(ModelBase, LanguageListsAndTranslationPairs) {
    vocrit_model m;
    EXPECT_EQ(m.caps.n_languages, 0);
    EXPECT_EQ(m.caps.languages, nullptr);
    m.set_languages({"en", "de", "fr"});
    ASSERT_EQ(m.caps.n_languages, 3);
    EXPECT_STREQ(m.caps.languages[2], "fr");
    // An empty list resets the pointer to null as well as the count to zero, the same state as a
    // new model has.
    m.set_languages({});
    EXPECT_EQ(m.caps.n_languages, 0);
    EXPECT_EQ(m.caps.languages, nullptr);
    m.set_translate_target_languages({"es"});
    ASSERT_EQ(m.caps.n_target_languages, 1);
    EXPECT_STREQ(m.caps.target_languages[0], "es");

    // Without pairs any pair is allowed.
    EXPECT_TRUE(m.allows_translation_pair("en", "de"));
    EXPECT_TRUE(m.allows_translation_pair(nullptr, nullptr));
    // A pair is written as source, '>' and target. Once one is set the list is exclusive and
    // directed: "en>fr" does not allow fr to en, and the null target that passed before is now
    // refused.
    m.set_translation_pairs({"en>fr"});
    EXPECT_TRUE(m.allows_translation_pair("en", "fr"));
    EXPECT_FALSE(m.allows_translation_pair("en", "de"));
    EXPECT_FALSE(m.allows_translation_pair("fr", "en"));
    EXPECT_FALSE(m.allows_translation_pair("", "fr"));
    EXPECT_FALSE(m.allows_translation_pair("en", nullptr));
}

}  // namespace
}  // namespace vocrit::testing
