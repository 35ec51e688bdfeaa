/*
 * Generates tokens one at a time by feeding the last token back into a step graph and appending
 * the graph's choice. The step position starts at the prompt length and serves as rotary position,
 * cache row and newest open mask column alike. When it reaches the window's end, the cache is
 * grown, the graph rebuilt and the mask widened, in that order, before the step is fed. The token
 * list is both input and result, and the outcome records why the loop stopped.
 */
#include "nn/causal_lm/greedy_loop.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/base/log.h"
#include "core/exec/graph_compute.h"
#include "core/exec/repetition.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace vocrit::causal_lm {
namespace {

bool handle_ok(const ggml_tensor * t, ggml_type type, int64_t n) {
    return t != nullptr && t->type == type && t->buffer != nullptr && ggml_is_contiguous(t) &&
           ggml_nelements(t) == n;
}

// The uploads and the read-back would abort inside ggml on a missing or mis-sized handle.
bool io_ok(const GreedyStepIO & io, int window) {
    return io.graph != nullptr && handle_ok(io.token, GGML_TYPE_I32, 1) && handle_ok(io.position, GGML_TYPE_I32, 1) &&
           handle_ok(io.kv_index, GGML_TYPE_I64, 1) && handle_ok(io.mask, GGML_TYPE_F16, window) &&
           handle_ok(io.argmax, GGML_TYPE_I32, 1);
}

vocrit_status build_checked(const GreedyStepBuilder & build, int window, GreedyStepIO & io, const char * tag) {
    // Resetting first keeps handles of the previous graph from passing the check when a builder
    // leaves some unset.
    io = GreedyStepIO{};
    const vocrit_status st = build(window, io);
    if (st != VOCRIT_OK) return st;
    if (!io_ok(io, window)) {
        log_msg(VOCRIT_LOG_ERROR, "%s: step graph handles do not match the %d-position window", tag, window);
        return VOCRIT_ERR_GGUF_LOAD;
    }
    return VOCRIT_OK;
}

}  // namespace

vocrit_status run_greedy_step_loop(const AbortHook & abort, ggml_backend_sched * sched, CpuThreads * threads, const GreedyLoopParams & p,
                                   const GreedyStepBuilder & build, const GreedyCacheGrower & grow,
                                   const GreedyStepObserver & on_step, std::vector<int> & tokens,
                                   GreedyLoopOutcome & outcome) {
    outcome = GreedyLoopOutcome{};
    if (sched == nullptr || tokens.empty() || p.n_prompt < 0 || p.window < 1 || !build) {
        log_msg(VOCRIT_LOG_ERROR, "%s: invalid greedy loop arguments", p.tag);
        return VOCRIT_ERR_INVALID_ARG;
    }
    // Nothing is built or computed in this case, and the step count stays 0.
    if (tokens.back() == p.eos_id) {
        outcome.ended = true;
        return VOCRIT_OK;
    }
    int window = p.window;
    GreedyStepIO io;
    vocrit_status st = build_checked(build, window, io, p.tag);
    if (st != VOCRIT_OK) return st;
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t ninf = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask((size_t) window, ninf);
    int j = p.n_prompt;
    // The budget counts the token from the prefill, so a budget of 4 with one token in the list
    // allows at most 3 steps.
    while ((int) tokens.size() < p.budget) {
        if (abort.requested && abort.requested()) {
            if (abort.aborted != nullptr) *abort.aborted = true;
            return VOCRIT_ERR_ABORTED;
        }
        // With a window of 4 and n_ctx 6, position 4 widens the window to 6, and position 6 ends
        // the loop as truncated. The doubling is done in 64 bits so that it cannot overflow before
        // the cap.
        if (j >= window) {
            if (window >= p.n_ctx) break;
            window = (int) std::min<int64_t>((int64_t) window * 2, p.n_ctx);
            if (grow && (st = grow(window)) != VOCRIT_OK) return st;
            // The rebuild must follow the growth: kv_grow replaces the cache's tensors, and a
            // graph built before it would still refer to the released ones.
            if ((st = build_checked(build, window, io, p.tag)) != VOCRIT_OK) return st;
            mask.resize((size_t) window, ninf);
        }
        // After a prompt of 3, the first step opens columns 0 to 3 and the next one adds column 4.
        // Opened columns survive a resize, which closes just the added ones.
        if (j == p.n_prompt) {
            std::fill(mask.begin(), mask.begin() + std::min<ptrdiff_t>((ptrdiff_t) j + 1, window), zero);
        } else {
            mask[(size_t) j] = zero;
        }
        const int32_t id = tokens.back();
        const int32_t pos = j;
        const int64_t row = j;
        ggml_backend_tensor_set(io.token, &id, 0, sizeof id);
        ggml_backend_tensor_set(io.position, &pos, 0, sizeof pos);
        ggml_backend_tensor_set(io.kv_index, &row, 0, sizeof row);
        ggml_backend_tensor_set(io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        const ggml_status gs = compute_graph(sched, io.graph, threads);
        if (gs != GGML_STATUS_SUCCESS) {
            log_msg(VOCRIT_LOG_ERROR, "%s: step compute failed (%d)", p.tag, (int) gs);
            return VOCRIT_ERR_BACKEND;
        }
        ++outcome.steps;
        // The observer runs before the choice is read, while the step's outputs are still in place
        // and the token list lacks the new token.
        if (on_step) on_step(j, io);
        int32_t next = 0;
        ggml_backend_tensor_get(io.argmax, &next, 0, sizeof next);
        tokens.push_back(next);
        // The end token has already been appended, so it stays in the list.
        if (next == p.eos_id) {
            outcome.ended = true;
            return VOCRIT_OK;
        }
        if (stop_on_repetition(tokens, p.tag, VOCRIT_LOG_WARN)) {
            outcome.repeated = true;
            return VOCRIT_OK;
        }
        ++j;
    }
    outcome.truncated = true;
    log_msg(VOCRIT_LOG_WARN,
            "%s: output truncated at %d tokens — decode reached the generation budget before end-of-stream; the "
            "transcript may be incomplete.",
            p.tag, (int) tokens.size());
    trim_repetition_at_budget_stop(tokens, p.tag, VOCRIT_LOG_WARN);
    return VOCRIT_OK;
}

}  // namespace vocrit::causal_lm
