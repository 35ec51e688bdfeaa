// VOCRIT_PREFILL_CHUNK as read by prefill_chunk_size; one process per value (see CMakeLists):
// EXPECT_PREFILL_CHUNK holds the expected length, EXPECT_WARNING=1 when a warning is due.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "nn/causal_lm/kv_cache.h"
#include "vocrit.h"

namespace {

std::vector<std::string> g_log;

void on_log(vocrit_log_level, const char * text, void *) { g_log.emplace_back(text); }

TEST(PrefillChunkEnv, FromEnvironment) {
    vocrit_log_set(on_log, nullptr);
    const char * want = std::getenv("EXPECT_PREFILL_CHUNK");
    ASSERT_NE(want, nullptr);
    const char * warn = std::getenv("EXPECT_WARNING");
    const bool warned = warn != nullptr && warn[0] == '1';
    EXPECT_EQ(vocrit::causal_lm::prefill_chunk_size(), std::atoi(want));
    if (warned) {
        const std::string line = std::string("VOCRIT_PREFILL_CHUNK=") + std::getenv("VOCRIT_PREFILL_CHUNK") +
                                 " out of range (1..32768) \xE2\x80\x94 using 2048";
        ASSERT_EQ(g_log.size(), 1u);
        EXPECT_NE(g_log[0].find(line), std::string::npos) << g_log[0];
    } else {
        EXPECT_TRUE(g_log.empty());
    }
}

}  // namespace
