/*
 * Checks what the C interface reports to callers: fixed status texts, version strings, and the
 * status or fallback value that stands in for a C++ exception.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "core/base/boundary.h"
#include "vocrit.h"

TEST(Status, MessagesByValue) {
    // 21 has a text and 22 doesn't; values outside the known range, negative ones included, get a
    // fallback string and not null.
    const struct { int status; const char * text; } cases[] = {
        {0, "ok"},
        {1, "invalid argument"},
        {5, "unsupported architecture"},
        {14, "caller-owned struct missing or has bad struct_size"},
        {21, "input audio too short"},
        {22, "unknown status"},
        {-1, "unknown status"},
    };
    for (const auto & c : cases) {
        EXPECT_STREQ(vocrit_status_string(c.status), c.text) << c.status;
    }
}

TEST(Status, Version) {
    EXPECT_STREQ(vocrit_version(), "0.4.0");
    const char * commit = vocrit_version_commit();
    // The commit is exactly eight lower-case hex digits.
    ASSERT_EQ(std::strlen(commit), 8u);
    for (const char * p = commit; *p; ++p) {
        EXPECT_TRUE((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')) << commit;
    }
}

TEST(Status, BoundaryMapsExceptions) {
    EXPECT_EQ(vocrit::guarded("f", [] { return 3; }), 3);
    // Out of memory keeps a status of its own, 7. Other exceptions become 8, even a thrown int
    // that isn't a std::exception.
    EXPECT_EQ(vocrit::guarded("f", []() -> vocrit_status { throw std::bad_alloc(); }), 7);
    EXPECT_EQ(vocrit::guarded("f", []() -> vocrit_status { throw std::runtime_error("x"); }), 8);
    EXPECT_EQ(vocrit::guarded("f", []() -> vocrit_status { throw 42; }), 8);
    // For functions that don't return a status, the caller supplies the value to return on
    // failure.
    EXPECT_EQ(vocrit::guarded_value<int>("f", -5, []() -> int { throw std::bad_alloc(); }), -5);
}
