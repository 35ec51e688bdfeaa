/*
 * Decodes a batch by running one prebuilt graph repeatedly until no active sequence can continue.
 * Each round uploads tokens, positions, cache rows and mask, computes, reads the choices back and
 * updates the per-sequence state for the next round. The arguments are checked first, so a
 * rejected call leaves the outputs untouched. The batch never shrinks: stopped sequences stay in
 * the graph and their choices are ignored. Afterwards each sequence gets a stop reason, and those
 * stopped by a limit have a repeating tail trimmed.
 */
#include "nn/causal_lm/step_loop.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "core/base/log.h"
#include "core/exec/graph_compute.h"
#include "core/exec/repetition.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace vocrit::causal_lm {
namespace {

const char * const kTag = "batched decode";
constexpr ggml_fp16_t kF16Zero = 0x0000;
constexpr ggml_fp16_t kF16NegInf = 0xFC00;

// The loop copies flat arrays from offset 0, hence the demand for contiguous tensors of exactly n
// elements. Only the count is compared, so [n_seq] and [1, n_seq] both pass.
bool handle_ok(const ggml_tensor * t, ggml_type type, int64_t n) {
    return t != nullptr && t->type == type && t->buffer != nullptr && ggml_is_contiguous(t) &&
           ggml_nelements(t) == n;
}

// The uploads and the read-back would abort inside ggml on a missing or mis-sized handle.
bool io_ok(const StepBatchedIO & io, int n_seq, int n_kv) {
    return io.graph != nullptr && handle_ok(io.tokens, GGML_TYPE_I32, n_seq) &&
           handle_ok(io.positions, GGML_TYPE_I32, n_seq) && handle_ok(io.kv_indices, GGML_TYPE_I64, n_seq) &&
           handle_ok(io.mask, GGML_TYPE_F16, (int64_t) n_seq * n_kv) &&
           handle_ok(io.next_tokens, GGML_TYPE_I32, n_seq);
}

vocrit_status bad_argument(const char * what) {
    log_msg(VOCRIT_LOG_ERROR, "%s: %s", kTag, what);
    return VOCRIT_ERR_INVALID_ARG;
}

}  // namespace

