// Subnormal floats on the CPU backend: on x86 a graph computes with them flushed to zero, so
// the activations that would make them (a GELU's far left, the exponentials of scores far below
// a row's largest, normalised) come out 0 or normal, never subnormal (a subnormal operand costs
// some x86 cores a microcode assist in every product that reads it), the values around them
// stay where they were, and the calling thread gets its own floating-point mode back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

#if defined(__x86_64__) || defined(__i386__)

struct Case {
    const char * name;
    int64_t width;
    std::function<float(int64_t row, int64_t col)> input;
    std::function<ggml_tensor *(ggml_context *, ggml_tensor *)> op;
    // The exact values of a row given its inputs.
    std::function<std::vector<double>(const float * row, int64_t width)> exact;
    double rel;
    // Below this the value may come out 0: the normal range's floor (1.2e-38), or for GELU the
    // floor times |x| (its Phi(x) is flushed before the product with x).
    double floor;
};

std::vector<double> gelu_exact(const float * row, int64_t width) {
    std::vector<double> y(static_cast<size_t>(width));
    for (int64_t c = 0; c < width; ++c) {
        const double x = row[c];
        y[static_cast<size_t>(c)] = 0.5 * x * std::erfc(-x / std::sqrt(2.0));
    }
    return y;
}

std::vector<double> soft_max_exact(const float * row, int64_t width) {
    std::vector<double> y(static_cast<size_t>(width));
    double sum = 0;
    for (int64_t c = 0; c < width; ++c) sum += y[static_cast<size_t>(c)] = std::exp(static_cast<double>(row[c]));
    for (double & v : y) v /= sum;
    return y;
}

void run_case(const Case & k, int threads) {
    SCOPED_TRACE(std::string(k.name) + ", row of " + std::to_string(k.width) + ", " + std::to_string(threads) + " threads");
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    ggml_backend_cpu_set_n_threads(cpu, threads);
    const int64_t rows = 64;
    ggml_init_params ip = {};
    ip.mem_size = size_t{32} << 20;
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k.width, rows);
    auto * x = static_cast<float *>(t->data);
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < k.width; ++c) x[r * k.width + c] = k.input(r, c);
    }
    ggml_tensor * y = k.op(ctx, t);
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, y);

    const unsigned before = _mm_getcsr();
    ASSERT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
    EXPECT_EQ(_mm_getcsr(), before) << "the caller's floating-point mode changed";

    const auto * out = static_cast<const float *>(y->data);
    for (int64_t r = 0; r < rows; ++r) {
        const std::vector<double> exact = k.exact(x + r * k.width, k.width);
        for (int64_t c = 0; c < k.width; ++c) {
            const float v = out[r * k.width + c];
            ASSERT_NE(std::fpclassify(v), FP_SUBNORMAL) << "row " << r << " place " << c << " gives " << v;
            const double want = exact[static_cast<size_t>(c)];
            ASSERT_NEAR(v, want, k.rel * std::fabs(want) + k.floor) << "row " << r << " place " << c;
        }
    }
    ggml_free(ctx);
    ggml_backend_free(cpu);
}

TEST(CpuSubnormals, ActivationsComeOutZeroOrNormal) {
    const auto gelu = [](ggml_context * c, ggml_tensor * t) { return ggml_gelu_erf(c, t); };
    const auto soft_max = [](ggml_context * c, ggml_tensor * t) { return ggml_soft_max(c, t); };
    std::vector<Case> cases;
    for (int64_t width : {7, 16, 33, 1500}) {
        // GELU from -10 down to -42 (x * Phi(x) is subnormal from about -13.2 on).
        cases.push_back({"gelu far left", width,
                         [width](int64_t r, int64_t c) { return -10.0f - 0.5f * static_cast<float>(r) - 0.5f * static_cast<float>(c % 3) - 1e-3f * static_cast<float>(c); },
                         gelu, gelu_exact, 3e-5, 1e-36});
        // Softmax rows with their largest score 0 first, then scores stepping down to
        // -(80 + r): some rows end short of the subnormal range, some far past it, and the
        // division by the row's sum carries values from the normal range into it.
        cases.push_back({"soft_max far below the maximum", width,
                         [width](int64_t r, int64_t c) {
                             return width == 1 ? 0.0f : -static_cast<float>(80 + r) * static_cast<float>(c) / static_cast<float>(width - 1);
                         },
                         soft_max, soft_max_exact, 1e-6, 1.2e-38});
    }
    for (const Case & k : cases) {
        for (int threads : {1, 3}) run_case(k, threads);
    }
}

TEST(CpuSubnormals, CallersModeKeptWhenItFlushesAlready) {
    // A caller that flushes already keeps flushing after a graph.
    const unsigned own = _mm_getcsr();
    _mm_setcsr(own | 0x8040u);
    const auto gelu = [](ggml_context * c, ggml_tensor * t) { return ggml_gelu_erf(c, t); };
    run_case({"gelu, caller flushing", 16, [](int64_t r, int64_t c) { return -12.0f - static_cast<float>(r + c); }, gelu, gelu_exact, 3e-5, 1e-36}, 1);
    EXPECT_EQ(_mm_getcsr(), own | 0x8040u);
    _mm_setcsr(own);
}

#else

TEST(CpuSubnormals, ActivationsComeOutZeroOrNormal) { GTEST_SKIP() << "subnormals are flushed on x86 only"; }

#endif

}  // namespace
