// The one-frame relative-position attention node against ggml's own nodes for the same sums
// (the two bias additions, the key and position products, the softmax with its mask and scale,
// the outer product with the values), with keys and values as views of a cache that holds every
// head of a position side by side (a stream's layout) and the position rows as the first rows
// of a longer table: single- and half-precision caches, head sizes that are not a whole number
// of vectors, key counts around the four keys the scores go by, masks open, partly closed (an
// unfilled cache) or of half floats. The result must not depend on the thread count. A step's
// caches with the new frame's row apart must give the joined keys' bits and, asked to, leave the
// caches moved on by the frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/backend/cpu_isa.h"
#include "core/backend/relpos_step_attention.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/random_floats.h"

namespace {

using vocrit::relpos_step_attention;
using vocrit::relpos_step_attention_fits;
using vocrit::testing::lcg_floats;

void fill(ggml_tensor * t, const std::vector<float> & x) {
    ASSERT_EQ(static_cast<size_t>(ggml_nelements(t)), x.size());
    if (t->type == GGML_TYPE_F16) {
        for (size_t i = 0; i < x.size(); ++i) static_cast<ggml_fp16_t *>(t->data)[i] = ggml_fp32_to_fp16(x[i]);
    } else {
        std::memcpy(t->data, x.data(), x.size() * sizeof(float));
    }
}

enum class Mask {
    none,
    open,       // F32, every key open (a filled cache)
    unfilled,   // F32, the first keys closed (a cache not yet filled), finite terms on the rest
    half,       // F16, every third key closed but the last
    all_closed  // F32, every key closed
};

struct Case {
    const char * name;
    int64_t d, heads, n_kv;
    ggml_type cache;
    Mask mask;
};

struct Operands {
    ggml_context * ctx = nullptr;
    ggml_tensor *q, *u, *b, *k, *v, *p, *mask;
    ggml_tensor *k_cache, *v_cache;
    float scale;
};

// The operands of a case: caches of n_kv + 2 positions (the views see n_kv), a position table of
// n_kv + 3 rows.
Operands make(const Case & c) {
    Operands o;
    const int64_t D = c.d * c.heads;
    const int64_t cap = c.n_kv + 2;
    ggml_init_params ip = {};
    ip.mem_size = static_cast<size_t>(8 * D * (cap + c.n_kv + 8) * 4) + (size_t{16} << 20);
    o.ctx = ggml_init(ip);
    o.q = ggml_new_tensor_2d(o.ctx, GGML_TYPE_F32, c.d, c.heads);
    o.u = ggml_new_tensor_2d(o.ctx, GGML_TYPE_F32, c.d, c.heads);
    o.b = ggml_new_tensor_2d(o.ctx, GGML_TYPE_F32, c.d, c.heads);
    o.k_cache = ggml_new_tensor_2d(o.ctx, c.cache, D, cap);
    o.v_cache = ggml_new_tensor_2d(o.ctx, c.cache, D, cap);
    o.p = ggml_new_tensor_3d(o.ctx, GGML_TYPE_F32, c.d, c.n_kv + 3, c.heads);
    fill(o.q, lcg_floats(static_cast<size_t>(D), 1u, 1.0f));
    fill(o.u, lcg_floats(static_cast<size_t>(D), 2u, 0.5f));
    fill(o.b, lcg_floats(static_cast<size_t>(D), 3u, 0.5f));
    fill(o.k_cache, lcg_floats(static_cast<size_t>(D * cap), 4u, 1.0f));
    fill(o.v_cache, lcg_floats(static_cast<size_t>(D * cap), 5u, 2.0f));
    fill(o.p, lcg_floats(static_cast<size_t>(ggml_nelements(o.p)), 6u, 1.0f));
    const size_t es = ggml_element_size(o.k_cache);
    o.k = ggml_view_3d(o.ctx, o.k_cache, c.d, c.n_kv, c.heads, D * es, c.d * es, 0);
    o.v = ggml_view_3d(o.ctx, o.v_cache, c.d, c.n_kv, c.heads, D * es, c.d * es, 0);
    o.mask = nullptr;
    if (c.mask != Mask::none) {
        const int64_t n = c.n_kv;
        o.mask = ggml_new_tensor_2d(o.ctx, c.mask == Mask::half ? GGML_TYPE_F16 : GGML_TYPE_F32, n, 1);
        std::vector<float> m(static_cast<size_t>(n), 0.0f);
        const std::vector<float> terms = lcg_floats(m.size(), 7u, 2.0f);
        for (int64_t j = 0; j < n; ++j) {
            float & x = m[static_cast<size_t>(j)];
            if (c.mask == Mask::unfilled) x = j < n / 3 ? -INFINITY : terms[static_cast<size_t>(j)];
            if (c.mask == Mask::half) x = j % 3 == 0 && j != n - 1 ? -INFINITY : terms[static_cast<size_t>(j)];
            if (c.mask == Mask::all_closed) x = -INFINITY;
        }
        fill(o.mask, m);
    }
    o.scale = 1.0f / std::sqrt(static_cast<float>(c.d));
    return o;
}

std::vector<float> compute(ggml_context * ctx, ggml_tensor * out, int threads) {
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, out);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, threads);
    EXPECT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
    ggml_backend_free(cpu);
    const auto * x = static_cast<const float *>(out->data);
    return std::vector<float>(x, x + ggml_nelements(out));
}

