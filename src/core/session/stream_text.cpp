/*
 * Decides how much of a streaming transcript is settled. For the hypothesis in full_text,
 * apply_stream_text_policy asks candidate_stable_len for a byte length, taken from the model's own
 * commit counts or from agreement among recent hypotheses. Committed text grows to that length and
 * the rest becomes tentative. publish_observable_delta then turns the resulting change flags into
 * a revision and fills the caller's update. Lengths are byte offsets cut back to UTF-8 character
 * starts, and stable_len, committed_text and the hypothesis queue persist in the session between
 * calls.
 */
#include "core/session/stream_text.h"

#include <algorithm>
#include <cstring>

#include "core/base/abi.h"
#include "core/model/arch.h"
#include "core/model/model.h"
#include "core/session/session.h"

namespace vocrit {

namespace {

struct StrategyEntry {
    const char * arch;
    int32_t strategy;
};

// Architectures that report their own commit counts; every other one commits by agreement.
constexpr StrategyEntry k_strategies[] = {
    {"parakeet", 2},
    {"moonshine_streaming", 1},
};

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Counts equal bytes, not characters, so the result may fall inside a multi-byte character;
// callers pass it through utf8_floor before cutting text there.
size_t common_prefix(const std::string & a, const std::string & b) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[i] == b[i]) {
        ++i;
    }
    return i;
}

bool starts_with(const std::string & s, const std::string & prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// How much of T the architecture's committed tokens X vouch for.
size_t agreement_with(const std::string & t, const std::string & x) {
    if (starts_with(t, x)) {
        return x.size();
    }
    const size_t c = common_prefix(t, x);
    if (c == t.size()) {
        return t.size();  // T is wholly a prefix of X
    }
    // "café" and "cafè" share four bytes, the fourth being the first half of the accented letter,
    // so the floor gives 3 and only "caf" is vouched for.
    return utf8_floor(t, c);
}

// Token counts take precedence; word and segment counts are consulted only when no token is
// committed.
size_t model_committed_len(const vocrit_session & s, const std::string & t) {
    if (s.n_committed_tokens >= 1) {
        if (s.tokens.empty()) {
            return 0;
        }
        // The reported count may exceed the tokens held, so it is capped before indexing.
        const size_t k = std::min(static_cast<size_t>(s.n_committed_tokens), s.tokens.size());
        std::string x;
        for (size_t i = 0; i < k; ++i) {
            x += s.tokens[i].text;
        }
        // Token texts often carry a leading word space that the result text trims.
        if (!starts_with(t, x) && !x.empty() && x[0] == ' ' && (t.empty() || t[0] != ' ')) {
            x.erase(0, 1);
        }
        return agreement_with(t, x);
    }
    // Word and segment counts work all or nothing: 4 committed of 5 words gives 0, while 5 of 5
    // settles the whole text.
    const bool words_done = s.n_committed_words >= 1 && static_cast<size_t>(s.n_committed_words) >= s.words.size();
    const bool segments_done =
        s.n_committed_segments >= 1 && static_cast<size_t>(s.n_committed_segments) >= s.segments.size();
    return words_done || segments_done ? t.size() : 0;
}

// Each call queues t as a new hypothesis, so running it twice on the same text counts as two
// agreeing votes.
size_t agreed_len(vocrit_session & s, const std::string & t) {
    const size_t depth = s.agreement_depth == 0 ? 3 : static_cast<size_t>(s.agreement_depth);
    // With a depth of 1 a hypothesis needs no second opinion, so the whole text is stable and the
    // queue stays untouched.
    if (depth == 1) {
        return t.size();
    }
    s.hypotheses.push_back(t);
    while (s.hypotheses.size() > depth) {
        s.hypotheses.pop_front();
    }
    if (s.hypotheses.size() < depth) {
        return 0;
    }
    const std::string & oldest = s.hypotheses.front();
    size_t d = oldest.size();
    for (size_t i = 1; i < s.hypotheses.size(); ++i) {
        // Comparing every later entry with the oldest is enough to find the prefix they all share.
        // For "the cat", "the cap" and "the car sat" the lengths are 7, then 6, then 6, leaving
        // "the ca".
        d = std::min(d, utf8_floor(oldest, common_prefix(oldest, s.hypotheses[i])));
    }
    return utf8_floor(t, std::min(d, t.size()));
}

// Returns before agreed_len when the policy commits nothing, so no hypotheses are queued under
// that policy. A missing model or architecture leaves the name null, which selects agreement.
size_t candidate_stable_len(vocrit_session & s, const std::string & t) {
    if (s.text_policy == k_policy_commit_nothing) {
        return 0;
    }
    const char * name = s.model != nullptr && s.model->arch != nullptr ? s.model->arch->name : nullptr;
    const int32_t strategy = commit_strategy_for(name);
    if (commits_by_model_counts(strategy)) {
        return model_committed_len(s, t);
    }
    if (strategy == k_commit_by_agreement) {
        return agreed_len(s, t);
    }
    return 0;
}

}  // namespace

