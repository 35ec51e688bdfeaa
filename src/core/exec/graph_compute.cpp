/*
 * Brackets a graph's compute with begin_graph and end_graph on the thread controller when the
 * controller's backend takes part; otherwise the graph goes straight to ggml with the thread count
 * already set. The row test runs before the compute because begin_graph takes its result.
 */
#include "core/exec/graph_compute.h"

#include "core/backend/cpu_threads.h"

namespace vocrit {

namespace {

bool sched_has(ggml_backend_sched_t sched, ggml_backend_t backend) {
    const int n = ggml_backend_sched_get_n_backends(sched);
    for (int i = 0; i < n; ++i) {
        if (ggml_backend_sched_get_backend(sched, i) == backend) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool graph_is_few_row(const ggml_cgraph * graph) {
    ggml_cgraph * g = const_cast<ggml_cgraph *>(graph);
    const int n = ggml_graph_n_nodes(g);
    for (int i = 0; i < n; ++i) {
        const ggml_tensor * node = ggml_graph_node(g, i);
        // Products need a second operand, so a node without one cannot disqualify the graph, and
        // its ne must not be read.
        if (node->src[1] == nullptr) {
            continue;
        }
        // An outer product's rows are its second operand's columns (its rows are summed over).
        if (((node->op == GGML_OP_MUL_MAT || node->op == GGML_OP_MUL_MAT_ID) && node->src[1]->ne[1] > k_few_rows) ||
            (node->op == GGML_OP_OUT_PROD && node->src[1]->ne[0] > k_few_rows)) {
            return false;
        }
    }
    // Reached also by a graph with no products at all. A matrix product with 16 input rows passes;
    // one with 17 has already returned false.
    return true;
}

ggml_status compute_graph(ggml_backend_sched_t sched, ggml_cgraph * graph, CpuThreads * threads) {
    if (threads == nullptr || threads->backend() == nullptr || !sched_has(sched, threads->backend())) {
        return ggml_backend_sched_graph_compute(sched, graph);
    }
    threads->begin_graph(graph_is_few_row(graph), ggml_graph_n_nodes(graph), graph);
    const ggml_status st = ggml_backend_sched_graph_compute(sched, graph);
    // Runs whatever the status, so that a failed compute still closes what begin_graph opened.
    threads->end_graph();
    return st;
}

ggml_status compute_graph(ggml_backend_t backend, ggml_cgraph * graph, CpuThreads * threads) {
    // The null test matters when both backends are null: they compare equal, and the controller
    // would otherwise be used without a backend.
    if (threads == nullptr || threads->backend() != backend || backend == nullptr) {
        return ggml_backend_graph_compute(backend, graph);
    }
    threads->begin_graph(graph_is_few_row(graph), ggml_graph_n_nodes(graph), graph);
    const ggml_status st = ggml_backend_graph_compute(backend, graph);
    threads->end_graph();
    return st;
}

}  // namespace vocrit
