// Shared pieces of the session tests: a log collector and a session on the fake model.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_arch.h"
#include "vocrit.h"

namespace vocrit::testing {

// Collects every log line (level, text) while installed.
class LogCapture {
public:
    LogCapture() { vocrit_log_set(&LogCapture::sink, this); }
    ~LogCapture() { vocrit_log_set(nullptr, nullptr); }

    std::vector<std::pair<int, std::string>> lines;

    bool contains(const std::string & text) const {
        for (const auto & l : lines) {
            if (l.second.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    int count_level(int level) const {
        int n = 0;
        for (const auto & l : lines) {
            n += l.first == level ? 1 : 0;
        }
        return n;
    }

private:
    static void sink(vocrit_log_level level, const char * text, void * user) {
        static_cast<LogCapture *>(user)->lines.emplace_back(level, text);
    }
};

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