int32_t commit_strategy_for(const char * arch_name) {
    if (arch_name != nullptr) {
        for (const StrategyEntry & e : k_strategies) {
            if (std::strcmp(e.arch, arch_name) == 0) {
                return e.strategy;
            }
        }
    }
    return k_commit_by_agreement;
}

size_t utf8_floor(const std::string & s, size_t pos) {
    pos = std::min(pos, s.size());
    // The end of the string counts as a boundary and is never indexed. In a lone two-byte
    // character, position 1 moves back to 0 while position 2 stays.
    while (pos > 0 && pos < s.size() && is_continuation(static_cast<unsigned char>(s[pos]))) {
        --pos;
    }
    return pos;
}

// Must see the session with full_text already updated. The copies taken first let the end of the
// function detect any difference, whichever branch ran.
PolicyChange apply_stream_text_policy(vocrit_session & s, bool final) {
    const std::string committed_before = s.committed_text;
    const std::string tentative_before = s.tentative_text;
    PolicyChange change;
    const std::string & t = s.full_text;

    // Without a result only the tentative tail is dropped; committed_text and stable_len keep
    // their values.
    if (!s.has_result) {
        s.tentative_text.clear();
    } else if (!final) {
        const size_t d = candidate_stable_len(s, t);
        // A new hypothesis can be shorter than the one stable_len was measured on, so the offset
        // is clamped to t and realigned to a character start.
        const size_t stable = utf8_floor(t, std::min<uint64_t>(s.stable_len, t.size()));
        const size_t next = utf8_floor(t, std::min(d, t.size()));
        size_t point = stable;
        // Once the committed text no longer matches the hypothesis it is never taken back.
        if (stable < next && s.committed_text.size() == stable && t.compare(0, stable, s.committed_text) == 0) {
            // With "the" committed, t "the cat sat" and next at 7, this appends " cat" and leaves
            // " sat" as the tentative tail.
            s.committed_text.append(t, stable, next - stable);
            s.stable_len = next;
            point = next;
            change.committed_changed = true;
        }
        s.tentative_text.assign(t, point, std::string::npos);
    } else {
        // On the final call, text committed earlier is only extended, and only if the final text
        // begins with it; otherwise it stays as it was. With nothing committed yet, or under the
        // commit-nothing policy, the whole final text is taken.
        if (s.text_policy != k_policy_commit_nothing && !s.committed_text.empty()) {
            if (starts_with(t, s.committed_text) && t.size() > s.committed_text.size()) {
                s.committed_text.append(t, s.committed_text.size(), std::string::npos);
                change.committed_changed = true;
            }
        } else {
            change.committed_changed = s.committed_text != t;
            s.committed_text = t;
        }
        s.stable_len = t.size();
        s.tentative_text.clear();
    }
    change.committed_changed = change.committed_changed || s.committed_text != committed_before;
    change.tentative_changed = s.tentative_text != tentative_before;
    return change;
}

void publish_observable_delta(vocrit_session & s, vocrit_stream_update * update, const StreamBefore & before,
                              const PolicyChange & change) {
    const bool changed = s.has_result != before.has_result || s.full_text != before.text ||
                         change.committed_changed || change.tentative_changed;
    // The hook may have raised the revision itself; comparing with the value saved before it ran
    // keeps one call from counting twice.
    const bool hook_raised = s.revision != before.revision;
    if (changed) {
        if (!hook_raised) {
            ++s.revision;
        }
        if (update != nullptr) {
            update->changed = true;
        }
    } else if (update != nullptr) {
        if (abi::byte_bool(update->changed)) {
            // The hook saw a change the core cannot (timing, counts): count it once.
            if (!hook_raised) {
                ++s.revision;
            }
            update->changed = true;
        } else {
            // A revision raised by the hook is reported as a change even if the hook left the flag
            // unset.
            update->changed = hook_raised;
        }
    }
    if (update != nullptr) {
        update->revision = s.revision;
        // The flags lie past the 40-byte minimum: never write beyond the caller's struct.
        if (update->struct_size > 40) {
            update->committed_changed = change.committed_changed;
        }
        // Tested separately because a 41-byte struct has room for the first flag but not this one.
        if (update->struct_size > 41) {
            update->tentative_changed = change.tentative_changed;
        }
    }
}

}  // namespace vocrit
