// The convolution tail node (core/backend/conv_tail.h) against the ggml nodes a stream's
// one-frame convolution module builds (GLU, cache join and write-back, direct depthwise
// convolution, bias, batch-norm scale and shift, SiLU), to the bit: the output and the rewritten
// cache over three frames in a row, for F32 and F16 kernels, with and without the bias, on one
// and several threads, at channel counts that are and are not a multiple of a vector or of the
// node's channel block. The separate nodes are computed with every intermediate a graph output,
// so that nothing is fused between them. Inputs the node does not take are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/backend/conv_tail.h"
#include "core/backend/cpu_threads.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "support/random_floats.h"
#include "support/host_tensor.h"

namespace {

using vocrit::conv_tail_parts;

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

                    // Three frames in a row, each over the cache the last one left; values far
                    // out take the exponentials to their ends.
                    for (uint32_t frame = 0; frame < 3; ++frame) {
                        std::vector<float> y = vocrit::testing::random_floats(static_cast<size_t>(2 * sh.C), 20 + frame, 4.0f);
                        y[0] = 120.0f;
                        y[static_cast<size_t>(sh.C)] = -120.0f;
                        y[static_cast<size_t>(2 * sh.C - 1)] = 95.0f;
                        set(want.y, y);
                        set(got.y, y);
                        run(gw, threads);
                        run(gg, threads);
                        EXPECT_TRUE(same_bits(get(out_g), get(out_w))) << "output of frame " << frame;
                        EXPECT_TRUE(same_bits(get(got.cache), get(want.cache))) << "cache after frame " << frame;
                    }
                }
            }
        }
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
