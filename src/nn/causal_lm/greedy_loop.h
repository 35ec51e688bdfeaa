// Greedy decoding of one sequence after its prompt has been prefilled into a single-sequence
// KV cache: one step graph per token, attending a window of the cache that doubles (and the
// cache with it) when the sequence reaches its end.
#pragma once

#include <functional>
#include <vector>

#include "core/exec/encdec_step_loop.h"  // AbortHook
#include "vocrit.h"

struct ggml_tensor;
struct ggml_cgraph;
struct ggml_backend_sched;

namespace vocrit {
class CpuThreads;
}  // namespace vocrit

namespace vocrit::causal_lm {

// The step graph's handles, allocated on the scheduler by the caller's builder.
struct GreedyStepIO {
    ggml_tensor * token = nullptr;     // I32 [1]: the token fed
    ggml_tensor * position = nullptr;  // I32 [1]: its rotary position
    ggml_tensor * kv_index = nullptr;  // I64 [1]: the cache row written
    ggml_tensor * mask = nullptr;      // F16 [window]: 0 open, -inf closed
    ggml_tensor * argmax = nullptr;    // I32 [1]: the greedy choice
    ggml_cgraph * graph = nullptr;
};

struct GreedyLoopParams {
    int n_prompt = 0;  // prompt length: the first generated token sits at this position
    int budget = 0;    // most tokens in the list (the first one included)
    int n_ctx = 0;     // positions never passed: the window stops doubling here
    int window = 0;    // the first window (the step graph's mask width)
    int eos_id = -1;
    const char * tag = "decode";  // prefix of the warnings ("<tag>: output truncated ...")
};

// (Re)builds the step graph for a window and allocates it; 0 or a status.
using GreedyStepBuilder = std::function<vocrit_status(int window, GreedyStepIO & io)>;
// Makes sure the cache holds at least `window` positions (growing it, rows kept); 0 or a status.
using GreedyCacheGrower = std::function<vocrit_status(int window)>;
// Called after each computed step with its position (for dumps); may be empty.
using GreedyStepObserver = std::function<void(int position, const GreedyStepIO & io)>;

struct GreedyLoopOutcome {
    bool ended = false;     // the end token came
    bool repeated = false;  // the repetition guard stopped it (the repeats cut)
    bool truncated = false; // the budget or the context stopped it (its repeating tail trimmed)
    int steps = 0;
};

// Runs the loop on `tokens`, which holds the first token (from the prefill): nothing happens
// when it is the end token. Each step checks `abort` (13), feeds the last token at the next
// position, opens the mask (the prompt and the token at the first step, one more column after),
// computes (8 on failure, logged) and appends the choice; it ends at the end token, at the
// repetition guard, when the list reaches the budget, or when the position reaches a window
// that cannot double past n_ctx. A full window below n_ctx doubles (capped at n_ctx) after
// `grow` and `build`. The cache's fill counters are the caller's (see on_step). Returns 0 or
// the first failing status; a truncation is logged as a warning with the token count.
vocrit_status run_greedy_step_loop(const AbortHook & abort, ggml_backend_sched * sched, CpuThreads * threads, const GreedyLoopParams & p,
                                   const GreedyStepBuilder & build, const GreedyCacheGrower & grow,
                                   const GreedyStepObserver & on_step, std::vector<int> & tokens,
                                   GreedyLoopOutcome & outcome);

}  // namespace vocrit::causal_lm
