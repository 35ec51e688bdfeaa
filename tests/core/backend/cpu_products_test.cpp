// Large products handed to the platform BLAS or to the packed products (through the CPU
// backend's product hook, which takes them) give what the exact sums give: blocks of weight rows (with a short last block), inputs with padded rows, weights
// broadcast over a batch, half-float and 8-bit block weights, and pools of one and several
// threads, the same bits for any thread count; the switches keep ggml's own kernels where they
// say so. The packed products' cases run at the width the process has (VOCRIT_CPU_ISA): the
// 16-lane kernels at the AVX-512 width, the 8-lane ones at the AVX2 width, there also for the
// products the routing leaves to ggml's kernels at that width.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/backend/backend.h"
#include "core/backend/cpu_isa.h"
#include "core/backend/cpu_products.h"
#include "core/backend/few_row_products.h"
#include "core/backend/packed_products.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

struct Case {
    int64_t k, m, n;   // weight [k, m], input [k, n] (rows of k)
    int64_t batch;     // inputs per weight (broadcast over the third dimension)
    int64_t row_pad;   // extra floats between input rows (a view with a wider row stride; below
                       // zero, rows that overlap, as a convolution's neighbouring columns read in place)
    int threads;
    ggml_type type;    // the weight's type
};

struct Product {
    std::vector<float> out;    // what the backend computed
    std::vector<double> want;  // the same sums in double precision over the weight as stored
    bool hooked = false;       // whether the engine's products, as the switches stand, take the node
};

// The product's output for the case, computed on the given CPU backend whose hook computes
// what `hook` takes (the switches' choice when null).
Product product(const Case & c, ggml_backend_t cpu, const vocrit::cpu_products * hook = nullptr) {
    ggml_init_params ip = {};
    ip.mem_size = size_t{96} << 20;
    ggml_context * ctx = ggml_init(ip);
    uint32_t s = 12345;
    auto next = [&s] {
        s = s * 1664525u + 1013904223u;
        return static_cast<float>((s >> 8) & 0xFFFF) / 32768.0f - 1.0f;
    };
    std::vector<float> wf(static_cast<size_t>(c.k * c.m));
    for (float & v : wf) v = next();
    ggml_tensor * w = ggml_new_tensor_2d(ctx, c.type, c.k, c.m);
    const ggml_type_traits * tt = ggml_get_type_traits(c.type);
    if (c.type == GGML_TYPE_F32) {
        std::copy(wf.begin(), wf.end(), static_cast<float *>(w->data));
    } else {
        ggml_quantize_chunk(c.type, wf.data(), w->data, 0, c.m, c.k, nullptr);
        tt->to_float(w->data, wf.data(), c.k * c.m);  // the weight as stored
    }
    const int64_t stride = c.k + c.row_pad;
    ggml_tensor * xs = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, (c.batch * c.n - 1) * stride + c.k);
    for (int64_t i = 0; i < ggml_nelements(xs); ++i) static_cast<float *>(xs->data)[i] = next();
    const size_t row = static_cast<size_t>(stride) * sizeof(float);
    ggml_tensor * x = ggml_view_3d(ctx, xs, c.k, c.n, c.batch, row, row * static_cast<size_t>(c.n), 0);
    ggml_tensor * y = ggml_mul_mat(ctx, w, x);
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, y);
    ggml_backend_cpu_set_n_threads(cpu, c.threads);
    EXPECT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
    Product p;
    p.hooked = vocrit::large_product_fits(hook != nullptr ? *hook : vocrit::cpu_products_wanted(), y);
    p.out.assign(static_cast<const float *>(y->data), static_cast<const float *>(y->data) + ggml_nelements(y));
    const float * xd = static_cast<const float *>(xs->data);
    for (int64_t b = 0; b < c.batch; ++b) {
        for (int64_t j = 0; j < c.n; ++j) {
            for (int64_t i = 0; i < c.m; ++i) {
                double sum = 0;
                for (int64_t l = 0; l < c.k; ++l) {
                    sum += static_cast<double>(wf[i * c.k + l]) * xd[(b * c.n + j) * stride + l];
                }
                p.want.push_back(sum);
            }
        }
    }
    ggml_free(ctx);
    return p;
}

