/*
 * Runs greedy decoding after a prefill: sizes the cache window, rebuilds the compute context,
 * builds and allocates one step graph, then lets the shared loop append tokens. The order is
 * fixed, as each stage uses the one before, and a failure returns at once, leaving later timings
 * unset.
 */
#include "core/exec/memory_guard.h"
#include "nn/audio_lm/greedy.h"

#include "core/base/log.h"
#include "core/exec/clock.h"

namespace vocrit::audio_lm {

vocrit_status run_greedy_steps(LmSession & s, const std::function<qwen_decoder::StepGraph(ggml_context *, int)> & build,
                               int T_prompt, int budget, int32_t eos_id, std::vector<int> & tokens,
                               const GreedySteps & steps, qwen_decoder::GreedyStepTimes * times,
                               GreedySetupTimes * setup) {
    GreedySetupTimes own;
    if (setup == nullptr) setup = &own;
    const int n_kv = qwen_decoder::pow2_capacity(T_prompt + budget, s.kv.n_ctx);
    int64_t t = now_us();
    if (nn::reset_compute_ctx(s, steps.ctx_mib) != VOCRIT_OK) {
        log_msg(VOCRIT_LOG_ERROR, "%s", steps.no_ctx);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    setup->ctx_reset_us = now_us() - t;
    t = now_us();
    const qwen_decoder::StepGraph g = build(s.ctx, n_kv);
    // The hook sees the graph even when argmax is missing and the next line rejects it.
    if (steps.on_graph && g.graph != nullptr) steps.on_graph(g.graph);
    if (g.graph == nullptr || g.argmax == nullptr) return VOCRIT_ERR_GGUF_LOAD;
    setup->graph_build_us = now_us() - t;
    t = now_us();
    // This drops the previous graph's allocation, so prefill outputs must have been read by now.
    ggml_backend_sched_reset(s.sched);
    if (!vocrit::alloc_graph(s.sched, g.graph)) {
        log_msg(VOCRIT_LOG_ERROR, "%s", steps.no_room);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    setup->sched_alloc_us = now_us() - t;
    qwen_decoder::GreedyOutcome outcome;
    const vocrit_status st =
        qwen_decoder::run_greedy_steps(s.sched, &s.cpu_threads, g, s.kv, T_prompt, budget, eos_id, tokens, steps.greedy, outcome, times);
    if (st != VOCRIT_OK) return st;
    if (outcome.repetition) s.stopped_by_repetition = true;
    // Repetition sets both flags, a spent budget only this one. Neither is cleared here.
    if (outcome.repetition || outcome.budget_stop) s.truncated = true;
    return VOCRIT_OK;
}

}  // namespace vocrit::audio_lm
