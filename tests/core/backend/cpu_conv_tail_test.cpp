// The convolution tail node (core/backend/conv_tail.h) against the ggml nodes a stream's
// one-frame convolution module builds (GLU, cache join and write-back, direct depthwise
// convolution, bias, batch-norm scale and shift, SiLU), to the bit: the output and the rewritten
// cache over three frames in a row, for F32 and F16 kernels, with and without the bias, on one
// and several threads, at channel counts that are and are not a multiple of a vector or of the
// node's channel block. The separate nodes are computed with every intermediate a graph output,
// so that nothing is fused between them. Inputs the node does not take are refused.
//
// The node with the first pointwise product inside (conv_product_tail) against the fused linear
// node and the tail node it stands for, to the bit, the same way.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/backend/conv_tail.h"
#include "core/backend/cpu_row_ops.h"
#include "core/backend/cpu_threads.h"
#include "core/backend/fused_linear.h"
#include "core/backend/one_row_product.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/random_floats.h"
#include "support/host_tensor.h"

namespace {

using vocrit::conv_tail_parts;
using vocrit::linear_parts;

ggml_context * new_context() {
    ggml_init_params ip = {};
    ip.mem_size = size_t{16} << 20;
    return ggml_init(ip);
}

void set(ggml_tensor * t, const std::vector<float> & v) { test_support::set_host_values(t, v); }

std::vector<float> get(const ggml_tensor * t) {
    const auto * p = static_cast<const float *>(t->data);
    return std::vector<float>(p, p + ggml_nelements(t));
}

bool same_bits(const std::vector<float> & a, const std::vector<float> & b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// One module's tensors: the product row y [2C], the cache [left, C], the kernel, the bias, the
// scale and the shift, in a context of their own.
struct Operands {
    ggml_context * ctx = nullptr;
    ggml_tensor * y = nullptr;
    ggml_tensor * cache = nullptr;
    ggml_tensor * kernel = nullptr;
    ggml_tensor * bias = nullptr;
    ggml_tensor * scale = nullptr;
    ggml_tensor * shift = nullptr;
    int64_t C = 0;
    int64_t left = 0;

    Operands(int64_t c, int64_t l, ggml_type kernel_type, bool with_bias) : C(c), left(l) {
        ctx = new_context();
        y = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2 * C);
        cache = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, left, C);
        kernel = ggml_new_tensor_3d(ctx, kernel_type, left + 1, 1, C);
        bias = with_bias ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, C) : nullptr;
        scale = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, C);
        shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, C);
        set(cache, vocrit::testing::random_floats(static_cast<size_t>(left * C), 11, 2.0f));
        set(kernel, vocrit::testing::random_floats(static_cast<size_t>((left + 1) * C), 12, 0.5f));
        if (bias != nullptr) set(bias, vocrit::testing::random_floats(static_cast<size_t>(C), 13, 0.3f));
        set(scale, vocrit::testing::random_floats(static_cast<size_t>(C), 14, 2.0f));
        set(shift, vocrit::testing::random_floats(static_cast<size_t>(C), 15, 1.0f));
    }
    ~Operands() { ggml_free(ctx); }

    conv_tail_parts parts() const {
        conv_tail_parts p;
        p.cache = cache;
        p.kernel = kernel;
        p.bias = bias;
        p.scale = scale;
        p.shift = shift;
        return p;
    }
};

