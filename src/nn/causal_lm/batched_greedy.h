// The part of batched recognition that every decoder-only recogniser shares once its prompts are
// in the batched cache: reusing that cache between runs, the greedy step loop from each
// sequence's prefill choice, and one result per clip in the session's batch_results.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/session/session.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "nn/causal_lm/kv_cache.h"
#include "nn/causal_lm/session_kv.h"
#include "nn/causal_lm/step_loop.h"
#include "vocrit.h"

namespace vocrit::causal_lm {

// One sequence of a batch after the batched prefill.
struct BatchedStart {
    bool active = false;   // false: the clip was refused before the prefill
    int32_t first = 0;     // the prefill's greedy choice
    int32_t position = 0;  // rows of its prompt in the cache
};

// The batched step loop on an allocated step graph over starts.size() sequences: each active
// sequence's output list begins with its first token. The abort hook asks the session's
// callback. Returns the loop's status.
vocrit_status run_batched_greedy(vocrit_session & s, const StepBatchedIO & io, int n_kv, int eos_id, int budget,
                                 const std::vector<BatchedStart> & starts, std::vector<std::vector<int>> & outputs,
                                 std::vector<char> & reasons, StepLoopStats * stats);

// A result that carries only a status.
vocrit_session::ResultSet status_result(int32_t status);

// Timings a batch shares out evenly over its active clips.
struct BatchTimes {
    int64_t mel_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
};

// Appends one result per sequence to s.batch_results: inactive_status(i) for a refused clip,
// else finalize(i), whose status becomes 19 (and the session truncated) after a repetition
// stop or 18 after a budget stop. With times, each active clip gets its share of them.
void collect_batch_results(vocrit_session & s, const std::vector<BatchedStart> & starts,
                           const std::vector<char> & reasons, const std::function<int32_t(int)> & inactive_status,
                           const std::function<vocrit_session::ResultSet(int)> & finalize, const BatchTimes * times);

}  // namespace vocrit::causal_lm