// ggml's nodes for the same attention, as a stream's graph builds them: [d * H].
ggml_tensor * graph_form(const Operands & o, int64_t n_kv) {
    ggml_context * ctx = o.ctx;
    const int64_t d = o.q->ne[0];
    const int64_t H = o.q->ne[1];
    ggml_tensor * q_u = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, ggml_add(ctx, o.q, o.u), d, H, 1), 0, 2, 1, 3));
    ggml_tensor * q_b = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, ggml_add(ctx, o.q, o.b), d, H, 1), 0, 2, 1, 3));
    ggml_tensor * ac = ggml_mul_mat(ctx, o.k, q_u);  // [n_kv, 1, H]
    ggml_tensor * bd = ggml_mul_mat(ctx, o.p, q_b);  // [P, 1, H]
    bd = ggml_cont(ctx, ggml_view_3d(ctx, bd, n_kv, 1, H, bd->nb[1], bd->nb[2], 0));
    ggml_tensor * probs = ggml_soft_max_ext(ctx, ggml_add(ctx, ac, bd), o.mask, o.scale, 0.0f);
    ggml_tensor * out = ggml_out_prod(ctx, o.v, ggml_transpose(ctx, probs));  // [d, 1, H]
    return ggml_cont(ctx, ggml_reshape_1d(ctx, ggml_cont(ctx, out), d * H));
}

std::vector<Case> kernel_cases() {
    return {
        {"a stream's block", 128, 8, 71, GGML_TYPE_F32, Mask::unfilled},
        {"a stream's block, filled cache", 128, 8, 71, GGML_TYPE_F32, Mask::open},
        {"a stream's block, half-float cache", 128, 8, 71, GGML_TYPE_F16, Mask::unfilled},
        {"half-float cache, filled", 128, 8, 71, GGML_TYPE_F16, Mask::open},
        {"no mask", 64, 4, 33, GGML_TYPE_F32, Mask::none},
        {"half-float mask", 64, 3, 40, GGML_TYPE_F16, Mask::half},
        {"one key", 128, 2, 1, GGML_TYPE_F32, Mask::open},
        {"three keys", 32, 2, 3, GGML_TYPE_F16, Mask::none},
        {"five keys", 128, 3, 5, GGML_TYPE_F32, Mask::half},
        {"seventeen keys", 16, 5, 17, GGML_TYPE_F32, Mask::unfilled},
        {"one head", 128, 1, 64, GGML_TYPE_F16, Mask::open},
        // Rows ending in a partial vector: at 16 lanes and at 8, an odd count of half floats.
        {"head of 20", 20, 3, 29, GGML_TYPE_F32, Mask::unfilled},
        {"head of 13", 13, 4, 30, GGML_TYPE_F16, Mask::half},
        {"head of 100", 100, 2, 50, GGML_TYPE_F16, Mask::open},
        // More than one tile of value accumulators: 144 is nine 16-lane vectors, eighteen 8-lane ones.
        {"head of 144", 144, 2, 37, GGML_TYPE_F32, Mask::unfilled},
        {"head of 256", 256, 2, 23, GGML_TYPE_F16, Mask::none},
        {"a long cache", 64, 2, 700, GGML_TYPE_F32, Mask::unfilled},
    };
}