double worst_error(const Product & p) {
    double worst = 0;
    for (size_t i = 0; i < p.out.size(); ++i) {
        worst = std::max(worst, std::fabs(p.out[i] - p.want[i]));
    }
    return worst;
}

const Case kCases[] = {
    {256, 256, 64, 1, 0, 1, GGML_TYPE_F32},     // just above the size at which the external product takes over
    {512, 200, 96, 1, 0, 3, GGML_TYPE_F32},     // rows not a multiple of the block
    {384, 320, 40, 2, 16, 4, GGML_TYPE_F32},    // padded input rows, weight shared by a batch of two
    {1024, 1024, 9, 1, 0, 8, GGML_TYPE_F32},    // few input rows, many blocks
    {300, 72, 125, 1, 0, 2, GGML_TYPE_F32},     // columns not a multiple of the panel width, 125 input rows
    {640, 96, 37, 1, 0, 2, GGML_TYPE_F16},      // half-float weights
    {299, 80, 45, 1, 0, 2, GGML_TYPE_F16},      // half-float columns past the last full vector
    {544, 100, 30, 2, 4, 3, GGML_TYPE_Q8_0},    // 8-bit blocks across the panel edge, short row block, batch
    // One thread, many weight rows and input rows: the form that transposes the input instead.
    {320, 250, 300, 1, 8, 1, GGML_TYPE_F32},    // two full input blocks and a short rest; a short last tile
    {200, 200, 126, 2, 0, 1, GGML_TYPE_F16},    // half-float weights, columns not a multiple of a chunk, batch
    {544, 193, 100, 1, 4, 1, GGML_TYPE_Q8_0},   // 8-bit blocks, one row in the last tile, padded input rows
    // Few input rows (a decoder's prompt): the few-row product.
    {1031, 70, 4, 1, 3, 3, GGML_TYPE_F32},      // odd columns past a chunk, short last row group, padded rows
    {640, 130, 16, 2, 0, 8, GGML_TYPE_F16},     // the most rows it takes, in four groups; batch of two
    {1024, 99, 5, 1, 0, 2, GGML_TYPE_Q8_0},     // 8-bit blocks, one row in the second group
    {1024, 300, 2, 1, 0, 3, GGML_TYPE_F32},     // two input rows (a prompt's head on the rows it reads)
    {640, 160, 3, 2, 8, 2, GGML_TYPE_F16},      // three, padded, batch of two
    {1000, 67, 4, 1, 0, 1, GGML_TYPE_F16},      // four streams of 16 rows and three left; columns past 32s
    {1024, 99, 3, 1, 0, 1, GGML_TYPE_Q8_0},     // 8-bit blocks, four streams of 24 rows and three left
    // Input rows that overlap: three neighbouring columns of 80 or 256 channels at stride 1 or 2.
    {240, 256, 300, 1, -160, 1, GGML_TYPE_F32},
    {768, 160, 150, 1, -256, 3, GGML_TYPE_F32},
    {768, 96, 140, 1, -512, 2, GGML_TYPE_F16},
};

void packed_rows(ggml_type type, int64_t m, int64_t n, int64_t k, const void * a, size_t a_row_bytes, const float * b,
                 int64_t ldb, float * c, int64_t ldc) {
    const vocrit::weight_form form = type == GGML_TYPE_F16    ? vocrit::weight_form::f16
                                     : type == GGML_TYPE_Q8_0 ? vocrit::weight_form::q8_0
                                                              : vocrit::weight_form::f32;
    vocrit::packed_product(form, m, n, k, a, a_row_bytes, b, ldb, c, ldc);
}

// Every product the packed products can compute, whatever the routing leaves to ggml's kernels
// at this width (at the AVX2 width: single-precision weights and few input rows).
const vocrit::cpu_products kAllPacked{&packed_rows,
                                      (1u << GGML_TYPE_F32) | (1u << GGML_TYPE_F16) | (1u << GGML_TYPE_Q8_0), false, 2};

