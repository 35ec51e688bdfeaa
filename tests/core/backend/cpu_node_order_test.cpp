// The CPU backend lets a node start without a barrier after a write into a cache or a plain copy
// when the two nodes share no bytes. These graphs place such a node right before one that reads
// its bytes (through the tensor itself, not through the node, as a cache or a reused buffer is
// reached), or overwrites what it reads, or neither; every thread count must give the one-thread
// result, time after time, with fresh values each time so that stale bytes show.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

constexpr int64_t kWidth = 256, kRows = 4096;

void fill(ggml_tensor * t, uint32_t seed) {
    const int64_t n = ggml_nelements(t);
    for (int64_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float v = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
        if (t->type == GGML_TYPE_F16) {
            static_cast<ggml_fp16_t *>(t->data)[i] = ggml_fp32_to_fp16(v);
        } else {
            static_cast<float *>(t->data)[i] = v;
        }
    }
}

void fill_indices(ggml_tensor * t, uint32_t seed) {
    // A permutation of the rows, different each time.
    const int64_t n = ggml_nelements(t);
    auto * p = static_cast<int64_t *>(t->data);
    for (int64_t i = 0; i < n; ++i) p[i] = i;
    for (int64_t i = n - 1; i > 0; --i) {
        seed = seed * 1664525u + 1013904223u;
        std::swap(p[i], p[static_cast<int64_t>(seed >> 8) % (i + 1)]);
    }
}

// A two-node graph: `first`, then `second`; `inputs` are refilled before every run and the
// bytes of `outputs` are what the run gives.
struct Graph {
    ggml_context * ctx = nullptr;
    ggml_cgraph * gf = nullptr;
    std::vector<ggml_tensor *> inputs, indices, outputs;
};

struct Case {
    std::string name;
    std::function<Graph()> build;
};

Graph new_graph() {
    Graph g;
    ggml_init_params ip = {};
    ip.mem_size = size_t{64} << 20;
    g.ctx = ggml_init(ip);
    g.gf = ggml_new_graph(g.ctx);
    return g;
}

std::vector<std::vector<char>> run(const Case & c, int threads, uint32_t seed) {
    Graph g = c.build();
    ggml_backend_t cpu = ggml_backend_cpu_init();
    EXPECT_NE(cpu, nullptr);
    ggml_backend_cpu_set_n_threads(cpu, threads);
    uint32_t s = seed;
    for (ggml_tensor * t : g.inputs) fill(t, s++);
    for (ggml_tensor * t : g.indices) fill_indices(t, s++);
    EXPECT_EQ(ggml_backend_graph_compute(cpu, g.gf), GGML_STATUS_SUCCESS);
    std::vector<std::vector<char>> out;
    for (ggml_tensor * t : g.outputs) {
        const char * p = static_cast<const char *>(t->data);
        out.emplace_back(p, p + ggml_nbytes(t));
    }
    ggml_backend_free(cpu);
    ggml_free(g.ctx);
    return out;
}

TEST(CpuNodeOrder, EveryThreadCountGivesTheOneThreadResult) {
    const std::vector<Case> cases = {
        {"a product reads the cache rows just written",
         [] {
             Graph g = new_graph();
             ggml_tensor * cache = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F16, kWidth, kRows);
             ggml_tensor * rows = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, kWidth, kRows);
             ggml_tensor * idx = ggml_new_tensor_1d(g.ctx, GGML_TYPE_I64, kRows);
             ggml_tensor * x = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, kWidth, 1);
             ggml_build_forward_expand(g.gf, ggml_set_rows(g.ctx, cache, rows, idx));
             ggml_tensor * y = ggml_mul_mat(g.ctx, cache, x);
             ggml_build_forward_expand(g.gf, y);
             g.inputs = {cache, rows, x};
             g.indices = {idx};
             g.outputs = {y};
             return g;
         }},
        {"a copy reads the bytes just copied",
         [] {
             Graph g = new_graph();
             ggml_tensor * a = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, kWidth, kRows);
             ggml_tensor * b = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F16, kWidth, kRows);
             ggml_tensor * c = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, kWidth, kRows);
             ggml_build_forward_expand(g.gf, ggml_cpy(g.ctx, a, b));
             ggml_build_forward_expand(g.gf, ggml_cpy(g.ctx, b, c));
             g.inputs = {a, b, c};
             g.outputs = {c};
             return g;
         }},
        {"a write into the rows a copy just read",
         [] {
             Graph g = new_graph();
             ggml_tensor * a = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, kWidth, kRows);
             ggml_tensor * b = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, kWidth, kRows);
             ggml_tensor * rows = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, kWidth, kRows);
             ggml_tensor * idx = ggml_new_tensor_1d(g.ctx, GGML_TYPE_I64, kRows);
             ggml_build_forward_expand(g.gf, ggml_cpy(g.ctx, a, b));
             ggml_build_forward_expand(g.gf, ggml_set_rows(g.ctx, a, rows, idx));
             g.inputs = {a, b, rows};
             g.indices = {idx};
             g.outputs = {a, b};
             return g;
         }},
        {"a product beside the cache write (no shared bytes)",
         [] {
             Graph g = new_graph();
             ggml_tensor * cache = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F16, kWidth, kRows);
             ggml_tensor * rows = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, kWidth, kRows);
             ggml_tensor * idx = ggml_new_tensor_1d(g.ctx, GGML_TYPE_I64, kRows);
             ggml_tensor * w = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F16, kWidth, kRows);
             ggml_tensor * x = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, kWidth, 1);
             ggml_build_forward_expand(g.gf, ggml_set_rows(g.ctx, cache, rows, idx));
             ggml_tensor * y = ggml_mul_mat(g.ctx, w, x);
             ggml_build_forward_expand(g.gf, y);
             g.inputs = {cache, rows, w, x};
             g.indices = {idx};
             g.outputs = {cache, y};
             return g;
         }},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t rep = 0; rep < 40; ++rep) {
            const auto one = run(c, 1, 100 * rep + 1);
            for (int threads : {3, 8}) {
                ASSERT_TRUE(run(c, threads, 100 * rep + 1) == one) << threads << " threads, repetition " << rep;
            }
        }
    }
}

}  // namespace
