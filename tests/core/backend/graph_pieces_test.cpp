// Where a long graph is cut: each node's work from its shape, and a piece ends at the node where
// its work reaches the budget, never empty, never past the graph.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/backend/graph_pieces.h"
#include "ggml.h"

namespace {

struct Ctx {
    ggml_context * ctx = nullptr;
    Ctx() {
        ggml_init_params ip = {};
        ip.mem_size = size_t{4} << 20;
        ip.no_alloc = true;
        ctx = ggml_init(ip);
    }
    ~Ctx() { ggml_free(ctx); }
};

void noop(ggml_tensor *, int, int, void *) {}

TEST(GraphPieces, NodeWork) {
    Ctx c;
    ggml_tensor * w = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 64, 32);   // 32 rows of 64
    ggml_tensor * x = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 64, 10);   // 10 input rows
    ggml_tensor * q = ggml_new_tensor_3d(c.ctx, GGML_TYPE_F32, 16, 5, 2);  // 5 rows, 2 heads
    ggml_tensor * k = ggml_new_tensor_3d(c.ctx, GGML_TYPE_F16, 16, 40, 2);
    ggml_tensor * v = ggml_new_tensor_3d(c.ctx, GGML_TYPE_F16, 16, 40, 2);
    ggml_tensor * args[] = {x, w};
    const int64_t barrier = vocrit::node_work(ggml_scale(c.ctx, ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 1), 2.0f)) - 1;
    ASSERT_GT(barrier, 0);
    const struct {
        const char * name;
        ggml_tensor * node;
        int64_t work;
    } cases[] = {
        {"product", ggml_mul_mat(c.ctx, w, x), 32 * 10 * 64},
        {"attention", ggml_flash_attn_ext(c.ctx, q, k, v, nullptr, 0.25f, 0.0f, 0.0f), 5 * 2 * 40 * (16 + 16)},
        {"custom", ggml_custom_4d(c.ctx, GGML_TYPE_F32, 32, 10, 1, 1, args, 2, &noop, GGML_N_TASKS_MAX, nullptr),
         32 * 10 * 64},
        {"element-wise", ggml_add(c.ctx, x, x), 64 * 10},
    };
    for (const auto & cs : cases) {
        EXPECT_EQ(vocrit::node_work(cs.node), cs.work + barrier) << cs.name;
    }
}

TEST(GraphPieces, PieceEnds) {
    Ctx c;
    // Ten products of the same work, each followed by an addition.
    ggml_tensor * w = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 256, 256);
    ggml_tensor * h = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 256, 64);
    for (int i = 0; i < 10; ++i) h = ggml_add(c.ctx, ggml_mul_mat(c.ctx, w, h), h);
    ggml_cgraph * g = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(g, h);
    ASSERT_EQ(ggml_graph_n_nodes(g), 20);
    const int64_t product = vocrit::node_work(ggml_graph_node(g, 0));
    const int64_t addition = vocrit::node_work(ggml_graph_node(g, 1));
    const int64_t layer = product + addition;
    const struct {
        int first;
        int64_t work;
        int end;
    } cases[] = {
        {0, 1, 1},                  // at least one node
        {0, product, 1},            // ends at the node that reaches the work
        {0, product + 1, 2},
        {0, 3 * layer, 6},
        {4, 3 * layer, 10},
        {0, int64_t{1} << 62, 20},  // the rest of the graph
        {19, int64_t{1} << 62, 20},
        {20, 1, 20},
        {-3, product, 1},
    };
    for (const auto & cs : cases) {
        EXPECT_EQ(vocrit::piece_end(g, cs.first, cs.work), cs.end) << "from " << cs.first << ", work " << cs.work;
    }
}

}  // namespace