void install_all_packed(ggml_backend_t cpu) {
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(cpu));
    using set_hook_t = void (*)(ggml_backend_t, ggml_cpu_mul_mat_hook_t, void *);
    auto set_hook = reinterpret_cast<set_hook_t>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_cpu_set_mul_mat_hook"));
    ASSERT_NE(set_hook, nullptr);
    set_hook(cpu, &vocrit::cpu_product_hook, const_cast<vocrit::cpu_products *>(&kAllPacked));
}

// A CPU backend with the switches unset and its product hook set by `install`.
ggml_backend_t unswitched_backend(void (*install)(ggml_backend_t)) {
    unsetenv("VOCRIT_BLAS_PRODUCTS");
    unsetenv("VOCRIT_PACKED_PRODUCTS");
    ggml_backend_t cpu = ggml_backend_cpu_init();
    if (cpu != nullptr) install(cpu);
    return cpu;
}

void expect_exact_sums(ggml_backend_t cpu, const char * what, bool f32_only, const vocrit::cpu_products * hook = nullptr) {
    for (const Case & c : kCases) {
        if (f32_only && c.type != GGML_TYPE_F32) continue;
        const Product p = product(c, cpu, hook);
        ASSERT_EQ(p.out.size(), p.want.size());
        EXPECT_TRUE(p.hooked) << what << ": type " << ggml_type_name(c.type) << " k " << c.k << " m " << c.m;
        // Sums of k products of values in [-1, 1): rounding differs with the order of the sums.
        EXPECT_LT(worst_error(p), 1e-5 * static_cast<double>(c.k))
            << what << ": type " << ggml_type_name(c.type) << " k " << c.k << " m " << c.m << " n " << c.n;
    }
}

TEST(CpuProducts, BlasGivesTheExactSums) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    setenv("VOCRIT_BLAS_PRODUCTS", "1", 1);
    vocrit::install_cpu_products(cpu);
    expect_exact_sums(cpu, "BLAS", true);  // the BLAS takes single-precision weights only
    unsetenv("VOCRIT_BLAS_PRODUCTS");
    ggml_backend_free(cpu);
}

TEST(CpuProducts, PackedProductsGiveTheExactSums) {
    if (!vocrit::packed_products_8_lanes_available()) GTEST_SKIP() << "no AVX2 or AVX-512 on this CPU";
    ggml_backend_t cpu = unswitched_backend(&install_all_packed);
    ASSERT_NE(cpu, nullptr);
    expect_exact_sums(cpu, "packed", false, &kAllPacked);
    ggml_backend_free(cpu);
}

// As the switches route them at this width: the AVX-512 width takes every case; the AVX2 width
// half-float and 8-bit weights with more than kFewRowsMax input rows, and leaves the rest to
// ggml's kernels.
TEST(CpuProducts, RoutedProductsGiveTheExactSums) {
    if (!vocrit::packed_products_8_lanes_available()) GTEST_SKIP() << "no AVX2 or AVX-512 on this CPU";
    ggml_backend_t cpu = unswitched_backend(&vocrit::install_cpu_products);
    ASSERT_NE(cpu, nullptr);
    const bool wide = vocrit::kernel_isa_has(vocrit::cpu_isa::avx512);
    for (const Case & c : kCases) {
        const Product p = product(c, cpu);
        EXPECT_EQ(p.hooked, wide || (c.type != GGML_TYPE_F32 && c.n > vocrit::kFewRowsMax))
            << "type " << ggml_type_name(c.type) << " n " << c.n;
        if (!p.hooked) continue;  // ggml's 8-bit product rounds its input to 8 bits first
        EXPECT_LT(worst_error(p), 1e-5 * static_cast<double>(c.k))
            << "type " << ggml_type_name(c.type) << " k " << c.k << " m " << c.m << " n " << c.n;
    }
    ggml_backend_free(cpu);
}