TEST(CpuRelposStepAttention, MatchesGgmlsNodesOnEveryThreadCount) {
    if (!vocrit::kernel_isa_has(vocrit::cpu_isa::avx2)) GTEST_SKIP() << "no engine kernels at this width";
    for (const Case & c : kernel_cases()) {
        SCOPED_TRACE(c.name);
        Operands o = make(c);
        ASSERT_TRUE(relpos_step_attention_fits(o.q, o.u, o.b, o.k, o.v, o.p, o.mask));
        ggml_tensor * node = relpos_step_attention(o.ctx, o.q, o.u, o.b, o.k, o.v, o.p, o.mask, o.scale);
        ASSERT_EQ(node->ne[0], c.d * c.heads);
        ASSERT_EQ(node->ne[1], 1);
        const std::vector<float> want = compute(o.ctx, graph_form(o, c.n_kv), 1);
        const std::vector<float> got = compute(o.ctx, node, 1);
        ASSERT_EQ(got.size(), want.size());
        double worst = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_TRUE(std::isfinite(got[i])) << i;
            worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]) / (1.0 + std::fabs(want[i])));
        }
        EXPECT_LT(worst, 2e-6);
        for (int threads : {2, 3, 8}) {
            EXPECT_EQ(compute(o.ctx, node, threads), got) << threads << " threads";
        }
        ggml_free(o.ctx);
    }
}

// Closed keys are never read: NaN in an unfilled cache's keys, values and position rows leaves the
// result as it was with ordinary values there, and a head that sees no key gives zeros.
TEST(CpuRelposStepAttention, ClosedKeysWeighNothing) {
    if (!vocrit::kernel_isa_has(vocrit::cpu_isa::avx2)) GTEST_SKIP() << "no engine kernels at this width";
    for (ggml_type cache : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        const Case c{"unfilled", 40, 3, 30, cache, Mask::unfilled};
        Operands o = make(c);
        ggml_tensor * node = relpos_step_attention(o.ctx, o.q, o.u, o.b, o.k, o.v, o.p, o.mask, o.scale);
        const std::vector<float> clean = compute(o.ctx, node, 2);
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const int64_t D = c.d * c.heads;
        for (int64_t j = 0; j < c.n_kv / 3; ++j) {  // the closed keys
            for (int64_t i = 0; i < D; ++i) {
                if (cache == GGML_TYPE_F16) {
                    static_cast<ggml_fp16_t *>(o.k_cache->data)[j * D + i] = ggml_fp32_to_fp16(nan);
                    static_cast<ggml_fp16_t *>(o.v_cache->data)[j * D + i] = ggml_fp32_to_fp16(nan);
                } else {
                    static_cast<float *>(o.k_cache->data)[j * D + i] = nan;
                    static_cast<float *>(o.v_cache->data)[j * D + i] = nan;
                }
            }
            for (int64_t h = 0; h < c.heads; ++h) {
                for (int64_t i = 0; i < c.d; ++i) {
                    static_cast<float *>(o.p->data)[(h * o.p->ne[1] + j) * c.d + i] = nan;
                }
            }
        }
        EXPECT_EQ(compute(o.ctx, node, 2), clean);
        ggml_free(o.ctx);

        Operands closed = make({"all closed", 40, 3, 30, cache, Mask::all_closed});
        ggml_tensor * none = relpos_step_attention(closed.ctx, closed.q, closed.u, closed.b, closed.k, closed.v,
                                                   closed.p, closed.mask, closed.scale);
        EXPECT_EQ(compute(closed.ctx, none, 3), std::vector<float>(static_cast<size_t>(D), 0.0f));
        ggml_free(closed.ctx);
    }
}

// A step's operands as a stream hands them over: caches of the joined keys' first L = n_kv - 1 rows
// and the frame's key and value row (key L) inside the q, k, v product's [3D] row.
struct Step {
    ggml_tensor *k_cache, *v_cache, *qkv;
    vocrit::StepRows rows;
};

Step step_of(const Operands & o, const Case & c) {
    Step st;
    const int64_t D = c.d * c.heads;
    const int64_t L = c.n_kv - 1;
    const size_t es = ggml_type_size(c.cache);
    const size_t row = static_cast<size_t>(D) * es;
    st.k_cache = ggml_new_tensor_2d(o.ctx, c.cache, D, L);
    st.v_cache = ggml_new_tensor_2d(o.ctx, c.cache, D, L);
    st.qkv = ggml_new_tensor_2d(o.ctx, c.cache, 3 * D, 1);
    fill(st.qkv, lcg_floats(static_cast<size_t>(3 * D), 8u, 1.0f));
    const size_t last = static_cast<size_t>(L) * row;  // the cache's bytes, and where row L starts
    std::memcpy(st.k_cache->data, o.k_cache->data, last);
    std::memcpy(st.v_cache->data, o.v_cache->data, last);
    std::memcpy(static_cast<char *>(st.qkv->data) + row, static_cast<const char *>(o.k_cache->data) + last, row);
    std::memcpy(static_cast<char *>(st.qkv->data) + 2 * row, static_cast<const char *>(o.v_cache->data) + last, row);
    st.rows.k_cache = ggml_view_3d(o.ctx, st.k_cache, c.d, L, c.heads, row, c.d * es, 0);
    st.rows.v_cache = ggml_view_3d(o.ctx, st.v_cache, c.d, L, c.heads, row, c.d * es, 0);
    st.rows.k_new = ggml_view_2d(o.ctx, st.qkv, c.d, c.heads, c.d * es, row);
    st.rows.v_new = ggml_view_2d(o.ctx, st.qkv, c.d, c.heads, c.d * es, 2 * row);
    return st;
}

