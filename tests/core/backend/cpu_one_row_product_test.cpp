// A decoding step's products on the CPU backend, through the engine's product hook: F16 and F32
// weights against one F32 input row. The input is not rounded to F16 on the way (the sums are
// those of the weights as stored and the input as given), widths that leave a tail past the
// vector width and row counts that leave a short last block come out right (blocks are sized by
// bytes and by the thread count; rows go four at a time, a quarter of the block apart, the rest
// alone), a thread count does not change a single bit, and products that follow one another in
// a graph (the pool's shared work counter carried from one to the next) each cover all their rows
// exactly once. The hook takes exactly the nodes the kernel serves and leaves the others to ggml.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/backend/cpu_isa.h"
#include "core/backend/cpu_products.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/random_floats.h"

namespace {

// The engine's hook, counting the nodes it takes (thread 0 answers for every thread).
struct CountingHook {
    std::atomic<int> taken{0};
    const vocrit::cpu_products * products = &vocrit::cpu_products_wanted();

    static bool call(void * self, ggml_tensor * dst, int ith, int nth) {
        auto * h = static_cast<CountingHook *>(self);
        const bool took = vocrit::cpu_product_hook(const_cast<vocrit::cpu_products *>(h->products), dst, ith, nth);
        if (took && ith == 0) h->taken++;
        return took;
    }
};

// A CPU backend whose products go through `hook` (null: ggml's own kernels).
ggml_backend_t cpu_backend(CountingHook * hook) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    if (cpu != nullptr && hook != nullptr) ggml_backend_cpu_set_mul_mat_hook(cpu, &CountingHook::call, hook);
    return cpu;
}

struct Case {
    int64_t k, m;  // weight [k, m]: m rows of k
    ggml_type type;
};

// The weight as stored, read back as floats.
std::vector<float> stored(const ggml_tensor * w) {
    std::vector<float> out(static_cast<size_t>(ggml_nelements(w)));
    if (w->type == GGML_TYPE_F16) {
        ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t *>(w->data), out.data(), ggml_nelements(w));
    } else {
        std::memcpy(out.data(), w->data, out.size() * sizeof(float));
    }
    return out;
}

ggml_tensor * weight(ggml_context * ctx, ggml_type type, int64_t k, int64_t m, uint32_t seed) {
    ggml_tensor * w = ggml_new_tensor_2d(ctx, type, k, m);
    const std::vector<float> v = vocrit::testing::random_floats(static_cast<size_t>(k * m), seed, 1.0f);
    if (type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(v.data(), static_cast<ggml_fp16_t *>(w->data), k * m);
    } else {
        std::memcpy(w->data, v.data(), v.size() * sizeof(float));
    }
    return w;
}

// w x in double precision over the weight as stored.
std::vector<double> exact(const ggml_tensor * w, const std::vector<float> & x) {
    const std::vector<float> wf = stored(w);
    const int64_t k = w->ne[0], m = w->ne[1];
    std::vector<double> y(static_cast<size_t>(m));
    for (int64_t r = 0; r < m; ++r) {
        double s = 0;
        for (int64_t i = 0; i < k; ++i) s += static_cast<double>(wf[static_cast<size_t>(r * k + i)]) * x[static_cast<size_t>(i)];
        y[static_cast<size_t>(r)] = s;
    }
    return y;
}

std::vector<float> product(const Case & c, int threads, ggml_backend_t cpu, std::vector<double> * want) {
    ggml_init_params ip = {};
    ip.mem_size = size_t{32} << 20;
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * w = weight(ctx, c.type, c.k, c.m, 21);
    ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.k);
    // Input values that F16 cannot hold exactly: rounding them would show in the sums.
    std::vector<float> xv = vocrit::testing::random_floats(static_cast<size_t>(c.k), 22, 1.0f);
    for (float & v : xv) v = v * 1.0001f + 1e-4f;
    std::memcpy(x->data, xv.data(), xv.size() * sizeof(float));
    ggml_tensor * y = ggml_mul_mat(ctx, w, x);
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, y);
    ggml_backend_cpu_set_n_threads(cpu, threads);
    EXPECT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<const float *>(y->data), static_cast<const float *>(y->data) + c.m);
    if (want != nullptr) *want = exact(w, xv);
    ggml_free(ctx);
    return out;
}

const Case kCases[] = {
    {1024, 2048, GGML_TYPE_F16},  // a decoder's query projection
    {1024, 2048, GGML_TYPE_F32},
    {3072, 100, GGML_TYPE_F16},   // a feed-forward down projection, few rows
    {1, 5, GGML_TYPE_F16},        // width one: the tail only
    {15, 7, GGML_TYPE_F32},       // narrower than one vector, a short group of rows
    {17, 33, GGML_TYPE_F16},      // one vector and a tail, one row past a block
    {47, 66, GGML_TYPE_F32},      // between one and two pairs of vectors; rows four at a time, two left over
    {40, 67, GGML_TYPE_F16},      // F16 rows four at a time, three left over; a vector pair and a tail
    {1031, 257, GGML_TYPE_F16},   // a long row with a tail, one row past a group of blocks
    {100, 4099, GGML_TYPE_F32},   // many blocks, a short last one
    {1024, 6144, GGML_TYPE_F16},  // a feed-forward up projection: blocks of a quarter megabyte
    {20000, 37, GGML_TYPE_F32},   // rows so long that a block keeps its fewest rows, a short last one
};

