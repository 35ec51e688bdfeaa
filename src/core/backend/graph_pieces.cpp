/*
 * Prices graph nodes from their tensor shapes and walks them in order to find where a piece of the
 * graph ends. Both graph walks use the same price per node, but only the search for a piece's end
 * divides it by the thread count and adds a barrier cost. No tensor data is read.
 */
#include "core/backend/graph_pieces.h"

#include <algorithm>

namespace vocrit {

int64_t node_work(const ggml_tensor * node) {
    const int64_t elements = ggml_nelements(node);
    int64_t work = elements;
    const ggml_tensor * a = node->src[0];
    switch (node->op) {
        case GGML_OP_MUL_MAT:
        case GGML_OP_MUL_MAT_ID:
            // Each result element is a dot product as long as a weight row: a 512 x 1024 weight
            // with 10 input rows gives 10240 * 512 = 5242880.
            work = a != nullptr ? elements * a->ne[0] : elements;
            break;
        case GGML_OP_OUT_PROD:
            work = a != nullptr ? elements * a->ne[1] : elements;
            break;
        case GGML_OP_FLASH_ATTN_EXT: {
            const ggml_tensor * k = node->src[1];
            const ggml_tensor * v = node->src[2];
            if (a != nullptr && k != nullptr && v != nullptr) {
                // Each query-key pair costs one key length for its score and one value length for
                // its sum: 100 queries, 8 heads, 200 keys and lengths of 64 give 160000 * 128 =
                // 20480000.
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
    return work;
}

int64_t graph_work(const ggml_cgraph * graph, int64_t enough) {
    ggml_cgraph * g = const_cast<ggml_cgraph *>(graph);
    const int n = ggml_graph_n_nodes(g);
    int64_t work = 0;
    // The test precedes each addition, so the sum can end above enough by part of the last node's
    // work.
    for (int i = 0; i < n && work < enough; ++i) {
        work += node_work(ggml_graph_node(g, i));
    }
    return work;
}

namespace {

// A node the CPU backend passes over: it computes nothing and has no barrier after it.
bool computes_nothing(const ggml_tensor * node) {
    switch (node->op) {
        case GGML_OP_NONE:
        case GGML_OP_RESHAPE:
        case GGML_OP_VIEW:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
            return true;
        default:
            return false;
    }
}

}  // namespace

Piece next_piece(const ggml_cgraph * graph, int i_first, int n_threads, int64_t budget) {
    ggml_cgraph * g = const_cast<ggml_cgraph *>(graph);
    const int n = ggml_graph_n_nodes(g);
    const int64_t threads = std::max(1, n_threads);
    Piece piece;
    // Stands when the remaining nodes never reach the budget, or when i_first is already at the
    // end.
    piece.end = n;
    int64_t share = 0;
    for (int i = std::max(0, i_first); i < n; ++i) {
        const ggml_tensor * node = ggml_graph_node(g, i);
        if (computes_nothing(node)) {
            continue;
        }
        const int64_t work = node_work(node);
        piece.work += work;
        // With 8 threads, a node of 2^22 adds 2^19 + 2^19 = 2^20, so 32 of them fill a budget of
        // 2^25.
        share += work / threads + k_barrier_work;
        if (share >= budget) {
            // The node that reaches the budget belongs to this piece, so even one oversized node
            // moves the walk forward.
            piece.end = i + 1;
            break;
        }
    }
    return piece;
}

}  // namespace vocrit
