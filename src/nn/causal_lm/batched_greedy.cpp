/*
 * Turns the prefill's per-sequence choices into the starting state of the greedy step loop, then
 * turns the loop's token lists and stop reasons into session results. A sequence keeps its index
 * throughout, refused clips included, so starts, outputs, reasons and appended results line up.
 * The loop runs first, since collection reads the reasons it fills.
 */
#include "nn/causal_lm/batched_greedy.h"

#include <algorithm>
#include <utility>

#include "core/exec/encdec_step_loop.h"

namespace vocrit::causal_lm {

vocrit_status run_batched_greedy(vocrit_session & s, const StepBatchedIO & io, int n_kv, int eos_id, int budget,
                                 const std::vector<BatchedStart> & starts, std::vector<std::vector<int>> & outputs,
                                 std::vector<char> & reasons, StepLoopStats * stats) {
    const int n = (int) starts.size();
    StepBatchedState state;
    outputs.assign((size_t) n, {});
    for (int i = 0; i < n; ++i) {
        const BatchedStart & b = starts[(size_t) i];
        // Refused clips still take a slot, with token and position 0, so that later sequences do
        // not shift.
        state.active.push_back(b.active ? 1 : 0);
        state.tokens.push_back(b.active ? b.first : 0);
        state.positions.push_back(b.active ? b.position : 0);
        if (b.active) outputs[(size_t) i].push_back(b.first);
    }
    vocrit_session * p = &s;
    AbortHook abort;
    abort.requested = [p]() { return p->abort_cb != nullptr && p->abort_cb(p->abort_user); };
    abort.aborted = &s.aborted;
    return run_batched_step_loop(abort, s.sched, &s.cpu_threads, io, n, n_kv, eos_id, budget, state, outputs, stats, &reasons);
}

vocrit_session::ResultSet status_result(int32_t status) {
    vocrit_session::ResultSet r;
    r.status = status;
    return r;
}

void collect_batch_results(vocrit_session & s, const std::vector<BatchedStart> & starts,
                           const std::vector<char> & reasons, const std::function<int32_t(int)> & inactive_status,
                           const std::function<vocrit_session::ResultSet(int)> & finalize, const BatchTimes * times) {
    const int n = (int) starts.size();
    int active = 0;
    for (const BatchedStart & b : starts) active += b.active ? 1 : 0;
    // At least 1, so a batch of refused clips does not divide by zero. The division drops the
    // remainder: 100 us over 3 active clips gives 33 each.
    const int64_t per = std::max(active, 1);
    for (int i = 0; i < n; ++i) {
        if (!starts[(size_t) i].active) {
            s.batch_results.push_back(status_result(inactive_status(i)));
            continue;
        }
        vocrit_session::ResultSet r = finalize(i);
        // A sequence beyond the end of reasons counts as ended normally and keeps the status
        // finalize gave it.
        const char why = (size_t) i < reasons.size() ? reasons[(size_t) i] : (char) kStopEnd;
        if (why == kStopLimit || why == kStopRepetition) {
            // Set for the whole session by a single cut-off clip, and not cleared here.
            s.truncated = true;
            r.status = why == kStopRepetition ? VOCRIT_ERR_OUTPUT_REPETITION : VOCRIT_ERR_OUTPUT_TRUNCATED;
        }
        if (times != nullptr) {
            r.mel_us = times->mel_us / per;
            r.encode_us = times->encode_us / per;
            r.decode_us = times->decode_us / per;
        }
        s.batch_results.push_back(std::move(r));
    }
}

}  // namespace vocrit::causal_lm