TEST(CpuOneRowProduct, GivesTheSumsOfTheWeightsAsStoredOnAnyThreadCount) {
    if (!vocrit::one_row_kernel_available()) GTEST_SKIP() << "no one-row kernel on this CPU";
    CountingHook hook;
    ggml_backend_t cpu = cpu_backend(&hook);
    ASSERT_NE(cpu, nullptr);
    for (const Case & c : kCases) {
        SCOPED_TRACE(testing::Message() << ggml_type_name(c.type) << " k " << c.k << " m " << c.m);
        std::vector<double> want;
        const std::vector<float> one = product(c, 1, cpu, &want);
        for (int64_t r = 0; r < c.m; ++r) {
            // Sums of k products of values in [-1, 1] in single precision: the order of the
            // additions differs, and rounding the input to F16 would be off by ~1e-3 sqrt(k).
            ASSERT_NEAR(one[static_cast<size_t>(r)], want[static_cast<size_t>(r)], 2e-6 * static_cast<double>(c.k) + 1e-6)
                << "row " << r;
        }
        for (int threads : {2, 3, 8}) {
            const std::vector<float> r = product(c, threads, cpu, nullptr);
            EXPECT_EQ(0, std::memcmp(r.data(), one.data(), one.size() * sizeof(float))) << threads << " threads";
        }
    }
    EXPECT_EQ(hook.taken.load(), 4 * static_cast<int>(std::size(kCases)));  // every node went through the hook
    ggml_backend_free(cpu);
}

// Products chained through other nodes (as in a decoder block), the first node of the graph a
// product: every product's rows are all written, whatever the thread count, and the same graph
// run again gives the same result.
TEST(CpuOneRowProduct, ChainedProductsEachCoverAllTheirRows) {
    if (!vocrit::one_row_kernel_available()) GTEST_SKIP() << "no one-row kernel on this CPU";
    CountingHook hook;
    ggml_backend_t cpu = cpu_backend(&hook);
    ASSERT_NE(cpu, nullptr);
    for (int threads : {1, 4, 8}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        ggml_init_params ip = {};
        ip.mem_size = size_t{64} << 20;
        ggml_context * ctx = ggml_init(ip);
        const int64_t d = 160, f = 1000;
        ggml_tensor * up = weight(ctx, GGML_TYPE_F16, d, f, 31);
        ggml_tensor * down = weight(ctx, GGML_TYPE_F32, f, d, 32);
        ggml_tensor * out = weight(ctx, GGML_TYPE_F16, d, 777, 33);
        ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d);
        const std::vector<float> xv = vocrit::testing::random_floats(static_cast<size_t>(d), 34, 1.0f);
        std::memcpy(x->data, xv.data(), xv.size() * sizeof(float));
        ggml_tensor * h = ggml_mul_mat(ctx, up, x);
        ggml_tensor * hs = ggml_scale(ctx, h, 0.05f);
        ggml_tensor * y = ggml_mul_mat(ctx, down, hs);
        ggml_tensor * z = ggml_mul_mat(ctx, out, ggml_scale(ctx, y, 0.1f));
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, z);
        ggml_backend_cpu_set_n_threads(cpu, threads);
        ASSERT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);

        std::vector<double> hw = exact(up, xv);
        std::vector<float> hv(hw.size());
        for (size_t i = 0; i < hw.size(); ++i) hv[i] = static_cast<float>(hw[i] * 0.05);
        std::vector<double> yw = exact(down, hv);
        std::vector<float> yv(yw.size());
        for (size_t i = 0; i < yw.size(); ++i) yv[i] = static_cast<float>(yw[i] * 0.1);
        const std::vector<double> zw = exact(out, yv);
        const float * zr = static_cast<const float *>(z->data);
        for (size_t i = 0; i < zw.size(); ++i) {
            ASSERT_NEAR(zr[i], zw[i], 1e-3) << "row " << i;
        }
        const std::vector<float> first(zr, zr + zw.size());
        ASSERT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
        EXPECT_EQ(0, std::memcmp(first.data(), z->data, first.size() * sizeof(float)));
        ggml_free(ctx);
    }
    EXPECT_EQ(hook.taken.load(), 3 * 3 * 2);
    ggml_backend_free(cpu);
}

