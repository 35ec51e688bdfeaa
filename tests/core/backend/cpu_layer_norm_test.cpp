// Layer norms on the CPU backend: a norm followed by its scale row (and shift row) runs as one
// fused pass over each row, and gives bit for bit what the three separate nodes give (the
// same graph with the norm kept as an output, which the fusion leaves alone), near the
// double-precision layer norm; a scale that is not one row keeps the separate nodes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/random_floats.h"

namespace {

struct Case {
    int64_t width, rows, batch;
    bool bias;
    bool full_scale;  // the scale has a value per element, not one row
    int threads;
};

struct Result {
    std::vector<float> fused, separate;
    std::vector<double> want;
};

Result layer_norm(const Case & c, ggml_backend_t cpu) {
    const float eps = 1e-5f;
    Result r;
    for (int pass = 0; pass < 2; ++pass) {
        ggml_init_params ip = {};
        ip.mem_size = size_t{32} << 20;
        ggml_context * ctx = ggml_init(ip);
        ggml_tensor * x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.width, c.rows, c.batch);
        ggml_tensor * w = c.full_scale ? ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.width, c.rows, c.batch)
                                       : ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.width);
        ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.width);
        uint32_t seed = 777;
        for (ggml_tensor * t : {x, w, b}) {
            const std::vector<float> v = vocrit::testing::random_floats(static_cast<size_t>(ggml_nelements(t)), seed++, 2.0f);
            std::memcpy(t->data, v.data(), v.size() * sizeof(float));
        }
        ggml_tensor * n = ggml_norm(ctx, x, eps);
        if (pass == 1) ggml_set_output(n);  // an output cannot be fused away
        ggml_tensor * y = ggml_mul(ctx, n, w);
        if (c.bias) y = ggml_add(ctx, y, b);
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, y);
        ggml_backend_cpu_set_n_threads(cpu, c.threads);
        EXPECT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
        std::vector<float> & out = pass == 0 ? r.fused : r.separate;
        out.assign(static_cast<const float *>(y->data), static_cast<const float *>(y->data) + ggml_nelements(y));
        if (pass == 0) {
            const float * xd = static_cast<const float *>(x->data);
            const float * wd = static_cast<const float *>(w->data);
            const float * bd = static_cast<const float *>(b->data);
            for (int64_t row = 0; row < c.rows * c.batch; ++row) {
                const float * xr = xd + row * c.width;
                double mean = 0, var = 0;
                for (int64_t i = 0; i < c.width; ++i) mean += xr[i];
                mean /= static_cast<double>(c.width);
                for (int64_t i = 0; i < c.width; ++i) var += (xr[i] - mean) * (xr[i] - mean);
                var /= static_cast<double>(c.width);
                for (int64_t i = 0; i < c.width; ++i) {
                    const double scale = wd[c.full_scale ? row * c.width + i : i];
                    r.want.push_back((xr[i] - mean) / std::sqrt(var + eps) * scale + (c.bias ? bd[i] : 0.0));
                }
            }
        }
        ggml_free(ctx);
    }
    return r;
}

TEST(CpuLayerNorm, FusedEqualsSeparateNodes) {
    const Case cases[] = {
        {1024, 37, 1, true, false, 1},  {1024, 37, 2, true, false, 3}, {1024, 9, 1, false, false, 3},
        {17, 5, 3, true, false, 2},     {1, 4, 1, true, false, 1},     {64, 6, 1, true, true, 2},
    };
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    for (const Case & c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.rows << "x" << c.batch << " bias " << c.bias
                                          << " full scale " << c.full_scale << " threads " << c.threads);
        const Result r = layer_norm(c, cpu);
        ASSERT_EQ(r.fused.size(), r.separate.size());
        ASSERT_EQ(r.fused.size(), r.want.size());
        EXPECT_EQ(std::memcmp(r.fused.data(), r.separate.data(), r.fused.size() * sizeof(float)), 0);
        // A NaN makes the worst NaN and fails. (An fmax reduction here also stops GCC 12 for
        // aarch64 at -O3 with an internal error.)
        double worst = 0;
        for (size_t i = 0; i < r.fused.size(); ++i) {
            const double d = std::fabs(r.fused[i] - r.want[i]);
            if (!(d <= worst)) worst = d;
        }
        EXPECT_LT(worst, 1e-4);
    }
    ggml_backend_free(cpu);
}

}  // namespace