// The nodes a one-frame convolution module builds from the product on (conv_module's cached
// path on the direct kernels), the cache write-back first in the graph.
ggml_tensor * separate(ggml_context * ctx, ggml_cgraph * g, const Operands & o) {
    const int64_t C = o.C;
    ggml_tensor * y = o.y;
    ggml_tensor * a = ggml_view_3d(ctx, y, C, 1, 1, y->nb[1], y->nb[2], 0);
    ggml_tensor * gate = ggml_view_3d(ctx, y, C, 1, 1, y->nb[1], y->nb[2], C * y->nb[0]);
    ggml_tensor * glu = ggml_mul(ctx, a, ggml_sigmoid(ctx, gate));
    glu = ggml_reshape_3d(ctx, ggml_transpose(ctx, glu), 1, C, 1);  // [T, C, B]: contiguous as it is
    ggml_tensor * padded = ggml_concat(ctx, ggml_reshape_3d(ctx, o.cache, o.left, C, 1), glu, 0);
    ggml_tensor * tail = ggml_view_3d(ctx, padded, o.left, C, 1, padded->nb[1], padded->nb[2], padded->nb[0]);
    ggml_build_forward_expand(g, ggml_cpy(ctx, tail, o.cache));
    ggml_tensor * k = o.kernel->type == GGML_TYPE_F32 ? o.kernel : ggml_cast(ctx, o.kernel, GGML_TYPE_F32);
    k = ggml_reshape_4d(ctx, k, o.left + 1, 1, 1, C);
    ggml_tensor * out = ggml_conv_2d_dw_direct(ctx, k, ggml_reshape_4d(ctx, padded, o.left + 1, 1, C, 1), 1, 1, 0,
                                               0, 1, 1);
    out = ggml_reshape_3d(ctx, out, 1, C, 1);
    if (o.bias != nullptr) out = ggml_add(ctx, out, ggml_reshape_2d(ctx, o.bias, 1, C));
    out = ggml_mul(ctx, out, ggml_reshape_2d(ctx, o.scale, 1, C));
    out = ggml_add(ctx, out, ggml_reshape_2d(ctx, o.shift, 1, C));
    return ggml_silu(ctx, out);
}

class ConvTail : public ::testing::Test {
protected:
    void SetUp() override {
        cpu_ = ggml_backend_cpu_init();
        ASSERT_NE(cpu_, nullptr);
        vocrit::install_thread_hook(cpu_, nullptr);  // the engine's floating-point mode, as on its backends
    }
    void TearDown() override { ggml_backend_free(cpu_); }

    void run(ggml_cgraph * g, int threads) {
        ggml_backend_cpu_set_n_threads(cpu_, threads);
        ASSERT_EQ(ggml_backend_graph_compute(cpu_, g), GGML_STATUS_SUCCESS);
    }

    // Three frames in a row through the separate nodes' graph and the node's, each frame over
    // the cache the last one left (`inputs` sets a frame's input in both): the outputs and the
    // caches to the bit.
    void same_frames(ggml_cgraph * gw, const ggml_tensor * out_w, const Operands & want, ggml_cgraph * gg,
                     const ggml_tensor * out_g, const Operands & got, int threads,
                     const std::function<void(uint32_t)> & inputs) {
        for (uint32_t frame = 0; frame < 3; ++frame) {
            inputs(frame);
            run(gw, threads);
            run(gg, threads);
            EXPECT_TRUE(same_bits(get(out_g), get(out_w))) << "output of frame " << frame;
            EXPECT_TRUE(same_bits(get(got.cache), get(want.cache))) << "cache after frame " << frame;
        }
    }

    ggml_backend_t cpu_ = nullptr;
};