// A pool's threads take blocks of weight rows whose size follows the thread count, and a block
// goes through one form or the other by its size: every result must still come out the same
// to the bit, or a run's text would change with the threads it got (a kept pool leaves threads
// out while the host is busy).
TEST(CpuProducts, PackedProductsDoNotDependOnTheThreadCount) {
    if (!vocrit::packed_products_8_lanes_available()) GTEST_SKIP() << "no AVX2 or AVX-512 on this CPU";
    ggml_backend_t cpu = unswitched_backend(&install_all_packed);
    ASSERT_NE(cpu, nullptr);
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        // Several panels of columns; one thread takes all 512 rows at once (the wide form),
        // eight take blocks of 32 (the panel form). With 2, 4 and 13 input rows, the few-row
        // product over blocks of any size.
        for (int64_t n : {150, 2, 4, 13}) {
            Case c = {640, 512, n, 1, 0, 1, type};
            const std::vector<float> one = product(c, cpu, &kAllPacked).out;
            for (int threads : {3, 8}) {
                c.threads = threads;
                EXPECT_EQ(product(c, cpu, &kAllPacked).out, one)
                    << ggml_type_name(type) << ", " << n << " input rows, " << threads << " threads";
            }
        }
    }
    ggml_backend_free(cpu);
}

// Values in [-1, 1) from a small generator.
std::vector<float> random_values(size_t count, uint32_t seed) {
    std::vector<float> v(count);
    for (float & x : v) x = static_cast<float>((seed = seed * 1664525u + 1013904223u) >> 9) / 8388608.0f - 1.0f;
    return v;
}

// The packed product straight, single-precision weight: its worst distance from the exact sums,
// where the result's columns from m to ldc must stay untouched.
double direct_product_error(const std::vector<float> & a, int64_t lda, const std::vector<float> & b, int64_t ldb,
                            int64_t m, int64_t n, int64_t k, int64_t ldc) {
    std::vector<float> c(n * ldc, 7.0f);
    vocrit::packed_product(vocrit::weight_form::f32, m, n, k, a.data(), lda * sizeof(float), b.data(), ldb, c.data(),
                           ldc);
    double worst = 0;
    for (int64_t j = 0; j < n; ++j) {
        for (int64_t i = 0; i < ldc; ++i) {
            double want = 7.0;  // outside the product: untouched
            if (i < m) {
                want = 0;
                for (int64_t l = 0; l < k; ++l) want += static_cast<double>(a[i * lda + l]) * b[j * ldb + l];
            }
            worst = std::max(worst, std::fabs(c[j * ldc + i] - want));
        }
    }
    return worst;
}

// Every row count of a panel's last rows and every input-row count of the last step (of twelve
// and of six), with a column count that is not a multiple of 16 or 8 (input rows past the
// few-row product's limit).
TEST(CpuProducts, PackedProductEdges) {
    if (!vocrit::packed_products_8_lanes_available()) GTEST_SKIP() << "no AVX2 or AVX-512 on this CPU";
    const int64_t k = 291, lda = 300, ldb = 297, ldc = 80;
    const std::vector<float> a = random_values(70 * lda, 7), b = random_values(37 * ldb, 8);
    for (int64_t m : {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 70}) {
        for (int64_t n : {17, 20, 21, 22, 23, 24, 25, 37}) {
            EXPECT_LT(direct_product_error(a, lda, b, ldb, m, n, k, ldc), 1e-3) << "m " << m << " n " << n;
        }
    }
}

// The same for calls over many weight rows: the input blocks of 128 rows (full, three quarters
// full, or left to the other form when shorter), the weight-row blocks and tiles with their
// short last ones, and sixteen-row edges of the final transpose.
TEST(CpuProducts, PackedProductWideEdges) {
    if (!vocrit::packed_products_8_lanes_available()) GTEST_SKIP() << "no AVX2 or AVX-512 on this CPU";
    const int64_t k = 291, lda = 300, ldb = 297, ldc = 300;
    const std::vector<float> a = random_values(290 * lda, 11), b = random_values(300 * ldb, 12);
    for (int64_t m : {192, 193, 194, 209, 290}) {
        for (int64_t n : {96, 127, 128, 129, 250, 300}) {
            EXPECT_LT(direct_product_error(a, lda, b, ldb, m, n, k, ldc), 1e-3) << "m " << m << " n " << n;
        }
    }
}

