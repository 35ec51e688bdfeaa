// Batched greedy decoding with a decoder-only language model: after the prompts have been
// prefilled into a batched KV cache, one step graph per token computes the next token of
// every sequence at once.
#pragma once

#include <cstdint>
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

// The step graph's handles, built by the architecture (one token per sequence through
// block_step_batched, ending in the greedy choice) and already allocated on the scheduler.
struct StepBatchedIO {
    ggml_tensor * tokens = nullptr;       // I32 [n_seq]: the token fed to each sequence
    ggml_tensor * positions = nullptr;    // I32 [n_seq]: its rotary position
    ggml_tensor * kv_indices = nullptr;   // I64 [1, n_seq]: the cache row written (within the sequence's block)
    ggml_tensor * mask = nullptr;         // F16 [n_kv, 1, 1, n_seq]
    ggml_tensor * next_tokens = nullptr;  // I32 [n_seq]: the graph's choice
    ggml_tensor * logits = nullptr;       // optional [n_vocab, n_seq] beside the choice; the loop does not read it
    ggml_cgraph * graph = nullptr;
};

// Where each sequence starts.
struct StepBatchedState {
    std::vector<char> active;        // non-zero: the sequence takes part
    std::vector<int32_t> tokens;     // the first token to feed
    std::vector<int32_t> positions;  // the position of that token (rows already in the cache)
};

struct StepLoopStats {
    int32_t steps = 0;       // graph computations
    int64_t elapsed_us = 0;  // from the start of the loop to its end
};

// Why a sequence stopped.
enum StepStopReason : char {
    kStopEnd = 0,         // inactive, or its last token is the end token
    kStopLimit = 1,       // token budget or cache capacity (the repeating tail trimmed)
    kStopRepetition = 2,  // the repetition guard
};

// Feeds the step graph until every active sequence has stopped, appending each sequence's
// tokens (the end token included) to outputs[s]. n_kv is the mask width and the cache
// positions per sequence; max_tokens counts the whole output list, including tokens the caller
// put there. Rows written into the cache always stay inside [0, n_kv) of each sequence's
// block, finished sequences included. Returns 0, 13 when `abort` asks to stop (its flag set),
// 8 when a computation fails, 1 (logged) for handles or vectors that do not match n_seq and
// n_kv; on 13 and 8 the lists keep what was appended. On 0 fills *stats and replaces
// *stop_reasons (one StepStopReason per sequence) when given.
vocrit_status run_batched_step_loop(const AbortHook & abort, ggml_backend_sched * sched, CpuThreads * threads,
                                    const StepBatchedIO & io, int n_seq, int n_kv, int eot_id,
                                    int max_tokens, const StepBatchedState & state,
                                    std::vector<std::vector<int>> & outputs, StepLoopStats * stats,
                                    std::vector<char> * stop_reasons);

}  // namespace vocrit::causal_lm
