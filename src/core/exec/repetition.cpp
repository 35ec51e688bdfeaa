#include "core/exec/repetition.h"

#include <algorithm>

#include "core/exec/env.h"
#include "core/base/log.h"
#include "core/session/session.h"

namespace vocrit {
namespace {

// Read once per process, on the first call of either guard.
bool guard_enabled() {
    static const bool enabled = !env::flag("VOCRIT_NO_REPETITION_GUARD");
    return enabled;
}

// Number of tokens needed to call a block of length b a loop: b * max(k_min, ceil(span / b))
// with span = min(max(mult * b, floor), cap).
long required_len(int b, int k_min, int mult, int floor_len, int cap) {
    const long span = std::min<long>(std::max<long>((long) mult * b, floor_len), cap);
    const long k = std::max<long>(k_min, (span + b - 1) / b);
    return (long) b * k;
}

// True when the last r tokens repeat with period b.
bool tail_has_period(const std::vector<int> & t, int b, long r) {
    const long n = (long) t.size();
    if (n < r) {
        return false;
    }
    for (long i = n - r + b; i < n; ++i) {
        if (t[(size_t) i] != t[(size_t) (i - b)]) {
            return false;
        }
    }
    return true;
}

// Length left once the trailing copies of the b-token block are folded into one.
long fold_repeats(const std::vector<int> & t, int b) {
    long k = (long) t.size();
    while (k >= 2L * b && std::equal(t.begin() + (k - b), t.begin() + k, t.begin() + (k - 2L * b))) {
        k -= b;
    }
    return k;
}

}  // namespace

bool stop_on_repetition(std::vector<int> & tokens, const char * tag, vocrit_log_level level) {
    if (!guard_enabled()) {
        return false;
    }
    for (int b = 1; b <= 128; ++b) {
        const long r = required_len(b, 4, 8, 64, 192);
        if (!tail_has_period(tokens, b, r)) {
            continue;
        }
        const long k = fold_repeats(tokens, b);
        tokens.resize((size_t) k);
        log_msg(level,
                "%s: output began repeating a %d-token block; decode stopped with the repeats "
                "dropped (%d tokens kept). The transcript may be incomplete.",
                tag ? tag : "", b, (int) k);
        return true;
    }
    return false;
}

bool stop_on_repetition(vocrit_session & s, std::vector<int> & tokens, const char * tag, vocrit_log_level level) {
    if (!stop_on_repetition(tokens, tag, level)) return false;
    s.truncated = true;
    s.stopped_by_repetition = true;
    return true;
}

void trim_repetition_at_budget_stop(std::vector<int> & tokens, const char * tag,
                                    vocrit_log_level level) {
    if (!guard_enabled()) {
        return;
    }
    for (int b = 1; b <= 256; ++b) {
        const long r = required_len(b, 3, 3, 32, 768);
        if (!tail_has_period(tokens, b, r)) {
            continue;
        }
        const long n = (long) tokens.size();
        const long k = fold_repeats(tokens, b);
        tokens.resize((size_t) k);
        log_msg(level, "%s: dropped %d tokens of a repeating %d-token block at the budget stop",
                tag ? tag : "", (int) (n - k), b);
        return;
    }
}

}  // namespace vocrit
