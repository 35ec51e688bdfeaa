// Convolution helpers (direct and im2col paths) against the reference, and the environment
// switches that choose between them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "nn/conformer/conv.h"
#include "nn/conformer/conv_switches.h"
#include "nn/conformer/test_helpers.h"
#include "nn/reference/graph_runner.h"
#include "nn/reference/ops.h"

namespace vocrit {
namespace {

using ref::Arr;
using testkit::GraphRunner;

// Small random tensors go through a graph built by the convolution helpers, and the result is
// compared with a host reference. The kernel cases run once per kernel type, and the rounded F16
// kernel is handed to both sides, so differences come from the computation and not from the
// weights. A second part checks scale, shift and bias per channel. The last part sets process
// environment variables, asks for the resulting choice, and unsets the variables after each test.
class KernelType : public testing::TestWithParam<ggml_type> {
protected:
    // The default n3 of 1 lets the 1-D tests pass three sizes. Callers must use the returned array
    // for both the upload and the reference; a fresh unrounded draw would add the F16 rounding
    // error to the comparison.
    Arr kernel(ref::Rng & rng, int64_t n0, int64_t n1, int64_t n2, int64_t n3 = 1) {
        Arr k = rng.uniform(0.5, n0, n1, n2, n3);
        return GetParam() == GGML_TYPE_F16 ? testkit::round_f16(k) : k;
    }
    // Bound for the depthwise helpers whose result loses precision with an F16 kernel. The direct
    // paths are held to 1e-4 for both types and do not use it.
    double tol() const { return GetParam() == GGML_TYPE_F16 ? 2e-3 : 1e-4; }
};

TEST_P(KernelType, Conv2dF32MatchesReference) {
    ref::Rng rng(11);
    const Arr k = kernel(rng, 3, 3, 2, 3);
    const Arr x = rng.uniform(1.0, 7, 6, 2, 2);
    GraphRunner r;
    ggml_tensor * tk = r.input(k, GetParam());
    ggml_tensor * tx = r.input(x);
    // Stride 2 with padding 1 on both axes: width (7 + 2 - 3) / 2 + 1 = 4 and height (6 + 2 - 3) /
    // 2 + 1 = 3, with the division rounding down. The uneven input sides make a swap of width and
    // height show up in the shape check.
    const Arr got = r.run1(conformer::conv_2d_f32(r.ctx(), tk, tx, 2, 2, 1, 1, 1, 1));
    testkit::expect_close(got, ref::conv2d(x, k, 2, 1, 1, 1, 1), 1e-4, "conv_2d_f32");
}

TEST_P(KernelType, Conv1dF32MatchesReferenceAndAccumulatesInF32) {
    ref::Rng rng(12);
    const Arr k = kernel(rng, 3, 2, 4);
    const Arr x = rng.uniform(1.0, 9, 2, 2);
    GraphRunner r;
    ggml_tensor * tk = r.input(k, GetParam());
    ggml_tensor * tx = r.input(x);
    ggml_tensor * y = conformer::conv_1d_f32(r.ctx(), tk, tx, 1, 1, 1);
    const Arr got = r.run1(y);
    // im2col in the kernel's type: F16 columns round the input
    testkit::expect_close(got, ref::conv1d(x, k, 1, 1, 1), GetParam() == GGML_TYPE_F16 ? 5e-3 : 1e-4, "conv_1d_f32");
    // A close result does not prove how the product was summed, so the precision is read from the
    // matrix product node itself.
    ggml_tensor * mm = testkit::find_op(r.graph(), GGML_OP_MUL_MAT);
    ASSERT_NE(mm, nullptr);
    // An F16 kernel must ask for F32 accumulation explicitly; an F32 kernel leaves the node at its
    // default.
    EXPECT_EQ(ggml_prec_get_acc(mm), GetParam() == GGML_TYPE_F16 ? GGML_PREC_F32 : GGML_PREC_UNDEFINED);
}

TEST_P(KernelType, DepthwiseConv2dPathsAgree) {
    ref::Rng rng(13);
    const int C = 3;
    // Depthwise layout: one input channel per filter and C filters, so the third size is 1.
    const Arr k = kernel(rng, 3, 3, 1, C);
    const Arr x = rng.uniform(1.0, 7, 6, C, 2);
    GraphRunner r;
    ggml_tensor * tk = r.input(k, GetParam());
    ggml_tensor * tx = r.input(x);
    // Both variants hang off the same two input tensors and run together, so they see identical
    // data and can share one reference result.
    const auto got = r.run({conformer::conv_2d_dw_f32(r.ctx(), tk, tx, 2, 2, 1, 1, 1, 1),
                            conformer::conv_2d_dw_direct_f32(r.ctx(), tk, tx, 2, 2, 1, 1, 1, 1)});
    const Arr want = ref::depthwise_conv2d(x, k, 3, 3, 2, 1, 1, 1, 1);
    testkit::expect_close(got[0], want, tol(), "conv_2d_dw_f32");
    testkit::expect_close(got[1], want, 1e-4, "conv_2d_dw_direct_f32");
}

TEST_P(KernelType, DepthwiseConv1dForOneAndSeveralSequences) {
    ref::Rng rng(14);
    // With K = 5, padding 2 and stride 1 the length is kept: 9 + 4 - 5 + 1 = 9.
    const int C = 4, K = 5, L = 9;
    const Arr k = kernel(rng, K, 1, C);
    for (int n : {1, 2}) {
        const Arr x = rng.uniform(1.0, L, C, n);
        GraphRunner r;
        ggml_tensor * tk = r.input(k, GetParam());
        ggml_tensor * tx = r.input(x);
        const Arr got = r.run1(conformer::conv_1d_dw_f32(r.ctx(), tk, tx, 1, 2, 1));
        // the reference convolves [C, T, B]; the helper works on [T, C, B]
        const Arr want = ref::transpose01(ref::depthwise_conv_time(ref::transpose01(x), k, K, 2, 2));
        testkit::expect_close(got, want, tol(), "conv_1d_dw_f32 N=" + std::to_string(n));
    }
}

INSTANTIATE_TEST_SUITE_P(Types, KernelType, testing::Values(GGML_TYPE_F32, GGML_TYPE_F16));

TEST(ChannelAffine, BatchNormAndConvBiasActPerChannel) {
    ref::Rng rng(15);
    const Arr x = rng.uniform(1.0, 5, 3, 2);  // [T, C, B]
    const Arr sc = rng.near_one(0.5, 3);
    const Arr sh = rng.uniform(0.5, 3);
    // The image has three channels like x, so the one shift vector sh can serve as batch norm
    // shift and as convolution bias.
    const Arr img = rng.uniform(1.0, 4, 2, 3, 2);  // [W, H, C, N]
    GraphRunner r;
    ggml_tensor * tx = r.input(x);
    ggml_tensor * tsc = r.input(sc);
    ggml_tensor * tsh = r.input(sh);
    ggml_tensor * timg = r.input(img);
    const auto got = r.run({conformer::fused_batch_norm(r.ctx(), tx, tsc, tsh), conformer::add_conv_bias(r.ctx(), timg, tsh)});
    // The reshape puts the three factors on the channel axis, axis 1 for [T, C, B] here and axis 2
    // for [W, H, C, N] below, and broadcasting does the rest.
    testkit::expect_close(got[0], ref::add(ref::mul(x, sc.reshaped(1, 3)), sh.reshaped(1, 3)), 1e-6, "batch norm");
    testkit::expect_close(got[1], ref::add(img, sh.reshaped(1, 1, 3)), 1e-6, "conv bias");
    // A null bias must hand back the very same tensor, so no extra node enters the graph.
    EXPECT_EQ(conformer::add_conv_bias(r.ctx(), timg, nullptr), timg);
}

// Environment switches: each case sets exactly these variables.
struct SwitchCase {
    // In both switch fields nullptr stands for an unset variable, which differs from a variable
    // that is set to some text.
    const char * direct_pw;
    const char * no_direct_pw;
    const char * backend;
    bool want;
};

// GoogleTest calls this to describe a failing parameter. Null pointers are replaced by words
// because streaming a null char pointer is undefined.
void PrintTo(const SwitchCase & c, std::ostream * os) {
    *os << "DIRECT_PW=" << (c.direct_pw ? c.direct_pw : "unset") << " NO_DIRECT_PW="
        << (c.no_direct_pw ? c.no_direct_pw : "unset") << " backend=" << (c.backend ? c.backend : "null");
}

class ConvSwitches : public testing::TestWithParam<SwitchCase> {
protected:
    // The environment belongs to the whole process, so a value left behind would change the
    // outcome of later tests. Both pairs are cleared because the pointwise and depthwise tests
    // share this fixture.
    void TearDown() override {
        for (const char * n : {"VOCRIT_CONV_DIRECT_PW", "VOCRIT_CONV_NO_DIRECT_PW", "VOCRIT_CONV_DIRECT_DW",
                               "VOCRIT_CONV_NO_DIRECT_DW"}) {
            unsetenv(n);
        }
    }
    // The 1 passed to setenv overwrites an existing value, which lets one test change a switch
    // midway.
    static void set(const char * name, const char * value) {
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
};

TEST_P(ConvSwitches, DetectDirectPointwise) {
    const SwitchCase c = GetParam();
    set("VOCRIT_CONV_DIRECT_PW", c.direct_pw);
    set("VOCRIT_CONV_NO_DIRECT_PW", c.no_direct_pw);
    EXPECT_EQ(conformer::detect_direct_pw(c.backend), c.want);
}

// With no switch set the backend decides: null and CPU give true, Vulkan0 gives false. A "1" in
// the on-switch turns Vulkan0 to true and beats a "1" in the off-switch, while "0" in either
// switch leaves the backend's choice in place.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvSwitches,
    testing::Values(SwitchCase{nullptr, nullptr, nullptr, true}, SwitchCase{nullptr, nullptr, "CPU", true},
                    SwitchCase{nullptr, nullptr, "Vulkan0", false}, SwitchCase{"1", nullptr, "Vulkan0", true},
                    SwitchCase{"1", "1", "CPU", true}, SwitchCase{nullptr, "1", "CPU", false},
                    SwitchCase{"0", nullptr, "Vulkan0", false}, SwitchCase{nullptr, "0", "CPU", true},
                    SwitchCase{"", "", "Metal", true}));

TEST_F(ConvSwitches, ResolveDirectDepthwise) {
    // With neither variable set, the third argument comes back unchanged.
    EXPECT_TRUE(conformer::resolve_conv_direct("VOCRIT_CONV_DIRECT_DW", "VOCRIT_CONV_NO_DIRECT_DW", true));
    EXPECT_FALSE(conformer::resolve_conv_direct("VOCRIT_CONV_DIRECT_DW", "VOCRIT_CONV_NO_DIRECT_DW", false));
    set("VOCRIT_CONV_NO_DIRECT_DW", "1");
    // The off-switch overrides a default of true.
    EXPECT_FALSE(conformer::resolve_conv_direct("VOCRIT_CONV_DIRECT_DW", "VOCRIT_CONV_NO_DIRECT_DW", true));
    set("VOCRIT_CONV_DIRECT_DW", "yes");  // the on-switch wins
    // The off-switch is still "1" from the step above, so this checks precedence and not just the
    // on-switch alone, and against a default of false.
    EXPECT_TRUE(conformer::resolve_conv_direct("VOCRIT_CONV_DIRECT_DW", "VOCRIT_CONV_NO_DIRECT_DW", false));
}

}  // namespace
}  // namespace vocrit
