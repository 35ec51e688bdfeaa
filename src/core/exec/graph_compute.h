// Where the engine computes its graphs: every compute on a scheduler or a CPU backend the engine
// owns goes through here, so that the CPU backend's thread count is decided before each graph
// and what the graph showed is taken after (cpu_threads.h).
#pragma once

#include "ggml-backend.h"
#include "ggml.h"

namespace vocrit {

class CpuThreads;

// Whether every product of the graph has at most k_few_rows input rows: a decoding step or a
// short prompt, whose many short nodes make the barriers, and so a thread that lost its core, cost
// most. Only such graphs leave threads out for long (thread_policy.h).
constexpr int64_t k_few_rows = 16;
bool graph_is_few_row(const ggml_cgraph * graph);

// ggml_backend_sched_graph_compute, with the thread count of the scheduler's CPU backend decided
// by `threads` when `threads` serves one of the scheduler's backends (otherwise, or with `threads`
// null, the count the backend has).
ggml_status compute_graph(ggml_backend_sched_t sched, ggml_cgraph * graph, CpuThreads * threads);

// ggml_backend_graph_compute on one backend, the same way.
ggml_status compute_graph(ggml_backend_t backend, ggml_cgraph * graph, CpuThreads * threads);

}  // namespace vocrit
