// Batched greedy decoding for encoder-decoder recognisers: one step graph per token position
// for all sequences of a batch at once. The architecture supplies only the graph builder.
#pragma once

#include <functional>
#include <vector>

#include "vocrit.h"

struct ggml_tensor;
struct ggml_cgraph;
struct ggml_backend_sched;

namespace vocrit {

class CpuThreads;

// The step graph and its handles, filled by the architecture's builder.
struct EncDecStepIO {
    ggml_tensor * tokens = nullptr;       // n_seq i32: input token of each sequence
    ggml_tensor * positions = nullptr;    // n_seq i32: position (the same for all)
    ggml_tensor * kv_rows = nullptr;      // n_seq i64: KV-cache row written this step (= position)
    ggml_tensor * mask = nullptr;         // n_seq x capacity f16: 0 visible, -inf hidden
    ggml_tensor * next_tokens = nullptr;  // n_seq i32: the graph's output, read after each step
    ggml_cgraph * graph = nullptr;
};

// Builds (or rebuilds) the step graph for a mask `capacity` rows wide, allocates it on the
// scheduler and sets all six handles. Returns 0 or a status (7 when allocation fails).
using EncDecStepBuilder = std::function<vocrit_status(int capacity, EncDecStepIO & io)>;

// How the loop asks whether the caller wants it to stop. `requested` is polled before every
// step (empty: never); when it returns true, *aborted (if given) is set and the loop returns 13.
// A session passes its abort callback and its aborted flag here.
struct AbortHook {
    std::function<bool()> requested;
    bool * aborted = nullptr;
};

// Runs the prompt (the same forced prefix for every sequence, n_prompt >= 1 tokens, which must
// fit kv_capacity) and then up to max_new_tokens greedy tokens per sequence, appending them to
// tokens_out[s] (end-of-text is never appended). Inactive sequences are carried through the
// graph but produce nothing. On a normal end, *steps_out gets the number of computed steps and
// *status_out one value per sequence: 0 ended (or inactive), 1 out of budget or cache
// (repetition at the tail trimmed), 2 stopped by the repetition guard. Errors (1 bad arguments,
// 13 aborted, 8 compute failure, a builder status) return at once without statuses.
vocrit_status run_batched_encdec_step_loop(const AbortHook & abort, ggml_backend_sched * sched, CpuThreads * threads,
                                           const EncDecStepBuilder & build_step,
                                           const std::vector<int> & prompt, int n_prompt,
                                           int initial_capacity, int max_new_tokens, int kv_capacity,
                                           int eot_id, int n_seq, const std::vector<char> & active,
                                           std::vector<std::vector<int>> & tokens_out,
                                           int * steps_out, std::vector<char> * status_out);

}  // namespace vocrit
