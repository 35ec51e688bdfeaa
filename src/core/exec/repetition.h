// Repetition guards shared by every greedy decoder: a decode that starts looping on a block
// of tokens is stopped (or, at the budget stop, trimmed) with one copy of the block kept.
#pragma once

#include <vector>

#include "vocrit.h"

struct vocrit_session;

namespace vocrit {

// Called after every appended token. When the tail repeats a block of 1..128 tokens often
// enough, cuts the repeats (keeping one copy), logs at `level` under `tag` and returns true.
// Always false when VOCRIT_NO_REPETITION_GUARD is on.
bool stop_on_repetition(std::vector<int> & tokens, const char * tag, vocrit_log_level level);

// The same for session s's decode: when the guard stops it, s is marked truncated and stopped
// by repetition.
bool stop_on_repetition(vocrit_session & s, std::vector<int> & tokens, const char * tag, vocrit_log_level level);

// Called when a sequence runs out of budget: the same scheme with blocks of 1..256 tokens and
// a lower repeat count, so a loop that the per-token guard had not yet caught is still cut.
void trim_repetition_at_budget_stop(std::vector<int> & tokens, const char * tag,
                                    vocrit_log_level level);

}  // namespace vocrit
