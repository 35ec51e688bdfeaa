// GELU in its exact (erf) form on the CPU backend: near the double-precision x * Phi(x) over
// the range activations reach and beyond (both tails; on the left 1 + erf(x / sqrt 2) would
// cancel), for every row length, and each value's result the same wherever it lies in its row.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

std::vector<float> gelu_erf(const std::vector<float> & x, int64_t width, ggml_backend_t cpu) {
    ggml_init_params ip = {};
    ip.mem_size = size_t{8} << 20;
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, static_cast<int64_t>(x.size()) / width);
    std::copy(x.begin(), x.end(), static_cast<float *>(t->data));
    ggml_tensor * y = ggml_gelu_erf(ctx, t);
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, y);
    EXPECT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<const float *>(y->data), static_cast<const float *>(y->data) + x.size());
    ggml_free(ctx);
    return out;
}

double exact(float x) { return 0.5 * x * std::erfc(-static_cast<double>(x) / std::sqrt(2.0)); }

TEST(CpuGeluErf, NearTheExactValuesEverywhere) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    ggml_backend_cpu_set_n_threads(cpu, 2);
    std::vector<float> x;
    for (int i = -24000; i <= 24000; ++i) x.push_back(static_cast<float>(i) * 5e-4f);  // [-12, 12]
    for (float v : {0.0f, -0.0f, 1e-30f, -1e-30f, 40.0f, -40.0f, 1e30f}) x.push_back(v);
    while (x.size() % 48 != 0) x.push_back(0.25f);
    const std::vector<float> y = gelu_erf(x, 48, cpu);
    // ggml is built with the vector forms only for AVX-512 or AVX2 with FMA; elsewhere (ARM,
    // older x86) its scalar 0.5 x (1 + erf) form is off by up to a unit of 1 + erf, which on the
    // left is all there is (0 below about x = -5.5).
    const bool vector_form = ggml_cpu_has_avx512() || (ggml_cpu_has_avx2() && ggml_cpu_has_fma());
    for (size_t i = 0; i < x.size(); ++i) {
        const double want = exact(x[i]);
        // A few units in the last place (a few dozen far left, where the exact value is below
        // 1e-5 and the plain 1 + erf form loses every digit), nothing below the float's reach.
        const double rel = x[i] < -4.0f ? 3e-5 : 2e-6;
        const double scalar_slack = vector_form ? 0.0 : 1.5e-7 * std::fabs(static_cast<double>(x[i]));
        ASSERT_NEAR(y[i], want, rel * std::fabs(want) + scalar_slack + 1e-37) << "x " << x[i];
    }
    ggml_backend_free(cpu);
}

TEST(CpuGeluErf, SameResultAtEveryPlaceInARow) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    const std::vector<float> values = {-5.3f, -1.7f, -0.9f, -0.01f, 0.3f, 1.2f, 2.9f, 7.5f};
    for (int64_t width : {1, 7, 16, 17, 31, 33}) {
        SCOPED_TRACE("row of " + std::to_string(width));
        std::vector<float> x;
        for (int64_t r = 0; r < width; ++r) {
            for (int64_t c = 0; c < width; ++c) x.push_back(values[static_cast<size_t>(r + c) % values.size()]);
        }
        const std::vector<float> y = gelu_erf(x, width, cpu);
        const std::vector<float> one = gelu_erf(values, 1, cpu);
        for (size_t i = 0; i < x.size(); ++i) {
            const size_t k = (i / width + i % width) % values.size();
            ASSERT_EQ(y[i], one[k]) << "place " << i % width;
        }
    }
    ggml_backend_free(cpu);
}

}  // namespace
