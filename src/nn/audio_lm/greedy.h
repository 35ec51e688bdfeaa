// The single-sequence greedy decoding of the audio-language-model recognisers after their
// prefill: one step graph over the window the run needs, allocated once on the session's
// scheduler, then the shared greedy step loop; the stop reasons become the session's
// truncation and repetition flags.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "nn/audio_lm/recogniser.h"
#include "nn/qwen_decoder/greedy.h"

namespace vocrit::audio_lm {

// What the run asks of its steps and what it logs when the step graph cannot be made.
struct GreedySteps {
    int ctx_mib = 8;               // the step graph's context
    const char * no_ctx = "";      // logged when the context cannot be made
    const char * no_room = "";     // logged when the graph cannot be allocated
    qwen_decoder::GreedyOptions greedy;
    std::function<void(ggml_cgraph *)> on_graph;  // called with every graph built, before it is checked
};

// Time spent before the first step, for the runs that report it.
struct GreedySetupTimes {
    int64_t ctx_reset_us = 0;
    int64_t graph_build_us = 0;
    int64_t sched_alloc_us = 0;
};

// Greedy steps after a prefill of T_prompt rows with `tokens` holding the first choice: the
// step graph from build(ctx, n_kv) over n_kv = the power-of-two window for T_prompt + budget
// in the session's cache. 7 or 4 when the graph cannot be made, else what the loop returns.
vocrit_status run_greedy_steps(LmSession & s, const std::function<qwen_decoder::StepGraph(ggml_context *, int)> & build,
                               int T_prompt, int budget, int32_t eos_id, std::vector<int> & tokens,
                               const GreedySteps & steps, qwen_decoder::GreedyStepTimes * times = nullptr,
                               GreedySetupTimes * setup = nullptr);

}  // namespace vocrit::audio_lm
