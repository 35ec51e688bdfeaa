/*
 * Keeps a running count of what a graph holds, so that each expansion can be checked before ggml
 * is asked to make it. The count is right only while every expansion goes through expand: adding
 * to graph() directly would bypass it.
 */
#include "nn/graph_budget.h"

#include <vector>

#include "core/base/log.h"
#include "nn/graph_room.h"

namespace vocrit::nn {

CountedGraph::CountedGraph(ggml_context * ctx, size_t size, const char * tag) : tag_(tag) {
    graph_ = new_graph_checked(ctx, size, tag);
    size_ = graph_ != nullptr ? static_cast<size_t>(ggml_graph_size(graph_)) : 0;
}

bool CountedGraph::expand(ggml_tensor * t) {
    if (graph_ == nullptr) {
        return false;
    }
    if (t == nullptr) {
        return true;
    }
    // Walk what the expansion would add, as ggml files it: a leaf is an operation-less tensor
    // that is not a parameter, everything else a node.
    std::vector<const ggml_tensor *> added;
    std::vector<const ggml_tensor *> stack{t};
    std::unordered_set<const ggml_tensor *> local;
    size_t nodes = 0;
    size_t leafs = 0;
    while (!stack.empty()) {
        const ggml_tensor * x = stack.back();
        stack.pop_back();
        // seen_ skips what earlier expansions counted, local what this walk has already met, so a
        // tensor feeding two operations counts once.
        if (seen_.count(x) != 0 || !local.insert(x).second) {
            continue;
        }
        added.push_back(x);
        if (x->op == GGML_OP_NONE && (x->flags & GGML_TENSOR_FLAG_PARAM) == 0) {
            ++leafs;
        } else {
            ++nodes;
        }
        for (const ggml_tensor * s : x->src) {
            if (s != nullptr) {
                stack.push_back(s);
            }
        }
    }
    // Nodes and leaves share one limit: with size 8, 5 nodes and 2 leaves held, one more of each
    // makes 9 and is refused.
    if (n_nodes_ + nodes + n_leafs_ + leafs > size_) {
        log_msg(VOCRIT_LOG_ERROR, "%s: the graph needs %zu nodes and %zu leaves, more than its %zu", tag_,
                n_nodes_ + nodes, n_leafs_ + leafs, size_);
        return false;
    }
    // Totals change only after the check, so a refused expansion leaves them as they were.
    n_nodes_ += nodes;
    n_leafs_ += leafs;
    seen_.insert(added.begin(), added.end());
    ggml_build_forward_expand(graph_, t);
    return true;
}

}  // namespace vocrit::nn