TEST_F(ConvTail, GivesTheSeparateNodesBitsAndCache) {
    struct Shape {
        int64_t C;
        int64_t left;
    };
    // 1024 channels and 8 cached frames as a large stream model has them; 37 and 100 lie off
    // every vector width and the node's channel block. The kernel lengths (2 to 33 taps) cross
    // the lengths where ggml's compiled sum changes how it adds its taps.
    const Shape shapes[] = {{1024, 8}, {37, 8}, {100, 2}, {16, 1}, {24, 6}, {24, 7}, {24, 15}, {24, 16},
                            {24, 24}, {24, 32}};
    for (const Shape & sh : shapes) {
        for (ggml_type kt : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            for (bool with_bias : {false, true}) {
                for (int threads : {1, 4}) {
                    SCOPED_TRACE(std::to_string(sh.C) + " channels, " + std::to_string(sh.left) + " cached, " +
                                 ggml_type_name(kt) + (with_bias ? " kernel, bias, " : " kernel, ") +
                                 std::to_string(threads) + " threads");
                    Operands want(sh.C, sh.left, kt, with_bias);
                    Operands got(sh.C, sh.left, kt, with_bias);
                    ASSERT_TRUE(vocrit::conv_tail_applies(got.y, got.parts()));

                    ggml_cgraph * gw = ggml_new_graph(want.ctx);
                    ggml_tensor * out_w = separate(want.ctx, gw, want);
                    ggml_build_forward_expand(gw, out_w);
                    for (int i = 0; i < ggml_graph_n_nodes(gw); ++i) ggml_set_output(ggml_graph_node(gw, i));
                    ggml_cgraph * gg = ggml_new_graph(got.ctx);
                    ggml_tensor * out_g = vocrit::conv_tail(got.ctx, got.y, got.parts());
                    ASSERT_NE(out_g, nullptr);
                    ggml_build_forward_expand(gg, out_g);
                    ASSERT_EQ(out_g->ne[0], 1);
                    ASSERT_EQ(out_g->ne[1], sh.C);

                    // Values far out take the exponentials to their ends.
                    same_frames(gw, out_w, want, gg, out_g, got, threads, [&](uint32_t frame) {
                        std::vector<float> y = vocrit::testing::random_floats(static_cast<size_t>(2 * sh.C), 20 + frame, 4.0f);
                        y[0] = 120.0f;
                        y[static_cast<size_t>(sh.C)] = -120.0f;
                        y[static_cast<size_t>(2 * sh.C - 1)] = 95.0f;
                        set(want.y, y);
                        set(got.y, y);
                    });
                }
            }
        }
    }
}

// The product's operands beside a module's tail operands: the input row x [D], the weight
// [D, 2C], the norm's scale and shift, the product's bias, and the tail's scale and shift as
// the rows of one [C, 2] tensor (as the loaded models hold them).
struct ProductOperands : Operands {
    ggml_tensor * x = nullptr;
    ggml_tensor * w1 = nullptr;
    ggml_tensor * norm_w = nullptr;
    ggml_tensor * norm_b = nullptr;
    ggml_tensor * pw1_b = nullptr;
    ggml_tensor * scale_shift = nullptr;

    ProductOperands(int64_t D, int64_t c, int64_t l, ggml_type w_type, bool biases)
        : Operands(c, l, w_type, biases) {
        x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, D);
        w1 = ggml_new_tensor_2d(ctx, w_type, D, 2 * C);
        norm_w = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, D);
        norm_b = biases ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, D) : nullptr;
        pw1_b = biases ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2 * C) : nullptr;
        set(w1, vocrit::testing::random_floats(static_cast<size_t>(2 * D * C), 16, 0.2f));
        set(norm_w, vocrit::testing::random_floats(static_cast<size_t>(D), 17, 1.5f));
        if (biases) {
            set(norm_b, vocrit::testing::random_floats(static_cast<size_t>(D), 18, 0.5f));
            set(pw1_b, vocrit::testing::random_floats(static_cast<size_t>(2 * C), 19, 0.5f));
        }
        scale_shift = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, C, 2);
        std::memcpy(scale_shift->data, scale->data, ggml_nbytes(scale));
        std::memcpy(static_cast<char *>(scale_shift->data) + ggml_nbytes(scale), shift->data, ggml_nbytes(shift));
        scale = ggml_view_1d(ctx, scale_shift, C, 0);
        shift = ggml_view_1d(ctx, scale_shift, C, scale_shift->nb[1]);
    }

    linear_parts pw1() const {
        linear_parts p;
        p.norm_w = norm_w;
        p.norm_b = norm_b;
        p.norm_eps = 1e-5f;
        p.f32acc = true;
        if (pw1_b != nullptr) p.adds[0] = {pw1_b, true};
        return p;
    }
};

int custom_nodes(ggml_cgraph * g) {
    int n = 0;
    for (int i = 0; i < ggml_graph_n_nodes(g); ++i) n += ggml_graph_node(g, i)->op == GGML_OP_CUSTOM ? 1 : 0;
    return n;
}

