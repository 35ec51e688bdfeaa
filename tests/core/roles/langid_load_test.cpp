// A language-identification record loaded from a GGUF file: the label table built at load
// through the core's builder, and a refused table failing the load.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/model/loader.h"
#include "support/log_capture.h"
#include "core/model/loader_kv.h"
#include "fake_langid.h"
#include "support/files.h"
#include "support/gguf_fixture.h"
#include "support/test_registry.h"

namespace vocrit::testing {
namespace {

// Declared ahead because the record needs this function's address, while the function stores the
// record's address in the model.
vocrit_status load_langid(Loader & l, const vocrit_model_load_params *, vocrit_model ** out);

const Arch k_record = [] {
    // Value initialisation leaves the remaining slots empty, so the record offers language
    // identification alone.
    Arch a{};
    a.name = "test_langid";
    a.load = load_langid;
    a.langid_ops = &fake_langid_ops();
    return a;
}();

vocrit_status load_langid(Loader & l, const vocrit_model_load_params *, vocrit_model ** out) {
    auto m = std::make_unique<FakeLangidModel>();
    m->arch = &k_record;
    std::vector<std::string> codes, names, aliases;
    // Codes and names must be present. Aliases are optional: a missing array passes and leaves the
    // list empty, and only a wrong type fails the load.
    if (read_string_array_kv(l.gguf, "stt.langid.labels.codes", codes) != KvResult::read ||
        read_string_array_kv(l.gguf, "stt.langid.labels.names", names) != KvResult::read ||
        read_string_array_kv(l.gguf, "stt.langid.labels.aliases", aliases) == KvResult::wrong_type) {
        return VOCRIT_ERR_GGUF_LOAD;
    }
    const int st = build_langid_labels(std::move(codes), std::move(names), aliases, "test_langid", m->labels);
    // On failure the unique_ptr destroys the half-built model and *out is never written; ownership
    // passes to the caller only through the release below.
    if (st != 0) {
        return st;
    }
    *out = m.release();
    return VOCRIT_OK;
}

class LangidLoad : public ::testing::Test {
protected:
    // Writes a file with two fixed labels, sv at 0 and nb at 1, so that the aliases are all a test
    // varies.
    std::string write(const std::vector<std::string> & aliases) {
        return GgufFixture()
            .str("general.architecture", "test_langid")
            .strs("stt.langid.labels.codes", {"sv", "nb"})
            .strs("stt.langid.labels.names", {"Swedish", "Norwegian Bokmal"})
            .strs("stt.langid.labels.aliases", aliases)
            .write(dir.file("langid.gguf"));
    }

    TempDir dir;
    // Registers the record for the duration of one test, so that the architecture name in the file
    // can be matched to it.
    ScopedArch registered{k_record};
};

TEST_F(LangidLoad, LabelsComeFromTheFile) {
    vocrit_model * model = nullptr;
    ASSERT_EQ(vocrit_model_load_file(write({"no=nb", "swe=sv"}).c_str(), nullptr, &model), VOCRIT_OK);
    EXPECT_EQ(vocrit_model_roles(model), static_cast<uint32_t>(VOCRIT_ROLE_LANGID));
    // The alias leads to nb, the second code in the file, hence index 1.
    EXPECT_EQ(vocrit_langid_label_index(model, "no"), 1);
    EXPECT_EQ(vocrit_langid_label_index(model, "swe"), 0);
    EXPECT_STREQ(vocrit_langid_label_name(model, 1), "Norwegian Bokmal");
    vocrit_langid_info info;
    vocrit_langid_info_init(&info);
    ASSERT_EQ(vocrit_langid_get_info(model, &info), VOCRIT_OK);
    EXPECT_EQ(info.n_labels, 2);
    vocrit_model_free(model);
}

TEST_F(LangidLoad, RefusedLabelTableFailsTheLoad) {
    LogCapture log;
    vocrit_model * model = nullptr;
    // "sv" is already a code. The builder's status travels through load_langid to the caller, and
    // the model pointer stays null.
    EXPECT_EQ(vocrit_model_load_file(write({"sv=nb"}).c_str(), nullptr, &model), VOCRIT_ERR_GGUF_LOAD);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.contains("test_langid: label table: alias collides with a code or another alias 'sv=nb'",
                        VOCRIT_LOG_ERROR));
}

}  // namespace
}  // namespace vocrit::testing
