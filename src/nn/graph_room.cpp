#include "nn/graph_room.h"

#include <unordered_set>
#include <vector>

#include "core/base/log.h"

namespace vocrit::nn {

size_t ctx_free_bytes(const ggml_context * ctx) {
    const size_t size = ggml_get_mem_size(ctx);
    const size_t used = ggml_used_mem(ctx);
    return used < size ? size - used : 0;
}

bool ctx_has_room(ggml_context * ctx, size_t n_tensors, size_t extra) {
    return ctx != nullptr && ctx_free_bytes(ctx) >= n_tensors * ggml_tensor_overhead() + extra;
}

ggml_cgraph * new_graph_checked(ggml_context * ctx, size_t size, const char * tag) {
    // The graph object is one more context object with its own header.
    if (!ctx_has_room(ctx, 1, ggml_graph_overhead_custom(size, false))) {
        log_msg(VOCRIT_LOG_ERROR, "%s: ggml_new_graph_custom failed", tag);
        return nullptr;
    }
    ggml_cgraph * g = ggml_new_graph_custom(ctx, size, false);
    if (g == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "%s: ggml_new_graph_custom failed", tag);
    }
    return g;
}

bool expand_checked(ggml_cgraph * graph, std::initializer_list<ggml_tensor *> roots, const char * tag) {
    // Nodes and leaves are counted as ggml's graph walk files them (a leaf is an operation-less
    // tensor that is not a parameter); the graph is expected to be fresh.
    std::unordered_set<const ggml_tensor *> seen;
    std::vector<const ggml_tensor *> stack;
    size_t n_nodes = static_cast<size_t>(ggml_graph_n_nodes(graph));
    size_t n_leafs = 0;
    for (ggml_tensor * r : roots) {
        if (r != nullptr) {
            stack.push_back(r);
        }
    }
    while (!stack.empty()) {
        const ggml_tensor * t = stack.back();
        stack.pop_back();
        if (!seen.insert(t).second) {
            continue;
        }
        if (t->op == GGML_OP_NONE && (t->flags & GGML_TENSOR_FLAG_PARAM) == 0) {
            ++n_leafs;
        } else {
            ++n_nodes;
        }
        for (const ggml_tensor * s : t->src) {
            if (s != nullptr) {
                stack.push_back(s);
            }
        }
    }
    // The scheduler that runs the graph is made with the same size and keeps one slot per
    // node and leaf together: both must fit at once, not only each on its own.
    const size_t size = static_cast<size_t>(ggml_graph_size(graph));
    if (n_nodes + n_leafs > size) {
        log_msg(VOCRIT_LOG_ERROR, "%s: the graph needs %zu nodes and %zu leaves, more than its %zu", tag, n_nodes,
                n_leafs, size);
        return false;
    }
    for (ggml_tensor * r : roots) {
        if (r != nullptr) {
            ggml_build_forward_expand(graph, r);
        }
    }
    return true;
}

}  // namespace vocrit::nn
