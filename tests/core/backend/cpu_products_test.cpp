// Large F32 products handed to the platform BLAS give what ggml's own kernels give: blocks of
// weight rows (with a short last block), inputs with padded rows, weights broadcast over a
// batch, and pools of one and several threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/backend/backend.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

struct Case {
    int64_t k, m, n;   // weight [k, m], input [k, n] (rows of k)
    int64_t batch;     // inputs per weight (broadcast over the third dimension)
    int64_t row_pad;   // extra floats between input rows (a view with a wider row stride)
    int threads;
};

// The product's output for the case, computed on a fresh CPU backend.
std::vector<float> product(const Case & c, ggml_backend_t cpu) {
    ggml_init_params ip = {};
    ip.mem_size = size_t{64} << 20;
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.k, c.m);
    ggml_tensor * xs = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.k + c.row_pad, c.n, c.batch);
    uint32_t s = 12345;
    auto next = [&s] {
        s = s * 1664525u + 1013904223u;
        return static_cast<float>((s >> 8) & 0xFFFF) / 32768.0f - 1.0f;
    };
    for (int64_t i = 0; i < ggml_nelements(w); ++i) static_cast<float *>(w->data)[i] = next();
    for (int64_t i = 0; i < ggml_nelements(xs); ++i) static_cast<float *>(xs->data)[i] = next();
    ggml_tensor * x = ggml_view_3d(ctx, xs, c.k, c.n, c.batch, xs->nb[1], xs->nb[2], 0);
    ggml_tensor * y = ggml_mul_mat(ctx, w, x);
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, y);
    ggml_backend_cpu_set_n_threads(cpu, c.threads);
    EXPECT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<const float *>(y->data), static_cast<const float *>(y->data) + ggml_nelements(y));
    ggml_free(ctx);
    return out;
}

TEST(CpuProducts, BlasMatchesBuiltInKernels) {
    const Case cases[] = {
        {256, 256, 64, 1, 0, 1},    // just above the size at which the BLAS takes over
        {512, 200, 96, 1, 0, 3},    // rows not a multiple of the block
        {384, 320, 40, 2, 16, 4},   // padded input rows, weight shared by a batch of two
        {1024, 1024, 9, 1, 0, 8},   // few input rows, many blocks
    };
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    for (const Case & c : cases) {
        ggml_cpu_set_sgemm(nullptr);
        const std::vector<float> built_in = product(c, cpu);
        setenv("VOCRIT_BLAS_PRODUCTS", "1", 1);
        vocrit::install_cpu_products(cpu);
        unsetenv("VOCRIT_BLAS_PRODUCTS");
        const std::vector<float> blas = product(c, cpu);
        ASSERT_EQ(built_in.size(), blas.size());
        double worst = 0;
        for (size_t i = 0; i < blas.size(); ++i) {
            worst = std::max(worst, static_cast<double>(std::fabs(blas[i] - built_in[i])));
        }
        // Sums of k products of values in [-1, 1): rounding differs with the order of the sums.
        EXPECT_LT(worst, 1e-5 * static_cast<double>(c.k)) << "k " << c.k << " m " << c.m << " n " << c.n;
    }
    ggml_cpu_set_sgemm(nullptr);
    ggml_backend_free(cpu);
}

// The BLAS path is taken only where the switch (or, unset, the platform) allows it.
TEST(CpuProducts, SwitchKeepsBuiltInKernels) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    const Case c = {512, 200, 96, 1, 0, 2};
    ggml_cpu_set_sgemm(nullptr);
    const std::vector<float> built_in = product(c, cpu);
    setenv("VOCRIT_BLAS_PRODUCTS", "0", 1);
    EXPECT_FALSE(vocrit::blas_products_wanted());
    vocrit::install_cpu_products(cpu);
    EXPECT_EQ(product(c, cpu), built_in);  // the same kernels: the same bits
    setenv("VOCRIT_BLAS_PRODUCTS", "1", 1);
    EXPECT_TRUE(vocrit::blas_products_wanted());
    unsetenv("VOCRIT_BLAS_PRODUCTS");
#if defined(__APPLE__)
    EXPECT_TRUE(vocrit::blas_products_wanted());
#else
    EXPECT_FALSE(vocrit::blas_products_wanted());
#endif
    ggml_cpu_set_sgemm(nullptr);
    ggml_backend_free(cpu);
}

}  // namespace
