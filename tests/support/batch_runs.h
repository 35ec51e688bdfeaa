// Batch runs through the public interface and their comparison with runs one clip at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/tiny_session.h"
#include "vocrit.h"

namespace vocrit::testing {

// A clip's outcome: the run's status and its full text.
struct RunResult {
    int status;
    std::string text;
    bool operator==(const RunResult & o) const { return status == o.status && text == o.text; }
};

// What a run leaves in the result getters: status, full and raw text, segment count, and
// whether it was truncated (not compared: batch items do not say).
struct RunOutcome {
    int status;
    std::string full, raw;
    int n_segments;
    bool truncated = false;
    bool operator==(const RunOutcome & o) const {
        return status == o.status && full == o.full && raw == o.raw && n_segments == o.n_segments;
    }
};

inline std::ostream & operator<<(std::ostream & os, const RunOutcome & o) {
    return os << "{" << o.status << ", \"" << o.full << "\", \"" << o.raw << "\", " << o.n_segments << "}";
}

// Runs `pcm` and reads its outcome.
inline RunOutcome run_outcome(vocrit_session * s, const std::vector<float> & pcm, const vocrit_run_params * p = nullptr) {
    RunOutcome o;
    o.status = vocrit_run(s, pcm.data(), static_cast<int>(pcm.size()), p);
    o.full = vocrit_full_text(s);
    o.raw = vocrit_raw_text(s);
    o.n_segments = vocrit_n_segments(s);
    o.truncated = vocrit_was_truncated(s);
    return o;
}

// The outcome of batch item `i`.
inline RunOutcome batch_outcome(vocrit_session * s, int i) {
    return {vocrit_batch_status(s, i), vocrit_batch_full_text(s, i), vocrit_batch_raw_text(s, i),
            vocrit_batch_n_segments(s, i)};
}

// Runs `clips` as one batch (an empty clip passed as a null pointer); the call's own status goes
// to `call` when given. One outcome a clip, as the batch reports them.
inline std::vector<RunResult> batched(vocrit_session * s, const std::vector<std::vector<float>> & clips,
                                      const vocrit_run_params * p, vocrit_status * call = nullptr) {
    std::vector<const float *> pcm;
    std::vector<int> counts;
    for (const auto & c : clips) {
        pcm.push_back(c.empty() ? nullptr : c.data());
        counts.push_back((int) c.size());
    }
    const vocrit_status st = vocrit_run_batch(s, pcm.data(), counts.data(), (int) clips.size(), p);
    if (call != nullptr) *call = st;
    std::vector<RunResult> out;
    for (int i = 0; i < vocrit_batch_n_results(s); ++i) {
        out.push_back({vocrit_batch_status(s, i), vocrit_batch_full_text(s, i)});
    }
    return out;
}

// The same outcomes, clip by clip.
inline void expect_same(const std::vector<RunResult> & a, const std::vector<RunResult> & b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].status, b[i].status) << i;
        EXPECT_EQ(a[i].text, b[i].text) << i;
    }
}

// Runs `clips` one at a time (an empty clip passed as a null pointer): each run's status, and its
// full text where the run produced one.
inline std::vector<RunResult> serial(vocrit_session * s, const std::vector<std::vector<float>> & clips,
                                     const vocrit_run_params * p = nullptr) {
    std::vector<RunResult> out;
    for (const auto & c : clips) {
        const vocrit_status st = vocrit_run(s, c.empty() ? nullptr : c.data(), (int) c.size(), p);
        out.push_back({st, st == VOCRIT_OK || st >= VOCRIT_ERR_OUTPUT_TRUNCATED ? vocrit_full_text(s) : ""});
    }
    return out;
}

// Runs `clips` one at a time and then as one batch: the batch call succeeds and every clip
// has its serial outcome. Returns the serial outcomes.
inline std::vector<RunResult> expect_batch_like_serial(vocrit_session * s, const std::vector<std::vector<float>> & clips,
                                                       const vocrit_run_params * p = nullptr) {
    const std::vector<RunResult> one_by_one = serial(s, clips, p);
    vocrit_status call = VOCRIT_ERR_INVALID_ARG;
    expect_same(batched(s, clips, p, &call), one_by_one);
    EXPECT_EQ(call, VOCRIT_OK);
    return one_by_one;
}

