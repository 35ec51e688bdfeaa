// The tiled attention node on the CPU backend against a double-precision reference, with queries,
// keys and values as views of projection outputs that hold every head of a position side by side
// (an encoder layer's layout): head sizes that are not a whole number of vectors or take more
// than four of them, query counts across and past the tiles, position counts around the key
// panels, and scores large enough to overflow an exponential taken without the row maximum. The
// result must not depend on the thread count. The node runs at the width the process has
// (VOCRIT_CPU_ISA): 16 lanes at the AVX-512 width, 8 at the AVX2 width; below that it takes
// nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/backend/cpu_isa.h"
#include "core/backend/tiled_attention.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/random_floats.h"

namespace {

using vocrit::testing::lcg_floats;
using vocrit::tiled_attention;
using vocrit::tiled_attention_fits;

struct Case {
    const char * name;
    int64_t hd, heads, n_q, n_kv;
    float q_amp;  // query size: 1 keeps scores small; 12 gives scores in the hundreds
};

// Queries, keys and values lie in one buffer per position, [q | k | v] with every head side by
// side in each, as a fused projection leaves them.
std::vector<float> inputs(const Case & c, int64_t n) {
    const int64_t D = c.hd * c.heads;
    std::vector<float> x = lcg_floats(static_cast<size_t>(3 * D * n), 5u, 1.0f);
    for (int64_t p = 0; p < n; ++p) {
        for (int64_t i = 0; i < D; ++i) x[static_cast<size_t>(p * 3 * D + i)] *= c.q_amp;
    }
    return x;
}

std::vector<float> run(const Case & c, int threads) {
    const int64_t D = c.hd * c.heads;
    const int64_t n = std::max(c.n_q, c.n_kv);
    ggml_init_params ip = {};
    ip.mem_size = static_cast<size_t>(3 * D * n * 4 + D * c.n_q * 4) + (size_t{4} << 20);
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3 * D, n);
    const std::vector<float> xs = inputs(c, n);
    std::memcpy(x->data, xs.data(), xs.size() * sizeof(float));
    const size_t row = x->nb[1];
    const size_t es = sizeof(float);
    ggml_tensor * q = ggml_view_3d(ctx, x, c.hd, c.heads, c.n_q, c.hd * es, row, 0);
    ggml_tensor * k = ggml_view_3d(ctx, x, c.hd, c.n_kv, c.heads, row, c.hd * es, D * es);
    ggml_tensor * v = ggml_view_3d(ctx, x, c.hd, c.n_kv, c.heads, row, c.hd * es, 2 * D * es);
    std::vector<float> out;
    EXPECT_TRUE(tiled_attention_fits(q, k, v));
    if (tiled_attention_fits(q, k, v)) {
        ggml_tensor * o = tiled_attention(ctx, q, k, v, 1.0f / std::sqrt(static_cast<float>(c.hd)));
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, o);
        ggml_backend_t cpu = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(cpu, threads);
        EXPECT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
        ggml_backend_free(cpu);
        EXPECT_EQ(o->ne[0], D);
        EXPECT_EQ(o->ne[1], c.n_q);
        out.assign(static_cast<const float *>(o->data), static_cast<const float *>(o->data) + D * c.n_q);
    }
    ggml_free(ctx);
    return out;
}

std::vector<double> reference(const Case & c) {
    const int64_t D = c.hd * c.heads;
    const std::vector<float> x = inputs(c, std::max(c.n_q, c.n_kv));
    auto at = [&](int64_t part, int64_t p, int64_t h, int64_t d) {
        return static_cast<double>(x[static_cast<size_t>(p * 3 * D + part * D + h * c.hd + d)]);
    };
    const double scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(c.hd)));
    std::vector<double> out(static_cast<size_t>(D * c.n_q));
    std::vector<double> w(static_cast<size_t>(c.n_kv));
    for (int64_t j = 0; j < c.n_q; ++j) {
        for (int64_t h = 0; h < c.heads; ++h) {
            double top = -INFINITY;
            for (int64_t p = 0; p < c.n_kv; ++p) {
                double s = 0;
                for (int64_t d = 0; d < c.hd; ++d) s += at(0, j, h, d) * at(1, p, h, d);
                w[static_cast<size_t>(p)] = s * scale;
                top = std::max(top, s * scale);
            }
            double sum = 0;
            for (double & e : w) sum += (e = std::exp(e - top));
            for (int64_t d = 0; d < c.hd; ++d) {
                double o = 0;
                for (int64_t p = 0; p < c.n_kv; ++p) o += w[static_cast<size_t>(p)] * at(2, p, h, d);
                out[static_cast<size_t>(j * D + h * c.hd + d)] = o / sum;
            }
        }
    }
    return out;
}