TEST_F(ConvTail, WithTheProductGivesTheTwoNodesBitsAndCache) {
    if (!vocrit::one_row_kernel_available() || !vocrit::cpu_rows::row_ops_available()) {
        GTEST_SKIP() << "the fused nodes do not run at this width";
    }
    struct Shape {
        int64_t D;
        int64_t C;
        int64_t left;
    };
    // A large stream model's 1024 channels over 1024 inputs and 8 cached frames; small ones off
    // every vector width and block size; a kernel of 32 taps, the longest the node takes.
    const Shape shapes[] = {{1024, 1024, 8}, {40, 37, 8}, {24, 100, 2}, {16, 24, 31}};
    for (const Shape & sh : shapes) {
        for (ggml_type wt : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            for (bool biases : {false, true}) {
                for (int threads : {1, 3, 8}) {
                    SCOPED_TRACE(std::to_string(sh.D) + " inputs, " + std::to_string(sh.C) + " channels, " +
                                 std::to_string(sh.left) + " cached, " + ggml_type_name(wt) +
                                 (biases ? " weights, biases, " : " weights, ") + std::to_string(threads) +
                                 " threads");
                    ProductOperands want(sh.D, sh.C, sh.left, wt, biases);
                    ProductOperands got(sh.D, sh.C, sh.left, wt, biases);

                    ggml_cgraph * gw = ggml_new_graph(want.ctx);
                    ggml_tensor * y = vocrit::fused_linear(want.ctx, want.w1, want.x, want.pw1());
                    ggml_tensor * out_w = vocrit::conv_tail(want.ctx, y, want.parts());
                    ASSERT_NE(out_w, nullptr);
                    ggml_build_forward_expand(gw, out_w);
                    ASSERT_EQ(custom_nodes(gw), 2);  // both fused nodes
                    ggml_cgraph * gg = ggml_new_graph(got.ctx);
                    ggml_tensor * out_g = vocrit::conv_product_tail(got.ctx, got.w1, got.x, got.pw1(), got.parts());
                    ASSERT_NE(out_g, nullptr);
                    ggml_build_forward_expand(gg, out_g);
                    ASSERT_EQ(custom_nodes(gg), 1);
                    ASSERT_EQ(out_g->ne[0], 1);
                    ASSERT_EQ(out_g->ne[1], sh.C);

                    same_frames(gw, out_w, want, gg, out_g, got, threads, [&](uint32_t frame) {
                        std::vector<float> x = vocrit::testing::random_floats(static_cast<size_t>(sh.D), 40 + frame, 3.0f);
                        set(want.x, x);
                        set(got.x, x);
                    });
                }
            }
        }
    }
}

TEST_F(ConvTail, WithTheProductRefusesWhatTheTwoNodesWouldNotBe) {
    ProductOperands o(32, 16, 4, GGML_TYPE_F16, true);
    ASSERT_TRUE(vocrit::one_row_kernel_available() && vocrit::cpu_rows::row_ops_available()
                    ? vocrit::conv_product_tail(o.ctx, o.w1, o.x, o.pw1(), o.parts()) != nullptr
                    : vocrit::conv_product_tail(o.ctx, o.w1, o.x, o.pw1(), o.parts()) == nullptr);
    ggml_tensor * apart_scale = ggml_new_tensor_1d(o.ctx, GGML_TYPE_F32, 16);
    ggml_tensor * two_rows = ggml_new_tensor_2d(o.ctx, GGML_TYPE_F32, 32, 2);
    ggml_tensor * other_width = ggml_new_tensor_2d(o.ctx, GGML_TYPE_F16, 32, 30);
    struct Case {
        const char * what;
        ggml_tensor * w1;
        ggml_tensor * x;
        linear_parts pw1;
        conv_tail_parts tail;
    };
    std::vector<Case> cases;
    auto add = [&](const char * what, ggml_tensor * w1, ggml_tensor * x, linear_parts pw1, conv_tail_parts tail) {
        cases.push_back({what, w1, x, pw1, tail});
    };
    linear_parts no_norm = o.pw1();
    no_norm.norm_w = no_norm.norm_b = nullptr;
    linear_parts silu = o.pw1();
    silu.silu = true;
    linear_parts two_adds = o.pw1();
    two_adds.adds[1] = {o.pw1_b, true};
    conv_tail_parts apart = o.parts();
    apart.scale = apart_scale;
    conv_tail_parts long_kernel = o.parts();
    Operands long_tail(16, 32, GGML_TYPE_F32, false);  // 33 taps
    long_kernel.cache = long_tail.cache;
    long_kernel.kernel = long_tail.kernel;
    add("no norm", o.w1, o.x, no_norm, o.parts());
    add("a SiLU after the product", o.w1, o.x, silu, o.parts());
    add("two additions", o.w1, o.x, two_adds, o.parts());
    add("a scale apart from the shift", o.w1, o.x, o.pw1(), apart);
    add("33 taps", o.w1, o.x, o.pw1(), long_kernel);
    add("two frames", o.w1, two_rows, o.pw1(), o.parts());
    add("a product of another width than twice the channels", other_width, o.x, o.pw1(), o.parts());
    for (const Case & c : cases) {
        EXPECT_EQ(vocrit::conv_product_tail(o.ctx, c.w1, c.x, c.pw1, c.tail), nullptr) << c.what;
    }
}