vocrit_status run_batched_step_loop(const AbortHook & abort, ggml_backend_sched * sched, CpuThreads * threads,
                                    const StepBatchedIO & io, int n_seq, int n_kv, int eot_id,
                                    int max_tokens, const StepBatchedState & state,
                                    std::vector<std::vector<int>> & outputs, StepLoopStats * stats,
                                    std::vector<char> * stop_reasons) {
    if (sched == nullptr || n_seq < 1 || n_kv < 1) {
        return bad_argument("no scheduler, sequences or cache positions");
    }
    const size_t n = (size_t) n_seq;
    if (state.active.size() < n || state.tokens.size() < n || state.positions.size() < n || outputs.size() < n) {
        return bad_argument("the start state or the output lists do not cover every sequence");
    }
    if (!io_ok(io, n_seq, n_kv)) {
        return bad_argument("step graph lacks a handle or has inputs not sized for the batch");
    }
    const auto start = std::chrono::steady_clock::now();

    std::vector<int32_t> tokens(state.tokens.begin(), state.tokens.begin() + (long) n);
    std::vector<int32_t> positions(state.positions.begin(), state.positions.begin() + (long) n);
    std::vector<char> active(n, 0);
    // Everything starts as done; only active sequences are reopened below.
    std::vector<char> done(n, 1);
    std::vector<char> repeated(n, 0);
    std::vector<ggml_fp16_t> mask(n * (size_t) n_kv, kF16NegInf);
    for (size_t s = 0; s < n; ++s) {
        active[s] = state.active[s] != 0;
        if (!active[s]) {
            continue;
        }
        // A sequence that starts on the end token gets nothing appended.
        done[s] = tokens[s] == eot_id;
        const int p = positions[s];
        if (p >= 0) {
            // Position 5 opens columns 0 to 5: the five rows before it and the one this step
            // writes. The clamp keeps a position beyond the cache from opening columns of the next
            // sequence.
            std::fill_n(mask.begin() + (long) (s * (size_t) n_kv), std::min(p, n_kv - 1) + 1, kF16Zero);
        }
        // A sequence with no free row left cannot take a step without writing past its block.
        if (p >= n_kv) {
            done[s] = 1;
        }
    }

    std::vector<int64_t> rows(n, 0);
    std::vector<int32_t> next(n, 0);
    int steps = 0;
    for (;;) {
        // Asked before every computation, so an abort falls between steps and the lists hold whole
        // steps only.
        if (abort.requested && abort.requested()) {
            if (abort.aborted != nullptr) {
                *abort.aborted = true;
            }
            return VOCRIT_ERR_ABORTED;
        }
        // Finished and inactive sequences ride along with their last values; their row is
        // kept inside the block (a sequence stopped at capacity would otherwise carry n_kv).
        for (size_t s = 0; s < n; ++s) {
            rows[s] = std::clamp<int64_t>(positions[s], 0, (int64_t) n_kv - 1);
        }
        ggml_backend_tensor_set(io.tokens, tokens.data(), 0, n * sizeof(int32_t));
        ggml_backend_tensor_set(io.positions, positions.data(), 0, n * sizeof(int32_t));
        ggml_backend_tensor_set(io.kv_indices, rows.data(), 0, n * sizeof(int64_t));
        ggml_backend_tensor_set(io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (compute_graph(sched, io.graph, threads) != GGML_STATUS_SUCCESS) {
            return VOCRIT_ERR_BACKEND;
        }
        ggml_backend_tensor_get(io.next_tokens, next.data(), 0, n * sizeof(int32_t));
        // The exit test comes after the computation, so at least one step runs even when every
        // sequence is already done.
        ++steps;

        bool any_continues = false;
        for (size_t s = 0; s < n; ++s) {
            // Skipping also freezes the token, position and mask row that a stopped sequence feeds
            // to later steps.
            if (!active[s] || done[s]) {
                continue;
            }
            const int32_t t = next[s];
            tokens[s] = t;
            outputs[s].push_back(t);
            positions[s] += 1;
            const int p = positions[s];
            // p is now the row the next step writes, and its token must be able to attend to
            // itself. At p = n_kv the index would land on the next sequence's first column.
            if (p >= 0 && p < n_kv) {
                mask[s * (size_t) n_kv + (size_t) p] = kF16Zero;
            }
            // The order sets the reason: the end token wins over repetition, and repetition over
            // the limits. The budget is tested after the append, so with max_tokens 3 and two
            // tokens already listed, one step brings the list to 3 and the sequence stops.
            if (t == eot_id) {
                done[s] = 1;
            } else if (stop_on_repetition(outputs[s], kTag, VOCRIT_LOG_WARN)) {
                done[s] = 1;
                repeated[s] = 1;
            } else if ((int64_t) outputs[s].size() < (int64_t) max_tokens && p < n_kv) {
                any_continues = true;
            } else {
                done[s] = 1;
            }
        }
        if (!any_continues) {
            break;
        }
    }

    // Filled on success only, and before the trimming, so steps can exceed the tokens left in a
    // list.
    if (stats != nullptr) {
        stats->steps = steps;
        stats->elapsed_us = (int64_t) std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
    }
    std::vector<char> reasons(n, kStopEnd);
    for (size_t s = 0; s < n; ++s) {
        // done does not tell the causes apart, so the last token is compared; this also covers a
        // sequence that started on the end token.
        if (!active[s] || tokens[s] == eot_id) {
            continue;
        }
        if (repeated[s]) {
            reasons[s] = kStopRepetition;
        } else {
            reasons[s] = kStopLimit;
            // The lists are trimmed whether or not the caller asked for reasons.
            trim_repetition_at_budget_stop(outputs[s], kTag, VOCRIT_LOG_WARN);
        }
    }
    if (stop_reasons != nullptr) {
        *stop_reasons = reasons;
    }
    return VOCRIT_OK;
}

}  // namespace vocrit::causal_lm
