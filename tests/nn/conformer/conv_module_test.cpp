// The convolution module on every path combination against the reference.
#include <gtest/gtest.h>

#include <string>

#include "nn/conformer/conv_module.h"
#include "nn/conformer/test_helpers.h"
#include "nn/reference/conformer.h"
#include "nn/reference/graph_runner.h"
#include "nn/reference/ops.h"
#include "nn/reference/upload.h"

namespace vocrit {
namespace {

using ref::Arr;
using testkit::GraphRunner;

// One parameterised test builds the convolution module for a chosen mix of direct or im2col paths,
// normalisation, padding, mask and weight type, and compares it with the reference. The module's
// parameters and the reference's configuration are filled side by side, so a setting changed for
// one needs its match in the other. After the run the same test walks the graph to check the
// precision of the F16 products and, where there is a cache, compares what was written to it. A
// second test covers geometries that must give null.
enum class Pad { symmetric, causal_zeros, causal_cache, negative };

struct ConvCase {
    const char * name;
    bool direct_pw, direct_dw, layer_norm;
    int B, K;
    Pad pad;
    bool time_mask;
    ggml_type matrix_type;
    // The default lets the cases that do not use this layout leave the last value out.
    bool inner = false;  // channels innermost
};

void PrintTo(const ConvCase & c, std::ostream * os) { *os << c.name; }

class ConvModule : public testing::TestWithParam<ConvCase> {};

TEST_P(ConvModule, MatchesReference) {
    const ConvCase c = GetParam();
    const int D = 8, T = 9;
    ref::Rng rng(21);
    ref::BlockWeights w = ref::random_block(rng, D, 16, 2, c.K, true);
    const Arr x = rng.uniform(1.0, D, T, c.B);
    // 1 keeps a frame and 0 drops it. With T = 9, frames 6 to 8 of the last sequence are dropped;
    // in a batch of one that is the only sequence.
    Arr mask(T, 1, c.B, 1, 1.0);
    for (int t = T - 3; t < T; ++t) {
        mask(t, 0, c.B - 1) = 0.0;  // the last sequence ends three frames early
    }
    // Random values tell a cache that is really read from plain zero padding.
    const Arr cache = rng.uniform(1.0, c.K - 1, D);

    GraphRunner r;
    conformer::BlockView view = testkit::upload_block(r, w, c.matrix_type, /*pw_3d=*/c.direct_dw);
    conformer::BlockParams p;
    p.d_model = D;
    p.n_heads = 2;
    p.conv_kernel = c.K;
    p.conv_policy.direct_pw = c.direct_pw;
    p.conv_policy.direct_dw = c.direct_dw;
    p.conv_policy.channels_inner = c.inner;
    p.conv_norm = c.layer_norm ? 1 : 0;
    ref::ConvConfig cfg;
    cfg.K = c.K;
    cfg.layer_norm = c.layer_norm;
    ggml_tensor * cache_out = nullptr;
    switch (c.pad) {
        case Pad::symmetric:
            break;
        // The reference configuration is left as in the symmetric case. With K = 5 both sides must
        // come out as 2, and the 5 given for the right side must have no effect.
        case Pad::negative:
            p.conv_pad_left = -1;
            p.conv_pad_right = 5;  // either negative: both (K-1)/2
            break;
        case Pad::causal_zeros:
        case Pad::causal_cache:
            // One assignment sets the module and the reference together. K - 1 on the left alone
            // keeps the length and looks at no later frame.
            p.conv_pad_left = cfg.pad_left = c.K - 1;
            p.conv_pad_right = cfg.pad_right = 0;
            break;
    }
    if (c.pad == Pad::causal_cache) {
        p.conv_cache_in = r.input(cache);
        cache_out = r.zeros(GGML_TYPE_F32, c.K - 1, D);
        p.conv_cache_out = cache_out;
        // The write to the new cache goes into the runner's graph, so one run yields both the
        // output and the cache.
        p.cache_graph = r.graph();
        cfg.cache = &cache;
    }
    if (c.time_mask) {
        p.conv_time_mask = r.input(mask);
        cfg.time_mask = &mask;
    }
    ggml_tensor * tx = r.input(x);
    ggml_tensor * y = conformer::conv_module(r.ctx(), tx, view, p);
    ASSERT_NE(y, nullptr);
    const Arr got = r.run1(y);
    // Weights rounded to F16 lose precision, so those cases get a wider tolerance than the F32
    // ones.
    const double tol = c.matrix_type == GGML_TYPE_F16 ? 2e-3 : 1e-4;
    testkit::expect_close(got, ref::conv_module(x, w, cfg), tol, c.name);
    // pointwise products over F16 weights accumulate in F32
    int f16_products = 0;
    for (int i = 0; i < ggml_graph_n_nodes(r.graph()); ++i) {
        ggml_tensor * n = ggml_graph_node(r.graph(), i);
        // Both operands are checked, as the F16 tensor may be on either side of the product.
        const bool f16 = n->op == GGML_OP_MUL_MAT &&
                         (n->src[0]->type == GGML_TYPE_F16 || n->src[1]->type == GGML_TYPE_F16);
        // A depthwise product is recognised by its first operand, K taps long and one wide. It is
        // left out because the precision rule here concerns the pointwise products.
        const bool depthwise = n->op == GGML_OP_MUL_MAT && n->src[0]->ne[0] == c.K && n->src[0]->ne[1] == 1;
        if (f16 && !depthwise) {
            ++f16_products;
            EXPECT_EQ(ggml_prec_get_acc(n), GGML_PREC_F32) << c.name;
        }
    }
    // Without this count the check above would pass unnoticed if no product matched. The module's
    // two pointwise convolutions give two with F16 weights, and F32 weights must give none.
    EXPECT_EQ(f16_products, c.matrix_type == GGML_TYPE_F16 ? 2 : 0) << c.name;

    if (cache_out != nullptr) {
        // the new cache is the last K-1 GLU frames of this call
        const Arr g = ref::glu_channels(ref::linear(w.pw1_w, x, &w.pw1_b));
        Arr want(c.K - 1, D);
        for (int t = 0; t < c.K - 1; ++t) {
            for (int ch = 0; ch < D; ++ch) {
                // For T = 9 and K = 5 this takes frames 5 to 8, oldest first. The call has more
                // than K - 1 frames, so nothing of the old cache is left in the new one. The
                // indices swap because the cache has time first.
                want(t, ch) = g(ch, T - (c.K - 1) + t);
            }
        }
        testkit::expect_close(r.read(cache_out), want, tol, "convolution cache output");
    }
}

// The cases with both a mask and a batch of two also show that masking the second sequence leaves
// the first alone.
INSTANTIATE_TEST_SUITE_P(
    Paths, ConvModule,
    testing::Values(ConvCase{"direct, batch norm", true, true, false, 2, 3, Pad::symmetric, false, GGML_TYPE_F32},
                    ConvCase{"im2col, batch norm", false, false, false, 1, 3, Pad::symmetric, false, GGML_TYPE_F32},
                    ConvCase{"direct pw, im2col dw, layer norm", true, false, true, 2, 5, Pad::symmetric, true,
                             GGML_TYPE_F32},
                    ConvCase{"im2col pw, direct dw, layer norm", false, true, true, 1, 5, Pad::symmetric, true,
                             GGML_TYPE_F32},
                    ConvCase{"negative padding means symmetric", true, true, false, 1, 5, Pad::negative, false,
                             GGML_TYPE_F32},
                    ConvCase{"causal with zeros", true, true, false, 2, 5, Pad::causal_zeros, true, GGML_TYPE_F32},
                    ConvCase{"causal with cache", true, false, false, 1, 5, Pad::causal_cache, false, GGML_TYPE_F32},
                    ConvCase{"causal with cache, im2col", false, false, true, 1, 3, Pad::causal_cache, false,
                             GGML_TYPE_F32},
                    ConvCase{"F16 weights", true, true, false, 2, 3, Pad::symmetric, false, GGML_TYPE_F16},
                    ConvCase{"F16 weights, im2col", false, false, true, 1, 3, Pad::symmetric, false, GGML_TYPE_F16},
                    ConvCase{"channels innermost, batch norm", true, true, false, 2, 3, Pad::symmetric, false,
                             GGML_TYPE_F32, true},
                    ConvCase{"channels innermost, layer norm, mask", true, true, true, 2, 5, Pad::symmetric, true,
                             GGML_TYPE_F32, true},
                    ConvCase{"channels innermost, causal with zeros", true, true, false, 2, 5, Pad::causal_zeros,
                             true, GGML_TYPE_F16, true},
                    ConvCase{"channels innermost, cache keeps the planar path", true, true, false, 1, 5,
                             Pad::causal_cache, false, GGML_TYPE_F32, true}));

TEST(ConvModuleGeometry, RejectsPaddingThatChangesTheLength) {
    ref::Rng rng(22);
    ref::BlockWeights w = ref::random_block(rng, 8, 16, 2, 5, true);
    GraphRunner r;
    conformer::BlockView view = testkit::upload_block(r, w);
    ggml_tensor * x = r.input(rng.uniform(1.0, 8, 6, 1));
    conformer::BlockParams p;
    p.n_heads = 2;
    p.conv_kernel = 5;
    // Padding of 6 with a kernel of 5 would turn the 6 input frames into 8, and the module's
    // output could not be added back to its input.
    p.conv_pad_left = 3;
    p.conv_pad_right = 3;  // 6 != K - 1
    EXPECT_EQ(conformer::conv_module(r.ctx(), x, view, p), nullptr);
    // The padding is now right for the weights' kernel of 5, but it no longer fits the kernel of 3
    // set below either.
    p.conv_pad_left = 4;
    p.conv_pad_right = 0;
    p.conv_kernel = 3;  // kernel differs from the weights
    EXPECT_EQ(conformer::conv_module(r.ctx(), x, view, p), nullptr);
    // Kernel and padding are valid again, which leaves the cache as the one thing wrong: 3 frames
    // where the left padding needs 4.
    p.conv_kernel = 5;
    p.conv_cache_in = r.input(Arr(3, 8));  // cache shorter than the left padding
    EXPECT_EQ(conformer::conv_module(r.ctx(), x, view, p), nullptr);
}

}  // namespace
}  // namespace vocrit
