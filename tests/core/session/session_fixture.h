// Shared pieces of the session tests: the log collector and a session on the fake model.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_arch.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace vocrit::testing {

// A fake model with one session on it.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }
    void TearDown() override { vocrit_session_free(session); }

    void open() {
        vocrit_session * s = nullptr;
        ASSERT_EQ(vocrit_session_init(&model, nullptr, &s), VOCRIT_OK);
        session = s;
    }
    FakeSession & fake() { return *static_cast<FakeSession *>(session); }

    std::vector<float> audio = std::vector<float>(16000, 0.0f);
    FakeModel model;
    vocrit_session * session = nullptr;
};

}  // namespace vocrit::testing
