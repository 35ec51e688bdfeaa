// The CPU backend lets a node start without a barrier after a write into a cache or a plain copy
// when the two nodes share no bytes. These graphs place such a node right before one that reads
// its bytes (through the tensor itself, not through the node, as a cache or a reused buffer is
// reached), or overwrites what it reads, or neither; every thread count must give the one-thread
// result, time after time, with fresh values each time so that stale bytes show.
// The large products behind the product hook hand their blocks out from the pool's shared
// counter without a barrier of their own, trusting the barrier before them to have reset the
// counter: products that hand out blocks the same way run right before them, with and without a
// copy between them, and one large product feeds the next. A block left out shows as zeros
// where the sums should be.
// Small ops (norms, products and sums by a row, activations, rope, softmax, row lookups) and the
// attention's chunks are handed out from the same counter, trusting every barrier to reset it:
// chains of such ops, over many rows (many blocks) and over fewer rows than threads, run one
// after the other and feed attention nodes that take their chunks from it without a barrier of
// their own. A block nobody takes leaves its rows as the fresh context left them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/backend/cpu_products.h"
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

// Row numbers or positions below `limit`, different each time.
void fill_i32(ggml_tensor * t, uint32_t seed, int32_t limit) {
    auto * p = static_cast<int32_t *>(t->data);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) {
        seed = seed * 1664525u + 1013904223u;
        p[i] = static_cast<int32_t>((seed >> 8) % static_cast<uint32_t>(limit));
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
    std::vector<std::pair<ggml_tensor *, int32_t>> rows;  // I32 row numbers or positions, and their bound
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

// The graph's first node: kRows rows written into an F16 cache at permuted row numbers.
struct CacheWrite {
    ggml_tensor * cache;
    ggml_tensor * rows;
};

CacheWrite write_cache(Graph & g) {
    CacheWrite w;
    w.cache = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F16, kWidth, kRows);
    w.rows = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, kWidth, kRows);
    ggml_tensor * idx = ggml_new_tensor_1d(g.ctx, GGML_TYPE_I64, kRows);
    ggml_build_forward_expand(g.gf, ggml_set_rows(g.ctx, w.cache, w.rows, idx));
    g.inputs = {w.cache, w.rows};
    g.indices = {idx};
    return w;
}

// An external product for the tests: plain sums over single-precision weight rows.
void plain_weight_rows(ggml_type, int64_t m, int64_t n, int64_t k, const void * a, size_t a_row_bytes,
                       const float * b, int64_t ldb, float * c, int64_t ldc) {
    for (int64_t j = 0; j < n; ++j) {
        for (int64_t i = 0; i < m; ++i) {
            const auto * w = reinterpret_cast<const float *>(static_cast<const char *>(a) + i * a_row_bytes);
            float sum = 0.0f;
            for (int64_t l = 0; l < k; ++l) sum += w[l] * b[j * ldb + l];
            c[j * ldc + i] = sum;
        }
    }
}

