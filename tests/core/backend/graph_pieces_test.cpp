// Where a long graph is cut: each node's work from its shape; a piece ends at the node where each
// thread's share of the work and the barriers reaches the budget, never empty, never past the
// graph; a piece with little work wakes few threads; a graph's work, summed as far as needed.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/backend/graph_pieces.h"
#include "core/exec/threads.h"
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
        EXPECT_EQ(vocrit::node_work(cs.node), cs.work) << cs.name;
    }
}

TEST(GraphPieces, PieceEnds) {
    using vocrit::k_barrier_work;
    using vocrit::k_piece_work_per_thread;
    Ctx c;
    // Products of 2^24 multiply-adds, each followed by an addition of 2^14 elements.
    ggml_tensor * w = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 256, 256);
    ggml_tensor * h = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 256, 256);
    for (int i = 0; i < 40; ++i) h = ggml_add(c.ctx, ggml_mul_mat(c.ctx, w, h), h);
    // ... then 2000 additions of one element: barriers, little work.
    ggml_tensor * e = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 1);
    for (int i = 0; i < 2000; ++i) e = ggml_add(c.ctx, e, e);
    ggml_cgraph * g = ggml_new_graph_custom(c.ctx, 4096, false);
    ggml_build_forward_expand(g, h);
    ggml_build_forward_expand(g, e);
    ASSERT_EQ(ggml_graph_n_nodes(g), 2080);
    const int64_t product = int64_t{1} << 24, addition = int64_t{1} << 16;
    ASSERT_EQ(vocrit::node_work(ggml_graph_node(g, 0)), product);
    ASSERT_EQ(vocrit::node_work(ggml_graph_node(g, 1)), addition);
    // One thread: two products' work and barriers reach the budget at the second product.
    static_assert(2 * (int64_t{1} << 24) + 3 * (int64_t{1} << 16) >= k_piece_work_per_thread, "");
    const struct {
        int first, threads, end;
        int64_t work;
    } cases[] = {
        {0, 1, 3, 2 * product + addition},
        {0, 4, 13, 7 * product + 6 * addition},  // each thread's share: a quarter of the work
        {0, 0, 3, 2 * product + addition},       // fewer than one thread counts as one
        {2079, 8, 2080, 1},
        {2080, 8, 2080, 0},
    };
    for (const auto & cs : cases) {
        const vocrit::Piece p = vocrit::next_piece(g, cs.first, cs.threads);
        EXPECT_EQ(p.end, cs.end) << "from " << cs.first << " on " << cs.threads;
        EXPECT_EQ(p.work, cs.work) << "from " << cs.first << " on " << cs.threads;
    }
    // The whole graph's work, and the sum cut short once it reaches what the caller needs.
    const struct {
        int64_t enough, work;
    } sums[] = {
        {INT64_MAX, 40 * (product + addition) + 2000},
        {product, product},                        // the first product alone reaches it
        {product + 1, product + addition},         // up to the addition after it
        {0, 0},
    };
    for (const auto & cs : sums) {
        EXPECT_EQ(vocrit::graph_work(g, cs.enough), cs.work) << "enough " << cs.enough;
    }
    // From the last product on: its share, its addition's, then each tiny node's barrier.
    const vocrit::Piece tail = vocrit::next_piece(g, 78, 1);
    const int64_t after = product + addition + 2 * k_barrier_work;
    const int tiny = static_cast<int>((k_piece_work_per_thread - after + k_barrier_work) / (k_barrier_work + 1));
    EXPECT_NEAR(tail.end, 80 + tiny, 1);
}

// Views, reshapes and permutes compute nothing and pass no barrier: a graph whose nodes each
// come with a few of them is cut where the same graph without them is.
TEST(GraphPieces, ViewsAreNotBarriers) {
    Ctx c;
    ggml_tensor * e = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 4, 4);
    ggml_tensor * f = e;
    for (int i = 0; i < 300; ++i) {
        e = ggml_add(c.ctx, e, e);
        ggml_tensor * v = ggml_reshape_3d(c.ctx, ggml_view_2d(c.ctx, f, 4, 4, f->nb[1], 0), 4, 2, 2);
        f = ggml_add(c.ctx, ggml_reshape_2d(c.ctx, ggml_cont(c.ctx, ggml_permute(c.ctx, v, 0, 2, 1, 3)), 4, 4), f);
    }
    ggml_cgraph * plain = ggml_new_graph_custom(c.ctx, 4096, false);
    ggml_cgraph * viewed = ggml_new_graph_custom(c.ctx, 4096, false);
    ggml_build_forward_expand(plain, e);
    ggml_build_forward_expand(viewed, f);
    const vocrit::Piece a = vocrit::next_piece(plain, 0, 1);
    const vocrit::Piece b = vocrit::next_piece(viewed, 0, 1);
    ASSERT_LT(a.end, 300);
    // The second graph's piece holds as many computing nodes (copies and additions, each of the
    // first graph's size) as the first's.
    int computing = 0;
    for (int i = 0; i < b.end; ++i) {
        const ggml_op op = ggml_graph_node(viewed, i)->op;
        computing += op == GGML_OP_ADD || op == GGML_OP_CONT ? 1 : 0;
    }
    EXPECT_EQ(computing, a.end);
    EXPECT_GT(b.end, 2 * a.end);
}

TEST(GraphPieces, ThreadsWorthWaking) {
    using vocrit::k_work_per_thread;
    const struct {
        int64_t work;
        int threads, worth;
    } cases[] = {{0, 8, 1},  {k_work_per_thread - 1, 8, 1}, {2 * k_work_per_thread, 8, 2}, {7 * k_work_per_thread + 5, 8, 7},
                 {int64_t{1} << 40, 8, 8}, {int64_t{1} << 40, 1, 1}};
    for (const auto & cs : cases) {
        EXPECT_EQ(vocrit::threads_for_items(cs.threads, cs.work, k_work_per_thread), cs.worth)
            << cs.work << " on " << cs.threads;
    }
}

}  // namespace
