// vocrit_open: a model file loaded through the registry and a session that owns it.
#include <gtest/gtest.h>

#include <string>

#include "session_fixture.h"
#include "support/files.h"
#include "support/gguf_fixture.h"
#include "support/test_registry.h"

namespace vocrit::testing {
namespace {

// The load hook builds a fake model on this record; its behaviour is set per test.
const Arch * g_record = nullptr;
int g_models_destroyed = 0;
// Read by load_fake at load time, so a test must set it before it calls vocrit_open; SetUp puts it
// back to false.
bool g_init_fails = false;

vocrit_status load_fake(Loader &, const vocrit_model_load_params *, vocrit_model ** out) {
    auto * m = new FakeModel(g_record);
    m->destroyed = &g_models_destroyed;
    if (g_init_fails) {
        m->on_init_context = [](vocrit_model *, const vocrit_session_params *, vocrit_session ** s) {
            *s = new FakeSession;  // handed out, then failed: must not leak
            return VOCRIT_ERR_OUT_OF_MEMORY;
        };
    }
    *out = m;
    return VOCRIT_OK;
}

class Open : public ::testing::Test {
protected:
    void SetUp() override {
        // Members are built before SetUp runs, so the record is already registered when its load
        // hook is filled in here; the tests depend on the registry seeing that later change.
        record.load = load_fake;
        g_record = &record;
        // These globals outlive each test, and the assertions compare the count with exactly 1, so
        // both are reset here.
        g_models_destroyed = 0;
        g_init_fails = false;
        path = GgufFixture().str("general.architecture", "fake_open").write(dir.file("model.gguf"));
    }
    // Declared before `registered`: members are destroyed in reverse order, so the registration
    // ends while the record still exists.
    Arch record = fake_arch_named("fake_open");
    ScopedArch registered{record};
    TempDir dir;
    std::string path;
};

TEST_F(Open, SessionOwnsItsModel) {
    vocrit_session * s = nullptr;
    ASSERT_EQ(vocrit_open(path.c_str(), nullptr, nullptr, &s), VOCRIT_OK);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->owns_model);
    std::vector<float> x(160, 0.0f);
    EXPECT_EQ(vocrit_run(s, x.data(), 160, nullptr), VOCRIT_OK);
    EXPECT_STREQ(vocrit_full_text(s), "hello world");
    vocrit_close(s);
    EXPECT_EQ(g_models_destroyed, 1);
}

TEST_F(Open, FailedSessionFreesTheModel) {
    g_init_fails = true;
    // Starts as a non-null pointer that is no session, so the null check below can pass only if
    // vocrit_open wrote the output itself.
    vocrit_session * s = reinterpret_cast<vocrit_session *>(&record);
    EXPECT_EQ(vocrit_open(path.c_str(), nullptr, nullptr, &s), VOCRIT_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(g_models_destroyed, 1);
}

TEST_F(Open, RefusedCalls) {
    vocrit_session * s = reinterpret_cast<vocrit_session *>(&record);
    EXPECT_EQ(vocrit_open(dir.file("missing.gguf").c_str(), nullptr, nullptr, &s), VOCRIT_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(s, nullptr);
    // Refused without a model being destroyed on the way, otherwise the count at the end of the
    // test would be 2.
    EXPECT_EQ(vocrit_open(path.c_str(), nullptr, nullptr, nullptr), VOCRIT_ERR_INVALID_ARG);
    vocrit_session_params sp;
    vocrit_session_params_init(&sp);
    sp.n_threads = -2;
    EXPECT_EQ(vocrit_open(path.c_str(), nullptr, &sp, &s), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(g_models_destroyed, 1);  // the model loaded for the refused session
}

}  // namespace
}  // namespace vocrit::testing
