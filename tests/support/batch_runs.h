// Batch runs through the public interface and their comparison with runs one clip at a time.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vocrit.h"

namespace vocrit::testing {

// A clip's outcome: the run's status and its full text.
struct RunResult {
    int status;
    std::string text;
    bool operator==(const RunResult & o) const { return status == o.status && text == o.text; }
};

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

}  // namespace vocrit::testing
