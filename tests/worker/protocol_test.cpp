// The worker's protocol pieces on their own: JSON text, engine text bounds, the inbox and
// exact reads from a pipe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "protocol.h"

using namespace vocrit_worker;

TEST(WorkerJson, QuotedValidUtf8) {
    const struct { std::string in, out; } cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("\x00\x01\n\x1f", 4), "\"\\u0000\\u0001\\u000a\\u001f\""},
        {"\x7f", "\"\x7f\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"\xE2\x82\xAC", "\"\xE2\x82\xAC\""},          // U+20AC
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // U+1F600
        {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},  // U+10FFFF
    };
    for (const auto & c : cases) {
        EXPECT_EQ(jsonQuoted(c.in), c.out);
    }
}

TEST(WorkerJson, QuotedRejectsInvalidUtf8) {
    const char * cases[] = {
        "\x80",              // continuation at a start
        "\xC1\xBF",          // overlong lead
        "\xC3",              // cut short
        "\xC3\x28",          // bad continuation
        "\xE0\x82\xA0",      // overlong 3-byte form
        "\xED\xA0\x80",      // surrogate
        "\xF0\x82\x82\xAC",  // overlong 4-byte form
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xF5\x80\x80\x80",
        "\xFF",
    };
    for (const char * c : cases) {
        try {
            jsonQuoted(c);
            ADD_FAILURE() << "accepted " << c;
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), "sdk_invalid_utf8");
        }
    }
}

TEST(WorkerJson, BoundedString) {
    EXPECT_EQ(boundedString(nullptr), "");
    const std::string max(k_max_engine_text, 'a');
    EXPECT_EQ(boundedString(max.c_str()).size(), k_max_engine_text);
    const std::string over(k_max_engine_text + 1, 'a');
    EXPECT_THROW(boundedString(over.c_str()), std::runtime_error);
}

TEST(WorkerInbox, FirstCloseWinsAndDropsWaitingFrame) {
    Inbox inbox;
    inbox.pending = Frame{1, 16000, {0.0f}};
    inbox.close(65, "invalid_magic");
    inbox.close(0, "stdin_eof");
    EXPECT_TRUE(inbox.closed.load());
    EXPECT_FALSE(inbox.pending.has_value());
    EXPECT_EQ(inbox.exit_code, 65);
    EXPECT_EQ(inbox.reason, "invalid_magic");
}

TEST(WorkerReadExact, EndsAndCloses) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Inbox inbox;
    char buf[8];
    ASSERT_EQ(::write(fds[1], "abcd", 4), 4);
    EXPECT_EQ(readExact(inbox, fds[0], buf, 4), 0);
    EXPECT_EQ(std::string(buf, 4), "abcd");

    ASSERT_EQ(::write(fds[1], "xy", 2), 2);
    ::close(fds[1]);
    try {
        readExact(inbox, fds[0], buf, 4);
        ADD_FAILURE() << "a short read passed";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "truncated_frame");
    }
    EXPECT_EQ(readExact(inbox, fds[0], buf, 4), 1);  // end of input, nothing read
    ::close(fds[0]);

    // A close by the main thread is noticed while the reader waits for input.
    ASSERT_EQ(::pipe(fds), 0);
    Inbox waiting;
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        waiting.close(70, "recognition_failed");
    });
    EXPECT_EQ(readExact(waiting, fds[0], buf, 4), 2);
    closer.join();
    ::close(fds[0]);
    ::close(fds[1]);
}