// The few-row product straight: every short row group and input-row group, column counts
// below, at and past a vector and a chunk; and each result the same bits when its weight row is
// computed alone (the row blocks a pool hands out start anywhere) and when its input row comes
// with up to three others (four streams of weight rows and the rows left over) or more (four
// weight rows at a time): a prompt's rows and a step's must not round differently.
TEST(CpuProducts, FewRowProductEdges) {
    if (!vocrit::packed_products_available()) GTEST_SKIP() << "no 16-lane vector units on this CPU";
    const int64_t lda = 1040, ldb = 1037, ldc = 12;
    const std::vector<float> a = random_values(11 * lda, 21), b = random_values(16 * ldb, 22);
    for (int64_t k : {1, 15, 16, 17, 291, 1031}) {
        for (int64_t m : {1, 2, 3, 4, 5, 7, 8, 11}) {
            for (int64_t n : {1, 2, 3, 4, 5, 8, 16}) {
                EXPECT_LT(direct_product_error(a, lda, b, ldb, m, n, k, ldc), 1e-5 * static_cast<double>(k))
                    << "k " << k << " m " << m << " n " << n;
            }
        }
        const int64_t m = 11, n = 13;
        std::vector<float> all(n * ldc), alone(n * ldc);
        vocrit::few_row_product(vocrit::weight_form::f32, m, n, k, a.data(), lda * sizeof(float), b.data(), ldb,
                                all.data(), ldc);
        for (int64_t i = 0; i < m; ++i) {
            vocrit::few_row_product(vocrit::weight_form::f32, 1, n, k, a.data() + i * lda, lda * sizeof(float),
                                    b.data(), ldb, alone.data() + i, ldc);
        }
        EXPECT_EQ(all, alone) << "k " << k;
        // Input rows already on cache lines are read where they lie; others through a copy.
        std::vector<float> lined_buf(n * lda + 16), lined(n * ldc);
        float * lined_b = lined_buf.data() + (16 - reinterpret_cast<uintptr_t>(lined_buf.data()) % 64 / 4) % 16;
        for (int64_t j = 0; j < n; ++j) std::copy(b.begin() + j * ldb, b.begin() + j * ldb + k, lined_b + j * lda);
        vocrit::few_row_product(vocrit::weight_form::f32, m, n, k, a.data(), lda * sizeof(float), lined_b, lda,
                                lined.data(), ldc);
        EXPECT_EQ(lined, all) << "k " << k;
        for (int64_t few = 1; few <= 4; ++few) {
            std::vector<float> part(few * ldc);
            vocrit::few_row_product(vocrit::weight_form::f32, m, few, k, a.data(), lda * sizeof(float), b.data(), ldb,
                                    part.data(), ldc);
            for (int64_t j = 0; j < few; ++j) {
                for (int64_t i = 0; i < m; ++i) {
                    EXPECT_EQ(part[j * ldc + i], all[j * ldc + i]) << "k " << k << " input rows " << few;
                }
            }
        }
    }
}

// ggml's own kernels stay where the switches (or, unset, the platform) say so.
TEST(CpuProducts, SwitchesKeepBuiltInKernels) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    const Case c = {512, 200, 96, 1, 0, 2, GGML_TYPE_F32};
    const std::vector<float> built_in = product(c, cpu).out;  // no hook yet
    setenv("VOCRIT_BLAS_PRODUCTS", "0", 1);
    setenv("VOCRIT_PACKED_PRODUCTS", "0", 1);
    EXPECT_FALSE(vocrit::blas_products_wanted());
    EXPECT_FALSE(vocrit::packed_products_wanted());
    vocrit::install_cpu_products(cpu);
    const Product off = product(c, cpu);
    EXPECT_FALSE(off.hooked);
    EXPECT_EQ(off.out, built_in);  // the same kernels: the same bits
    setenv("VOCRIT_BLAS_PRODUCTS", "1", 1);
    EXPECT_TRUE(vocrit::blas_products_wanted());
    unsetenv("VOCRIT_BLAS_PRODUCTS");
    unsetenv("VOCRIT_PACKED_PRODUCTS");
    EXPECT_EQ(vocrit::packed_products_wanted(), vocrit::packed_products_8_lanes_available());
#if defined(__APPLE__)
    EXPECT_TRUE(vocrit::blas_products_wanted());
#else
    EXPECT_FALSE(vocrit::blas_products_wanted());
#endif
    ggml_backend_free(cpu);
}

}  // namespace