// The eight-lane form (CPUs without AVX-512) straight: the exact sums over every tail length of
// its vectors and pairs of them, rows four at a time and alone; and each row's sum the same bits
// whether it goes with other rows or alone.
TEST(CpuOneRowProduct, EightLaneFormGivesTheSums) {
    // The processor's own width, not the one VOCRIT_CPU_ISA caps the kernels at.
    if (vocrit::processor_isa() == vocrit::cpu_isa::none) {
        GTEST_SKIP() << "no AVX2 with FMA and F16C on this CPU";
    }
    ggml_init_params ip = {};
    ip.mem_size = size_t{4} << 20;
    ggml_context * ctx = ggml_init(ip);
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        for (int64_t k = 1; k <= 40; ++k) {
            const int64_t m = 11;
            const ggml_tensor * w = weight(ctx, type, k, m, static_cast<uint32_t>(50 + k));
            const std::vector<float> x = vocrit::testing::random_floats(static_cast<size_t>(k), 7, 1.0f);
            const vocrit::weight_form form = type == GGML_TYPE_F16 ? vocrit::weight_form::f16 : vocrit::weight_form::f32;
            std::vector<float> all(static_cast<size_t>(m)), alone(static_cast<size_t>(m));
            const char * wd = static_cast<const char *>(w->data);
            vocrit::one_row_dot_8_lanes(form, k, all.data(), wd, w->nb[1], m, x.data());
            for (int64_t r = 0; r < m; ++r) {
                vocrit::one_row_dot_8_lanes(form, k, alone.data() + r, wd + r * w->nb[1], w->nb[1], 1, x.data());
            }
            const std::vector<double> want = exact(w, x);
            for (int64_t r = 0; r < m; ++r) {
                EXPECT_NEAR(all[static_cast<size_t>(r)], want[static_cast<size_t>(r)], 2e-6 * static_cast<double>(k) + 1e-6)
                    << ggml_type_name(type) << " k " << k << " row " << r;
            }
            EXPECT_EQ(0, std::memcmp(all.data(), alone.data(), all.size() * sizeof(float)))
                << ggml_type_name(type) << " k " << k;
        }
    }
    ggml_free(ctx);
}

// Nodes the one-row kernel does not serve go back to ggml (the hook answers false on every
// thread) and still come out right: 8-bit weights, two input rows with the large products off, a
// weight with a batch dimension.
TEST(CpuOneRowProduct, HookLeavesOtherProductsToGgml) {
    vocrit::cpu_products one_row_only;
    one_row_only.one_row = vocrit::one_row_kernel_available();
    CountingHook hook;
    hook.products = &one_row_only;
    ggml_backend_t cpu = cpu_backend(&hook);
    ASSERT_NE(cpu, nullptr);
    enum class Form { Q8Weight, TwoInputRows, BatchedWeight };
    for (Form form : {Form::Q8Weight, Form::TwoInputRows, Form::BatchedWeight}) {
        SCOPED_TRACE(static_cast<int>(form));
        ggml_init_params ip = {};
        ip.mem_size = size_t{16} << 20;
        ggml_context * ctx = ggml_init(ip);
        const int64_t k = 64, m = 48;
        ggml_tensor * w = nullptr;
        std::vector<float> wv = vocrit::testing::random_floats(static_cast<size_t>(2 * k * m), 41, 1.0f);
        if (form == Form::Q8Weight) {
            w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, k, m);
            ggml_quantize_chunk(GGML_TYPE_Q8_0, wv.data(), w->data, 0, m, k, nullptr);
            ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(w->data, wv.data(), k * m);
        } else {
            w = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, k, m, form == Form::BatchedWeight ? 2 : 1);
            std::memcpy(w->data, wv.data(), static_cast<size_t>(ggml_nelements(w)) * sizeof(float));
        }
        const int64_t n = form == Form::TwoInputRows ? 2 : 1;
        const int64_t batch = form == Form::BatchedWeight ? 2 : 1;
        ggml_tensor * x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, k, n, batch);
        const std::vector<float> xv = vocrit::testing::random_floats(static_cast<size_t>(k * n * batch), 42, 1.0f);
        std::memcpy(x->data, xv.data(), xv.size() * sizeof(float));
        ggml_tensor * y = ggml_mul_mat(ctx, w, x);
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, y);
        ggml_backend_cpu_set_n_threads(cpu, 3);
        ASSERT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
        for (int64_t b = 0; b < batch; ++b) {
            for (int64_t j = 0; j < n; ++j) {
                for (int64_t r = 0; r < m; ++r) {
                    double s = 0;
                    for (int64_t i = 0; i < k; ++i) {
                        s += static_cast<double>(wv[static_cast<size_t>((b * m + r) * k + i)]) *
                             xv[static_cast<size_t>((b * n + j) * k + i)];
                    }
                    // ggml's own kernels round the input to F16 (or 8 bits) on the way.
                    EXPECT_NEAR(static_cast<const float *>(y->data)[(b * n + j) * m + r], s, 0.05)
                        << "b " << b << " j " << j << " r " << r;
                }
            }
        }
        ggml_free(ctx);
    }
    EXPECT_EQ(hook.taken.load(), 0);
    ggml_backend_free(cpu);
}

}  // namespace