std::vector<std::vector<char>> run(const Case & c, int threads, uint32_t seed) {
    Graph g = c.build();
    ggml_backend_t cpu = ggml_backend_cpu_init();
    EXPECT_NE(cpu, nullptr);
    ggml_backend_cpu_set_n_threads(cpu, threads);
    // The engine's products behind the backend's product hook: plain sums for the large ones,
    // the one-row kernel for one input row.
    static vocrit::cpu_products products{&plain_weight_rows, 1u << GGML_TYPE_F32, true};
    ggml_backend_cpu_set_mul_mat_hook(cpu, &vocrit::cpu_product_hook, &products);
    uint32_t s = seed;
    for (ggml_tensor * t : g.inputs) fill(t, s++);
    for (ggml_tensor * t : g.indices) fill_indices(t, s++);
    for (auto [t, limit] : g.rows) fill_i32(t, s++, limit);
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
    std::vector<Case> cases = {
        {"a product reads the cache rows just written",
         [] {
             Graph g = new_graph();
             const CacheWrite cw = write_cache(g);
             ggml_tensor * x = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, kWidth, 1);
             ggml_tensor * y = ggml_mul_mat(g.ctx, cw.cache, x);
             ggml_build_forward_expand(g.gf, y);
             g.inputs.push_back(x);
             g.outputs = {y};
             return g;
         }},
        {"a product's fused addition writes the rows a cache write reads",
         [] {
             Graph g = new_graph();
             const CacheWrite cw = write_cache(g);
             ggml_tensor * w = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F16, kWidth, kRows);
             ggml_tensor * x = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, kWidth, 1);
             // The sum goes over the last rows the cache write reads (as a reused buffer would).
             ggml_tensor * last = ggml_view_2d(g.ctx, cw.rows, kRows, 1, kRows * sizeof(float),
                                               ggml_nbytes(cw.rows) - kRows * sizeof(float));
             ggml_build_forward_expand(g.gf, ggml_add_inplace(g.ctx, last, ggml_mul_mat(g.ctx, w, x)));
             g.inputs.insert(g.inputs.end(), {w, x});
             g.outputs = {cw.cache, cw.rows};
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
             const CacheWrite cw = write_cache(g);
             ggml_tensor * w = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F16, kWidth, kRows);
             ggml_tensor * x = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, kWidth, 1);
             ggml_tensor * y = ggml_mul_mat(g.ctx, w, x);
             ggml_build_forward_expand(g.gf, y);
             g.inputs.insert(g.inputs.end(), {w, x});
             g.outputs = {cw.cache, y};
             return g;
         }},
        {"external products after a one-row product, one feeding the next",
         [] {
             Graph g = new_graph();
             ggml_tensor * w0 = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F16, kWidth, kRows);
             ggml_tensor * x0 = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, kWidth, 1);
             ggml_tensor * w1 = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, kWidth, kRows);
             ggml_tensor * w2 = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, kRows, kWidth);
             ggml_tensor * x = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, kWidth, 4);
             ggml_tensor * y0 = ggml_mul_mat(g.ctx, w0, x0);
             ggml_build_forward_expand(g.gf, y0);
             ggml_tensor * y1 = ggml_mul_mat(g.ctx, w1, x);
             ggml_tensor * y2 = ggml_mul_mat(g.ctx, w2, y1);
             ggml_build_forward_expand(g.gf, y2);
             g.inputs = {w0, x0, w1, w2, x};
             g.outputs = {y0, y1, y2};
             return g;
         }},
        {"an external product right after a copy that follows a one-row product",
         [] {
             Graph g = new_graph();
             ggml_tensor * w0 = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, kWidth, kRows);
             ggml_tensor * x0 = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, kWidth, 1);
             ggml_tensor * a = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, kWidth, kRows);
             ggml_tensor * b = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F16, kWidth, kRows);
             ggml_tensor * w = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, kWidth, kRows);
             ggml_tensor * x = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, kWidth, 3);
             ggml_tensor * y0 = ggml_mul_mat(g.ctx, w0, x0);
             ggml_build_forward_expand(g.gf, y0);
             ggml_build_forward_expand(g.gf, ggml_cpy(g.ctx, a, b));
             ggml_tensor * y = ggml_mul_mat(g.ctx, w, x);
             ggml_build_forward_expand(g.gf, y);
             g.inputs = {w0, x0, a, b, w, x};
             g.outputs = {y0, b, y};
             return g;
         }},
    };
    // Rows in, through a chain of ops that each hand their rows out from the counter: a lookup,
    // the fused norm, a product and sum by a row, an activation, a scale, rope over heads, a
    // softmax and a root-mean-square norm. Every node's result is an output.
    auto small_op_chain = [](int64_t rows) {
        Graph g = new_graph();
        const int64_t head = 32;
        ggml_tensor * table = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, kWidth, 64);
        ggml_tensor * ids = ggml_new_tensor_1d(g.ctx, GGML_TYPE_I32, rows);
        ggml_tensor * w = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, kWidth);
        ggml_tensor * b = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, kWidth);
        ggml_tensor * pos = ggml_new_tensor_1d(g.ctx, GGML_TYPE_I32, rows);
        ggml_tensor * x = ggml_get_rows(g.ctx, table, ids);
        ggml_tensor * n = ggml_add(g.ctx, ggml_mul(g.ctx, ggml_norm(g.ctx, x, 1e-5f), w), b);
        ggml_tensor * m = ggml_mul(g.ctx, n, x);
        ggml_tensor * a = ggml_gelu_erf(g.ctx, ggml_add(g.ctx, m, x));
        ggml_tensor * sc = ggml_scale(g.ctx, a, 0.5f);
        ggml_tensor * r = ggml_rope_ext(g.ctx, ggml_reshape_3d(g.ctx, sc, head, kWidth / head, rows), pos, nullptr,
                                        head, GGML_ROPE_TYPE_NEOX, 4096, 10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
        ggml_tensor * sm = ggml_soft_max(g.ctx, ggml_reshape_2d(g.ctx, r, kWidth, rows));
        ggml_tensor * y = ggml_rms_norm(g.ctx, sm, 1e-6f);
        ggml_build_forward_expand(g.gf, y);
        g.inputs = {table, w, b};
        g.rows = {{ids, 64}, {pos, 4096}};
        g.outputs = {x, n, m, a, sc, r, sm, y};
        return g;
    };
    // A one-query attention (one node for all heads) fed by a small op and feeding another; under
    // 512 positions its chunks are query heads, from 512 on chunks of positions and then heads
    // for the reduction, both from the counter.
    auto attention_between_small_ops = [](int64_t positions, ggml_type kv) {
        Graph g = new_graph();
        const int64_t head = 64, heads = 8;
        ggml_tensor * x = ggml_new_tensor_3d(g.ctx, GGML_TYPE_F32, head, 1, heads);
        ggml_tensor * k = ggml_new_tensor_3d(g.ctx, kv, head, positions, heads);
        ggml_tensor * v = ggml_new_tensor_3d(g.ctx, kv, head, positions, heads);
        ggml_tensor * q = ggml_scale(g.ctx, x, 0.25f);
        ggml_tensor * o = ggml_flash_attn_ext(g.ctx, q, k, v, nullptr, 0.125f, 0.0f, 0.0f);
        ggml_tensor * y = ggml_add(g.ctx, o, ggml_reshape_3d(g.ctx, x, head, heads, 1));
        ggml_build_forward_expand(g.gf, y);
        g.inputs = {x, k, v};
        g.outputs = {q, o, y};
        return g;
    };
    cases.push_back({"small ops over many rows, one after the other", [=] { return small_op_chain(700); }});
    cases.push_back({"small ops over fewer rows than threads", [=] { return small_op_chain(2); }});
    cases.push_back({"attention by heads between small ops",
                     [=] { return attention_between_small_ops(200, GGML_TYPE_F16); }});
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // Every run follows one with other values, so that bytes a thread left unwritten (in the
        // result or in the work buffer, which the allocator hands back) hold something else.
        // A case that fails is reported once, and the next case runs.
        bool same = true;
        for (uint32_t rep = 0; rep < 40 && same; ++rep) {
            const uint32_t a = 100 * rep + 1, b = 100 * rep + 51;
            const auto one_a = run(c, 1, a);
            const auto three_b = run(c, 3, b);
            const auto eight_a = run(c, 8, a);
            const auto one_b = run(c, 1, b);
            EXPECT_TRUE(eight_a == one_a) << "8 threads, repetition " << rep;
            EXPECT_TRUE(three_b == one_b) << "3 threads, repetition " << rep;
            same = eight_a == one_a && three_b == one_b;
        }
    }
}

}  // namespace