TEST(CpuTiledAttention, MatchesTheReferenceOnEveryThreadCount) {
    if (!vocrit::kernel_isa_has(vocrit::cpu_isa::avx2)) GTEST_SKIP() << "no AVX2 or AVX-512 at this width";
    const std::vector<Case> cases = {
        {"an encoder layer's shape, shortened", 64, 4, 300, 300, 1.0f},
        {"scores in the hundreds", 64, 2, 40, 70, 12.0f},
        {"one query, one position", 64, 2, 1, 1, 1.0f},
        {"a tile and one query over a panel and one position", 64, 3, 13, 33, 1.0f},
        {"half a tile over one short of a panel", 64, 2, 6, 31, 1.0f},
        {"seven queries (past a half tile)", 64, 2, 7, 32, 1.0f},
        {"more queries than positions", 64, 2, 50, 17, 1.0f},
        {"head of 8", 8, 5, 25, 40, 1.0f},
        {"head of 20", 20, 3, 24, 45, 1.0f},
        {"head of 80 (four vectors, then one)", 80, 2, 14, 65, 1.0f},
        {"head of 128 (two passes of four)", 128, 2, 12, 64, 1.0f},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> want = reference(c);
        const std::vector<float> one = run(c, 1);
        ASSERT_EQ(one.size(), want.size());
        double worst = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_TRUE(std::isfinite(one[i])) << i;
            worst = std::max(worst, std::fabs(one[i] - want[i]) / (1.0 + std::fabs(want[i])));
        }
        EXPECT_LT(worst, c.q_amp > 1.0f ? 2e-5 : 2e-6);
        for (int threads : {2, 3, 8}) EXPECT_EQ(run(c, threads), one) << threads << " threads";
    }
}

TEST(CpuTiledAttention, OperandsItDoesNotTake) {
    if (!vocrit::kernel_isa_has(vocrit::cpu_isa::avx2)) GTEST_SKIP() << "no AVX2 or AVX-512 at this width";
    ggml_init_params ip = {};
    ip.mem_size = size_t{16} << 20;
    ip.no_alloc = true;
    ggml_context * ctx = ggml_init(ip);
    auto qt = [&](ggml_type t, int64_t hd, int64_t n_q) { return ggml_new_tensor_3d(ctx, t, hd, 4, n_q); };
    auto kv = [&](ggml_type t, int64_t hd, int64_t n) { return ggml_new_tensor_3d(ctx, t, hd, n, 4); };
    ggml_tensor * q = qt(GGML_TYPE_F32, 64, 100);
    ggml_tensor * k = kv(GGML_TYPE_F32, 64, 100);
    ggml_tensor * v = kv(GGML_TYPE_F32, 64, 100);
    EXPECT_TRUE(tiled_attention_fits(q, k, v));
    struct Bad {
        const char * name;
        ggml_tensor *q, *k, *v;
    };
    const std::vector<Bad> bad = {
        {"half-float queries", qt(GGML_TYPE_F16, 64, 100), k, v},
        {"half-float keys and values", q, kv(GGML_TYPE_F16, 64, 100), kv(GGML_TYPE_F16, 64, 100)},
        {"heads wider than 128", qt(GGML_TYPE_F32, 144, 100), kv(GGML_TYPE_F32, 144, 100),
         kv(GGML_TYPE_F32, 144, 100)},
        {"values over fewer positions", q, k, kv(GGML_TYPE_F32, 64, 99)},
        {"another head size", q, kv(GGML_TYPE_F32, 32, 100), kv(GGML_TYPE_F32, 32, 100)},
        {"another head count", q, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 100, 3), v},
        {"transposed keys", q, ggml_permute(ctx, k, 1, 0, 2, 3), v},
    };
    for (const Bad & b : bad) EXPECT_FALSE(tiled_attention_fits(b.q, b.k, b.v)) << b.name;
    ggml_free(ctx);
}

}  // namespace