std::vector<char> bytes_of(const void * at, size_t n) {
    const auto * b = static_cast<const char *>(at);
    return std::vector<char>(b, b + n);
}

std::vector<char> bytes_of(const std::vector<float> & x) { return bytes_of(x.data(), x.size() * sizeof(float)); }

// The caches and the new frame's row give the bits of the same keys and values joined, on any
// thread count (heads not a multiple of it included). Asked to write back, the node leaves each
// cache holding the joined rows' last L, whichever thread did which head, a closed head too;
// not asked, it leaves the caches as they were.
TEST(CpuRelposStepAttention, CachesAndNewRowGiveTheJoinedBits) {
    if (!vocrit::kernel_isa_has(vocrit::cpu_isa::avx2)) GTEST_SKIP() << "no engine kernels at this width";
    std::vector<Case> cases = kernel_cases();
    cases.push_back({"every key closed", 40, 3, 30, GGML_TYPE_F32, Mask::all_closed});
    cases.push_back({"a one-row cache", 64, 5, 2, GGML_TYPE_F32, Mask::open});
    for (const Case & c : cases) {
        if (c.n_kv < 2) continue;  // a step has a cache of one row at least
        SCOPED_TRACE(c.name);
        Operands o = make(c);
        const size_t cache_bytes = static_cast<size_t>(c.d * c.heads * (c.n_kv - 1)) * ggml_type_size(c.cache);
        const size_t row_bytes = static_cast<size_t>(c.d * c.heads) * ggml_type_size(c.cache);
        // The joined rows 1..L: the caches' contents once moved on.
        const std::vector<char> k_next = bytes_of(static_cast<const char *>(o.k_cache->data) + row_bytes, cache_bytes);
        const std::vector<char> v_next = bytes_of(static_cast<const char *>(o.v_cache->data) + row_bytes, cache_bytes);
        const std::vector<char> joined =
            bytes_of(compute(o.ctx, relpos_step_attention(o.ctx, o.q, o.u, o.b, o.k, o.v, o.p, o.mask, o.scale), 1));

        Step st = step_of(o, c);
        const std::vector<char> k_was = bytes_of(st.k_cache->data, cache_bytes);
        const std::vector<char> v_was = bytes_of(st.v_cache->data, cache_bytes);
        ASSERT_TRUE(relpos_step_attention_fits(o.q, o.u, o.b, st.rows, o.p, o.mask, true));
        ggml_tensor * read_only = relpos_step_attention(o.ctx, o.q, o.u, o.b, st.rows, o.p, o.mask, o.scale, false);
        ggml_tensor * moving = relpos_step_attention(o.ctx, o.q, o.u, o.b, st.rows, o.p, o.mask, o.scale, true);
        for (int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            EXPECT_EQ(bytes_of(compute(o.ctx, read_only, threads)), joined);
            EXPECT_EQ(bytes_of(st.k_cache->data, cache_bytes), k_was);
            EXPECT_EQ(bytes_of(st.v_cache->data, cache_bytes), v_was);

            EXPECT_EQ(bytes_of(compute(o.ctx, moving, threads)), joined);
            EXPECT_EQ(bytes_of(st.k_cache->data, cache_bytes), k_next);
            EXPECT_EQ(bytes_of(st.v_cache->data, cache_bytes), v_next);
            std::memcpy(st.k_cache->data, k_was.data(), cache_bytes);
            std::memcpy(st.v_cache->data, v_was.data(), cache_bytes);
        }
        ggml_free(o.ctx);
    }
}

