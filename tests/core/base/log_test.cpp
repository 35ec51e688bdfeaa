// Logging scenarios. Each changes the process-wide sink, so ctest runs each test of this
// program in a process of its own (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "ggml.h"
#include "vocrit.h"

namespace {

struct Captured {
    std::vector<std::pair<int, std::string>> lines;
};

// Copies the text into a string, so lines stay readable after the callback returns. The user
// pointer must be a live Captured.
void capture(vocrit_log_level level, const char * text, void * user) {
    static_cast<Captured *>(user)->lines.emplace_back(level, text);
}

}  // namespace

// ggml's own logger (exported, declared in its internal header).
extern "C" void ggml_log_internal(enum ggml_log_level level, const char * format, ...);

// With no sink set, messages go to stderr with a newline added. This holds only in a process where
// nothing has called vocrit_log_set.
TEST(Log, BeforeSet) {
    testing::internal::CaptureStderr();
    vocrit::log_msg(VOCRIT_LOG_WARN, "hello %d", 7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "hello 7\n");
}

TEST(Log, Callback) {
    Captured c;
    vocrit_log_set(&capture, &c);
    vocrit::log_msg(VOCRIT_LOG_DEBUG, "a%s", "b");
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(c.lines[0].first, VOCRIT_LOG_DEBUG);
    // A callback receives the formatted text without the newline that stderr output gets.
    EXPECT_EQ(c.lines[0].second, "ab");
}

TEST(Log, Silent) {
    // Setting a null callback silences logging, which differs from never setting one. It covers
    // ggml's messages as well.
    vocrit_log_set(nullptr, nullptr);
    testing::internal::CaptureStderr();
    vocrit::log_msg(VOCRIT_LOG_ERROR, "dropped");
    ggml_log_internal(GGML_LOG_LEVEL_ERROR, "ggml dropped\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Log, Throwing) {
    // The exception stops inside log_msg, and the text is still reported on stderr.
    vocrit_log_set([](vocrit_log_level, const char *, void *) { throw std::runtime_error("boom"); }, nullptr);
    testing::internal::CaptureStderr();
    vocrit::log_msg(VOCRIT_LOG_INFO, "lost line");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vocrit: log callback threw; message dropped: lost line\n");
}

TEST(Log, GgmlBridge) {
    Captured c;
    vocrit_log_set(&capture, &c);
    ggml_log_internal(GGML_LOG_LEVEL_INFO, "one newline\n");
    // The bridge strips one trailing newline, not the whole run, so one of the two remains.
    ggml_log_internal(GGML_LOG_LEVEL_WARN, "two newlines\n\n");
    ggml_log_internal(GGML_LOG_LEVEL_DEBUG, "debug");
    // A continuation arrives as a line of its own and isn't joined to the "debug" before it, hence
    // four lines.
    ggml_log_internal(GGML_LOG_LEVEL_CONT, ".");
    ASSERT_EQ(c.lines.size(), 4u);
    EXPECT_EQ(c.lines[0], (std::pair<int, std::string>{VOCRIT_LOG_INFO, "one newline"}));
    EXPECT_EQ(c.lines[1], (std::pair<int, std::string>{VOCRIT_LOG_WARN, "two newlines\n"}));
    EXPECT_EQ(c.lines[2].first, VOCRIT_LOG_DEBUG);
    EXPECT_EQ(c.lines[3].first, VOCRIT_LOG_CONT);
}

TEST(Log, Truncated) {
    Captured c;
    vocrit_log_set(&capture, &c);
    const std::string longer(3000, 'x');
    vocrit::log_msg(VOCRIT_LOG_INFO, "%s", longer.c_str());
    ASSERT_EQ(c.lines.size(), 1u);
    // An overlong message is cut, not dropped: 1023 of 3000 characters remain, which with a
    // terminator makes 1024 bytes.
    EXPECT_EQ(c.lines[0].second.size(), 1023u);
}
