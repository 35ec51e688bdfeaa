// The greedy choice as the decoders' graphs build it (row_argmax on the CPU), which cuts a long
// row (a decoder's vocabulary) into parts the threads share: on any thread count it gives the
// last position of the largest value, as ggml's scan does, also when the largest value repeats
// across the parts or sits on a part's edge, for rows of -inf and of signed zeros, for short rows
// and for several rows at once; a row with a NaN gives ggml's answer. Off the CPU the helper is
// ggml's own node.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/backend/row_argmax.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

// engine: the engine's nodes (else ggml's own node).
std::vector<int32_t> argmax_rows(const std::vector<float> & x, int64_t width, int threads, bool engine = true) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    EXPECT_NE(cpu, nullptr);
    ggml_backend_cpu_set_n_threads(cpu, threads);
    const int64_t rows = static_cast<int64_t>(x.size()) / width;
    ggml_init_params ip = {};
    ip.mem_size = x.size() * sizeof(float) + (size_t{4} << 20);
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, rows);
    std::copy(x.begin(), x.end(), static_cast<float *>(t->data));
    ggml_tensor * a = vocrit::row_argmax(ctx, t, engine);
    EXPECT_EQ(a->op, engine ? GGML_OP_CUSTOM : GGML_OP_ARGMAX);
    EXPECT_EQ(a->type, GGML_TYPE_I32);
    EXPECT_EQ(a->ne[0], rows);
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, a);
    std::vector<int32_t> out;
    // Several times: the parts are joined after a barrier, which a race would get wrong now and then.
    for (int rep = 0; rep < 20; ++rep) {
        EXPECT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
        std::vector<int32_t> got(static_cast<const int32_t *>(a->data), static_cast<const int32_t *>(a->data) + rows);
        if (rep > 0 && got != out) {
            ADD_FAILURE() << "repetition " << rep << " differs";
        }
        out = got;
    }
    ggml_free(ctx);
    ggml_backend_free(cpu);
    return out;
}

// The last position of the largest value (rows without NaN).
int32_t last_of_max(const float * x, int64_t n) {
    float m = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < n; ++i) m = x[i] > m ? x[i] : m;
    for (int64_t i = n - 1; i >= 0; --i) {
        if (x[i] == m) return static_cast<int32_t>(i);
    }
    return 0;
}

std::vector<float> noise(int64_t n, uint32_t seed) {
    std::vector<float> v(static_cast<size_t>(n));
    for (float & f : v) {
        seed = seed * 1664525u + 1013904223u;
        f = static_cast<float>(seed >> 8) / 16777216.0f * 8.0f - 4.0f;  // [-4, 4)
    }
    return v;
}

struct Case {
    std::string name;
    int64_t width, rows;
    std::function<void(std::vector<float> &, int64_t width)> shape;  // applied to every row
};

TEST(CpuArgmax, LastPositionOfTheLargestValueOnEveryThreadCount) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {"vocabulary row", 151936, 1, [](std::vector<float> & r, int64_t w) { r[static_cast<size_t>(w / 3)] = 9.0f; }},
        {"largest value at the end", 151936, 1, [](std::vector<float> & r, int64_t w) { r[static_cast<size_t>(w - 1)] = 9.0f; }},
        {"largest value first", 151936, 1, [](std::vector<float> & r, int64_t) { r[0] = 9.0f; }},
        {"repeats across the parts", 151936, 1,
         [](std::vector<float> & r, int64_t w) {
             for (int64_t i : {int64_t{5}, w / 2, w / 2 + 1, w - 3}) r[static_cast<size_t>(i)] = 9.0f;
         }},
        {"repeats in the first part only", 20000, 1,
         [](std::vector<float> & r, int64_t) { r[10] = r[20] = 9.0f; }},
        {"all -inf", 4099, 1, [inf](std::vector<float> & r, int64_t) { std::fill(r.begin(), r.end(), -inf); }},
        {"+inf twice", 4099, 1, [inf](std::vector<float> & r, int64_t) { r[7] = r[3000] = inf; }},
        {"signed zeros", 50001, 1,
         [](std::vector<float> & r, int64_t) {
             for (float & f : r) f = -1.0f - std::fabs(f);
             r[100] = 0.0f;
             r[40000] = -0.0f;
         }},
        {"on a part's edge", 20000, 1, [](std::vector<float> & r, int64_t) { r[8191] = r[8192] = 9.0f; }},
        {"last of a part", 20000, 1, [](std::vector<float> & r, int64_t) { r[8191] = 9.0f; }},
        {"too short to cut", 1023, 1, [](std::vector<float> & r, int64_t) { r[1000] = r[1001] = 9.0f; }},
        {"uneven parts", 1031, 1, [](std::vector<float> & r, int64_t) { r[1030] = 9.0f; }},
        {"in a last eight after pairs of eight", 1048, 1, [](std::vector<float> & r, int64_t) { r[1044] = 9.0f; }},
        {"in a part of eight", 8200, 1, [](std::vector<float> & r, int64_t) { r[8197] = 9.0f; }},
        {"two rows", 8197, 2, [](std::vector<float> & r, int64_t w) { r[static_cast<size_t>(w - 2)] = 9.0f; }},
        {"more rows than threads", 3000, 9, [](std::vector<float> &, int64_t) {}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> x;
        for (int64_t r = 0; r < c.rows; ++r) {
            std::vector<float> row = noise(c.width, static_cast<uint32_t>(r + 1));
            c.shape(row, c.width);
            x.insert(x.end(), row.begin(), row.end());
        }
        std::vector<int32_t> want;
        for (int64_t r = 0; r < c.rows; ++r) want.push_back(last_of_max(x.data() + r * c.width, c.width));
        for (int threads : {1, 3, 8}) {
            EXPECT_EQ(argmax_rows(x, c.width, threads), want) << threads << " threads";
        }
        EXPECT_EQ(argmax_rows(x, c.width, 3, false), want) << "ggml's node";
    }
}

TEST(CpuArgmax, RowWithNanGivesGgmlsAnswer) {
    // A NaN early, late, in a part's vectors, in its last eight and in the values after them.
    const struct {
        int64_t width, at;
    } cases[] = {{151936, 0}, {151936, 3}, {151936, 151936 / 2}, {151936, 151936 - 1},
                 {1031, 1017}, {1031, 1030}, {8200, 8195}};
    for (const auto & c : cases) {
        const int64_t width = c.width, at = c.at;
        SCOPED_TRACE("NaN at " + std::to_string(at) + " of " + std::to_string(width));
        std::vector<float> x = noise(width, 7);
        x[static_cast<size_t>(width / 4)] = 9.0f;
        x[static_cast<size_t>(at)] = std::numeric_limits<float>::quiet_NaN();
        const std::vector<int32_t> ggml = argmax_rows(x, width, 1, false);
        for (int threads : {1, 3, 8}) EXPECT_EQ(argmax_rows(x, width, threads), ggml) << threads << " threads";
    }
}

}  // namespace