TEST(CpuRelposStepAttention, OperandsItDoesNotTake) {
    if (!vocrit::kernel_isa_has(vocrit::cpu_isa::avx2)) GTEST_SKIP() << "no engine kernels at this width";
    ggml_init_params ip = {};
    ip.mem_size = size_t{16} << 20;
    ip.no_alloc = true;
    ggml_context * ctx = ggml_init(ip);
    auto rows = [&](ggml_type t, int64_t d, int64_t n, int64_t h) { return ggml_new_tensor_3d(ctx, t, d, n, h); };
    ggml_tensor * q = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 4);
    ggml_tensor * u = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 4);
    ggml_tensor * k = rows(GGML_TYPE_F32, 64, 71, 4);
    ggml_tensor * v = rows(GGML_TYPE_F32, 64, 71, 4);
    ggml_tensor * p = rows(GGML_TYPE_F32, 64, 72, 4);
    ggml_tensor * m = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 71, 1);
    EXPECT_TRUE(relpos_step_attention_fits(q, u, u, k, v, p, m));
    EXPECT_TRUE(relpos_step_attention_fits(q, u, u, k, v, p, nullptr));
    struct Bad {
        const char * name;
        ggml_tensor *q, *u, *k, *v, *p, *mask;
    };
    const std::vector<Bad> bad = {
        {"two frames", ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 4, 2), u, k, v, p, m},
        {"half-float query", ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 4), u, k, v, p, m},
        {"biases of another width", q, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 4), k, v, p, m},
        {"keys and values of two types", q, u, k, rows(GGML_TYPE_F16, 64, 71, 4), p, m},
        {"8-bit cache", q, u, rows(GGML_TYPE_Q8_0, 64, 71, 4), rows(GGML_TYPE_Q8_0, 64, 71, 4), p, m},
        {"values over fewer keys", q, u, k, rows(GGML_TYPE_F32, 64, 70, 4), p, m},
        {"fewer position rows than keys", q, u, k, v, rows(GGML_TYPE_F32, 64, 70, 4), m},
        {"half-float positions", q, u, k, v, rows(GGML_TYPE_F16, 64, 72, 4), m},
        {"mask shorter than the keys", q, u, k, v, p, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 70, 1)},
        {"a mask row per head", q, u, k, v, p, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 71, 1, 4)},
        {"transposed keys", q, u, ggml_permute(ctx, k, 1, 0, 2, 3), v, p, m},
        {"heads wider than 256", ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 272, 1),
         ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 272, 1), rows(GGML_TYPE_F32, 272, 71, 1),
         rows(GGML_TYPE_F32, 272, 71, 1), rows(GGML_TYPE_F32, 272, 71, 1), m},
        {"more keys than a node takes", q, u, rows(GGML_TYPE_F32, 64, vocrit::kRelposStepKeysMax + 1, 4),
         rows(GGML_TYPE_F32, 64, vocrit::kRelposStepKeysMax + 1, 4),
         rows(GGML_TYPE_F32, 64, vocrit::kRelposStepKeysMax + 1, 4), nullptr},
    };
    for (const Bad & b : bad) EXPECT_FALSE(relpos_step_attention_fits(b.q, b.u, b.u, b.k, b.v, b.p, b.mask)) << b.name;

    // A step's caches of 70 rows, heads side by side in a row, and the frame's rows: 71 keys.
    ggml_tensor * cache = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64 * 4, 70);
    ggml_tensor * k_cache = ggml_view_3d(ctx, cache, 64, 70, 4, cache->nb[1], 64 * sizeof(float), 0);
    ggml_tensor * frame = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 4);
    const vocrit::StepRows step{k_cache, k_cache, frame, frame};
    EXPECT_TRUE(relpos_step_attention_fits(q, u, u, step, p, m, true));
    struct BadStep {
        const char * name;
        vocrit::StepRows rows;
        ggml_tensor *p, *mask;
        bool write_back;
    };
    ggml_tensor * heads_outer = rows(GGML_TYPE_F32, 64, 70, 4);  // each head's rows apart, not side by side
    const std::vector<BadStep> bad_steps = {
        {"no new rows", {k_cache, k_cache, nullptr, nullptr}, p, m, false},
        {"new rows of another type than the caches", {k_cache, k_cache, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 4),
                                                      ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 4)}, p, m, false},
        {"new rows of fewer heads", {k_cache, k_cache, u, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 3)}, p, m, false},
        {"mask without the new row's term", step, p, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 70, 1), false},
        {"position rows without the new row's", step, rows(GGML_TYPE_F32, 64, 70, 4), m, false},
        {"an empty cache", {rows(GGML_TYPE_F32, 64, 0, 4), rows(GGML_TYPE_F32, 64, 0, 4), frame, frame}, p, m, false},
        {"written back with the heads outermost", {heads_outer, heads_outer, frame, frame}, p, m, true},
    };
    for (const BadStep & b : bad_steps) {
        EXPECT_FALSE(relpos_step_attention_fits(q, u, u, b.rows, b.p, b.mask, b.write_back)) << b.name;
    }
    // Read only, the caches may lie any way the joined keys could.
    EXPECT_TRUE(relpos_step_attention_fits(q, u, u, {heads_outer, heads_outer, frame, frame}, p, m, false));
    ggml_free(ctx);
}

}  // namespace
