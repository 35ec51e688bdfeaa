// The stream text policy: splits the current hypothesis into a committed part, which only
// grows, and a tentative tail; and the revision rule that tells callers what changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vocrit.h"

namespace vocrit {

// Commit strategies, fixed per architecture (looked up by the record's name): 0 commits
// by agreement of the last hypotheses; 1 and 2 follow the architecture's own commit counts
// (the table keeps both values); any other value commits nothing.
constexpr int32_t k_commit_by_agreement = 0;
inline bool commits_by_model_counts(int32_t strategy) { return strategy == 1 || strategy == 2; }

// Per-stream text policies of vocrit_stream_params: 0 and 2 use the architecture's
// strategy, 1 commits nothing until the stream is finalized.
constexpr int32_t k_policy_commit_nothing = 1;

// The strategy of an architecture by its record's name (null: agreement).
int32_t commit_strategy_for(const char * arch_name);

// `pos` moved back to the start of a UTF-8 character of `s` (pos <= s.size()).
size_t utf8_floor(const std::string & s, size_t pos);

struct PolicyChange {
    bool committed_changed = false;
    bool tentative_changed = false;
};

PolicyChange apply_stream_text_policy(vocrit_session & session, bool final);

// What a feed or finalize call looked like before its hook ran.
struct StreamBefore {
    int32_t revision = 0;
    std::string text;
    bool has_result = false;
};

// Raises the revision by exactly one when anything observable changed (unless the hook
// already did) and fills the update's changed flags and revision.
void publish_observable_delta(vocrit_session & session, vocrit_stream_update * update, const StreamBefore & before,
                              const PolicyChange & change);

}  // namespace vocrit