TEST_F(ConvTail, RefusesWhatItDoesNotTake) {
    Operands o(32, 4, GGML_TYPE_F32, true);
    ggml_tensor * q8 = ggml_new_tensor_3d(o.ctx, GGML_TYPE_Q8_0, 32, 1, 5);
    ggml_tensor * short_kernel = ggml_new_tensor_3d(o.ctx, GGML_TYPE_F32, 4, 1, 32);
    ggml_tensor * two_rows = ggml_new_tensor_2d(o.ctx, GGML_TYPE_F32, 64, 2);
    ggml_tensor * narrow_y = ggml_new_tensor_1d(o.ctx, GGML_TYPE_F32, 48);
    ggml_tensor * f16_cache = ggml_new_tensor_2d(o.ctx, GGML_TYPE_F16, 4, 32);
    ggml_tensor * short_shift = ggml_new_tensor_1d(o.ctx, GGML_TYPE_F32, 31);
    struct Case {
        const char * what;
        ggml_tensor * y;
        conv_tail_parts parts;
    };
    std::vector<Case> cases;
    auto with = [&](const char * what, ggml_tensor * y, void (*edit)(conv_tail_parts &, ggml_tensor *),
                    ggml_tensor * t) {
        conv_tail_parts p = o.parts();
        if (edit != nullptr) edit(p, t);
        cases.push_back({what, y, p});
    };
    with("quantised kernel", o.y, [](conv_tail_parts & p, ggml_tensor * t) { p.kernel = t; }, q8);
    with("kernel shorter than the cache and the new frame", o.y,
         [](conv_tail_parts & p, ggml_tensor * t) { p.kernel = t; }, short_kernel);
    with("two frames", two_rows, nullptr, nullptr);
    with("a product narrower than twice the channels", narrow_y, nullptr, nullptr);
    with("a half-float cache", o.y, [](conv_tail_parts & p, ggml_tensor * t) { p.cache = t; }, f16_cache);
    with("a shift of another length", o.y, [](conv_tail_parts & p, ggml_tensor * t) { p.shift = t; }, short_shift);
    with("no scale", o.y, [](conv_tail_parts & p, ggml_tensor *) { p.scale = nullptr; }, nullptr);
    for (const Case & c : cases) {
        EXPECT_FALSE(vocrit::conv_tail_applies(c.y, c.parts)) << c.what;
        EXPECT_EQ(vocrit::conv_tail(o.ctx, c.y, c.parts), nullptr) << c.what;
    }
    EXPECT_TRUE(vocrit::conv_tail_applies(o.y, o.parts()));
    // More taps than the node asks ggml's kernel about.
    Operands long_kernel(8, 64, GGML_TYPE_F32, false);
    EXPECT_FALSE(vocrit::conv_tail_applies(long_kernel.y, long_kernel.parts()));
    EXPECT_EQ(vocrit::conv_tail(long_kernel.ctx, long_kernel.y, long_kernel.parts()), nullptr);
}

}  // namespace
