#include "core/backend/graph_pieces.h"

#include <algorithm>

namespace vocrit {

namespace {

// A barrier on a few threads, in multiply-adds of one core.
constexpr int64_t k_node_work = int64_t{1} << 15;

}  // namespace

int64_t node_work(const ggml_tensor * node) {
    const int64_t elements = ggml_nelements(node);
    int64_t work = elements;
    const ggml_tensor * a = node->src[0];
    switch (node->op) {
        case GGML_OP_MUL_MAT:
        case GGML_OP_MUL_MAT_ID:
            work = a != nullptr ? elements * a->ne[0] : elements;
            break;
        case GGML_OP_OUT_PROD:
            work = a != nullptr ? elements * a->ne[1] : elements;
            break;
        case GGML_OP_FLASH_ATTN_EXT: {
            const ggml_tensor * k = node->src[1];
            const ggml_tensor * v = node->src[2];
            if (a != nullptr && k != nullptr && v != nullptr) {
                work = a->ne[1] * a->ne[2] * a->ne[3] * k->ne[1] * (a->ne[0] + v->ne[0]);
            }
            break;
        }
        case GGML_OP_CUSTOM: {
            int64_t widest = 1;
            for (const ggml_tensor * s : node->src) {
                if (s != nullptr) {
                    widest = std::max(widest, s->ne[0]);
                }
            }
            work = elements * widest;
            break;
        }
        default:
            break;
    }
    return work + k_node_work;
}

int piece_end(const ggml_cgraph * graph, int i_first, int64_t work) {
    ggml_cgraph * g = const_cast<ggml_cgraph *>(graph);
    const int n = ggml_graph_n_nodes(g);
    int64_t sum = 0;
    for (int i = std::max(0, i_first); i < n; ++i) {
        sum += node_work(ggml_graph_node(g, i));
        if (sum >= work) {
            return i + 1;
        }
    }
    return n;
}

}  // namespace vocrit