// With an abort callback that stops after three calls, a batch of `clips` and then a run of
// `clip` are both aborted (the callback is removed again). Returns the calls the run made.
inline int expect_abort_stops_batch_and_run(vocrit_session * s, const std::vector<std::vector<float>> & clips,
                                            const std::vector<float> & clip) {
    int calls = 0;
    vocrit_set_abort_callback(
        s, [](void * u) { return ++*static_cast<int *>(u) > 3; }, &calls);
    vocrit_status call = VOCRIT_OK;
    batched(s, clips, nullptr, &call);
    EXPECT_EQ(call, VOCRIT_ERR_ABORTED);
    calls = 0;
    EXPECT_EQ(vocrit_run(s, clip.data(), (int) clip.size(), nullptr), VOCRIT_ERR_ABORTED);
    vocrit_set_abort_callback(s, nullptr, nullptr);  // `calls` goes with this call
    return calls;
}

// A result's token: id and times.
struct TimedToken {
    int id;
    int64_t t0, t1;
    bool operator==(const TimedToken & o) const { return id == o.id && t0 == o.t0 && t1 == o.t1; }
};

// The tokens of the last run, or of batch item `item`.
inline std::vector<TimedToken> timed_tokens(const vocrit_session * s, int item = -1) {
    std::vector<TimedToken> out;
    const int n = item < 0 ? vocrit_n_tokens(s) : vocrit_batch_n_tokens(s, item);
    for (int i = 0; i < n; ++i) {
        vocrit_token t;
        vocrit_token_init(&t);
        EXPECT_EQ(item < 0 ? vocrit_get_token(s, i, &t) : vocrit_batch_get_token(s, item, i, &t), VOCRIT_OK);
        out.push_back({t.id, t.t0_ms, t.t1_ms});
    }
    return out;
}

// Runs `clips` one at a time (each must succeed) and then as one batch: every item succeeds
// with its single run's text and tokens.
inline void expect_batch_like_single_runs(vocrit_session * s, const std::vector<std::vector<float>> & clips) {
    std::vector<std::vector<TimedToken>> single;
    std::vector<std::string> texts;
    std::vector<const float *> pcm;
    std::vector<int> counts;
    for (const auto & c : clips) {
        ASSERT_EQ(vocrit_run(s, c.data(), static_cast<int>(c.size()), nullptr), VOCRIT_OK);
        single.push_back(timed_tokens(s));
        texts.push_back(vocrit_full_text(s));
        pcm.push_back(c.data());
        counts.push_back(static_cast<int>(c.size()));
    }
    const int n = static_cast<int>(clips.size());
    ASSERT_EQ(vocrit_run_batch(s, pcm.data(), counts.data(), n, nullptr), VOCRIT_OK);
    ASSERT_EQ(vocrit_batch_n_results(s), n);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(vocrit_batch_status(s, i), VOCRIT_OK);
        EXPECT_EQ(timed_tokens(s, i), single[static_cast<size_t>(i)]) << i;
        EXPECT_EQ(vocrit_batch_full_text(s, i), texts[static_cast<size_t>(i)]) << i;
    }
}

// One model (the file at `path`, on the CPU), two sessions running `clips` `reps` times over at
// once on two threads: each computes on its own backend instance and caches, so every outcome
// equals the first session's serial one. Logs go to the default sink (a capture is not made for
// several threads).
inline void expect_two_sessions_like_serial(const std::string & path, const std::vector<std::vector<float>> & clips,
                                            int reps) {
    SharedModelSessions shared(path, 1);
    ASSERT_TRUE(shared.ok);
    vocrit_session * const * s = shared.s;
    const std::vector<RunResult> want = serial(s[0], clips);
    std::vector<RunResult> got[2];
    std::thread workers[2];
    for (int k = 0; k < 2; ++k) {
        workers[k] = std::thread([&, k]() {
            for (int rep = 0; rep < reps; ++rep) {
                for (const RunResult & r : serial(s[k], clips)) got[k].push_back(r);
            }
        });
    }
    for (std::thread & w : workers) w.join();
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(got[k].size(), clips.size() * static_cast<size_t>(reps)) << k;
        for (size_t i = 0; i < got[k].size(); ++i) {
            EXPECT_EQ(got[k][i].status, want[i % clips.size()].status) << k << " " << i;
            EXPECT_EQ(got[k][i].text, want[i % clips.size()].text) << k << " " << i;
        }
    }
}

}  // namespace vocrit::testing
