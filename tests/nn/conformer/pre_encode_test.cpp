// The striding subsampling front: both padding styles and every path against the
// reference, its stage geometry, its masks and its width check.
#include <gtest/gtest.h>

#include <string>

#include "nn/conformer/pre_encode.h"
#include "nn/conformer/test_helpers.h"
#include "nn/reference/conformer.h"
#include "nn/reference/graph_runner.h"
#include "nn/reference/upload.h"

namespace vocrit {
namespace {

using ref::Arr;
using testkit::GraphRunner;

// Each computing case builds the front from random weights, fills whatever mask inputs the builder
// created, runs the graph and compares it with the reference. The other tests build graphs without
// data and read shapes, names, flags and error text from them. What ties the pieces together is
// the flattened width: out_w must take S times the bins left after the third stage, and those
// depend on the padding style.
constexpr int S = 2;   // channels
constexpr int Dm = 6;  // model width

struct PreCase {
    const char * name;
    // Five of these flags are copied into the ConvPolicy. The masks flag is not; it decides
    // whether a mask struct is passed to the builder at all.
    bool causal, direct_conv0, direct_dw_pre, pw_im2col_f32, masks, extent;
    int B;
    // The initializer lets the cases that keep the usual layout leave out this last value.
    bool inner = false;  // channels innermost
};

void PrintTo(const PreCase & c, std::ostream * os) { *os << c.name; }

class PreEncode : public testing::TestWithParam<PreCase> {};

TEST_P(PreEncode, MatchesReference) {
    const PreCase c = GetParam();
    const int T = 21, M = 16;
    const int M3 = c.causal ? 3 : 2;  // 16 -> 8 -> 4 -> 2, causal 16 -> 9 -> 5 -> 3
    ref::Rng rng(51);
    // M3 has to match the padding style because the output layer takes S * M3 values per frame, 4
    // for symmetric and 6 for causal padding. A wrong M3 would end in the builder's width check
    // instead of a comparison.
    ref::PreEncodeWeights w = ref::random_pre_encode(rng, S, M3, Dm);
    // The mel input has time on axis 0 and bins on axis 1, the reverse of the stage outputs, where
    // bins come before frames.
    const Arr mel = rng.uniform(1.0, T, M, 1, c.B);

    GraphRunner r;
    conformer::PreEncodeView view = testkit::upload_pre_encode(r, w);
    conformer::ConvPolicy policy;
    policy.causal_pad = c.causal;
    policy.direct_conv0 = c.direct_conv0;
    policy.direct_dw_pre = c.direct_dw_pre;
    policy.pw_im2col_f32 = c.pw_im2col_f32;
    policy.extent_masks = c.extent;
    policy.channels_inner = c.inner;
    conformer::PreEncodeValidMasks masks;
    ggml_tensor * tmel = r.input(mel);
    // The builder creates the mask tensors itself and stores them in masks, so the slots can be
    // read after this call and not before.
    ggml_tensor * y = conformer::build_pre_encode(r.ctx(), view, tmel, policy, "enc.pre_encode", "test",
                                                  c.masks ? &masks : nullptr);
    ASSERT_NE(y, nullptr);
    EXPECT_STREQ(ggml_get_name(y), "enc.pre_encode.out");

    // Masks: the last sequence loses one or two frames at each stage.
    Arr host[5];
    // The entries point into host, which therefore has to outlive the loop. An entry that stays
    // null tells the reference that this mask is absent.
    const Arr * ref_masks[5] = {};
    ggml_tensor * slots[5] = {masks.valid_s1, masks.valid_s2, masks.valid_s3, masks.extent_s2, masks.extent_s3};
    for (int i = 0; i < 5; ++i) {
        if (slots[i] == nullptr) {
            continue;
        }
        // The frame count comes from the tensor: 21 frames give 11, 6 and 3 with symmetric
        // padding, and 11, 6 and 4 with causal padding.
        const int64_t frames = slots[i]->ne[1];
        host[i] = Arr(1, frames, 1, c.B, 1.0);
        // Slots with an even index hide one frame and those with an odd index hide two, so a
        // mix-up between neighbouring slots changes the result. For example valid_s2 (i = 1) with
        // 6 frames clears frames 4 and 5, and extent_s3 (i = 4) with 3 frames clears frame 2.
        for (int64_t t = frames - 1 - i % 2; t < frames; ++t) {
            // Masked cases use two sequences, so the first stays fully valid and shows whether a
            // mask leaks across the batch.
            host[i](0, t, 0, c.B - 1) = 0.0;
        }
        // These inputs were made inside the builder and have no data yet; they must be filled
        // before the run.
        r.fill_graph_input(slots[i], host[i]);
        ref_masks[i] = &host[i];
    }
    const Arr got = r.run1(y);
    const Arr want = ref::pre_encode(mel, w, c.causal, c.extent, c.masks ? ref_masks : nullptr);
    // ggml's own 2-D convolutions gather their columns in F16
    const double tol = (c.direct_conv0 && c.pw_im2col_f32) ? 1e-4 : 5e-4;
    testkit::expect_close(got, want, tol, c.name);
}

// The values follow the field order name, causal, conv0, depthwise, pointwise, masks, extent, B,
// inner. The cases with channels innermost all keep the direct first convolution and the direct
// depthwise path.
INSTANTIATE_TEST_SUITE_P(
    Paths, PreEncode,
    testing::Values(PreCase{"symmetric, direct, F32 pointwise", false, true, true, true, false, false, 1},
                    PreCase{"symmetric, im2col paths", false, false, false, false, false, false, 2},
                    PreCase{"causal, direct", true, true, true, true, false, false, 2},
                    PreCase{"causal, im2col paths", true, false, false, false, false, false, 1},
                    PreCase{"valid masks", false, true, false, true, true, false, 2},
                    PreCase{"extent masks", false, true, true, true, true, true, 2},
                    PreCase{"causal with extent masks", true, true, false, true, true, true, 2},
                    PreCase{"channels innermost", false, true, true, true, false, false, 2, true},
                    PreCase{"channels innermost, causal", true, true, true, true, false, false, 1, true},
                    PreCase{"channels innermost, valid masks", false, true, true, true, true, false, 2, true},
                    PreCase{"channels innermost, causal extent masks", true, true, true, true, true, true, 2, true}));

// Stage geometry of an 80-bin, 1000-frame input, built without computing.
struct GeometryCase {
    bool causal;
    // Sizes after each of the three stages. Symmetric padding gives (n - 1) / 2 + 1, so 80 becomes
    // 40, 20, 10; causal padding gives n / 2 + 1, so 80 becomes 41, 21, 11. Divisions round down.
    int64_t bins[3], frames[3];
};

void PrintTo(const GeometryCase & c, std::ostream * os) { *os << (c.causal ? "causal" : "symmetric"); }

class PreEncodeGeometry : public testing::TestWithParam<GeometryCase> {};

TEST_P(PreEncodeGeometry, StageShapesAndOutputWidth) {
    const GeometryCase c = GetParam();
    testkit::BuildOnlyContext b;
    auto t4 = [&](int64_t n0, int64_t n1, int64_t n2, int64_t n3) {
        return ggml_new_tensor_4d(b.ctx, GGML_TYPE_F32, n0, n1, n2, n3);
    };
    conformer::PreEncodeView view;
    view.conv0_w = t4(3, 3, 1, S);
    view.conv2_w = t4(3, 3, 1, S);
    view.conv3_w = t4(1, 1, S, S);
    view.conv5_w = t4(3, 3, 1, S);
    view.conv6_w = t4(1, 1, S, S);
    // The flattened width, 2 * 10 = 20 for symmetric and 2 * 11 = 22 for causal padding.
    view.out_w = t4(S * c.bins[2], Dm, 1, 1);
    conformer::ConvPolicy policy;
    policy.causal_pad = c.causal;
    policy.direct_conv0 = true;
    ggml_tensor * mel = t4(1000, 80, 1, 1);
    // With the direct depthwise kernel the channels lie innermost: [S, bins, frames].
    for (bool inner : {false, true}) {
        // Each layout needs its own context, because the stages are looked up by name and a shared
        // context would return the first layout's tensors again on the second pass. The weights
        // and mel stay in the outer one.
        testkit::BuildOnlyContext bi;
        policy.channels_inner = inner;
        ggml_tensor * y = conformer::build_pre_encode(bi.ctx, view, mel, policy, "p");
        ASSERT_NE(y, nullptr);
        EXPECT_EQ(y->ne[0], Dm);
        EXPECT_EQ(y->ne[1], c.frames[2]);
        const char * stage_names[3] = {"p.conv0", "p.conv3", "p.conv6"};
        for (int s = 0; s < 3; ++s) {
            ggml_tensor * t = ggml_get_tensor(bi.ctx, stage_names[s]);
            ASSERT_NE(t, nullptr) << stage_names[s];
            // With channels innermost, bins and frames each move up by one axis and the channel
            // count takes axis 0.
            EXPECT_EQ(t->ne[inner ? 1 : 0], c.bins[s]) << stage_names[s];
            EXPECT_EQ(t->ne[inner ? 2 : 1], c.frames[s]) << stage_names[s];
            EXPECT_EQ(t->ne[inner ? 0 : 2], S) << stage_names[s];
        }
    }

    // out_w sized for the other padding style
    view.out_w = t4(S * (c.causal ? c.bins[2] - 1 : c.bins[2] + 1), Dm, 1, 1);
    // A non-null marker that is not dereferenced. It proves that the null checked below was
    // returned by the builder and is not just the initial value.
    ggml_tensor * bad = reinterpret_cast<ggml_tensor *>(1);
    // policy still carries channels_inner = true from the last pass of the loop, so the width
    // check is exercised in that layout.
    const std::string err = testkit::capture_stderr(
        [&] { bad = conformer::build_pre_encode(b.ctx, view, mel, policy, nullptr, "parakeet"); });
    EXPECT_EQ(bad, nullptr);
    const std::string want = "parakeet encoder: pre_encode_in mismatch: F'*C=" + std::to_string(S * c.bins[2]) +
                             " but out_w expects " + std::to_string(view.out_w->ne[0]) + "\n";
    EXPECT_EQ(err, want);
    // Without a family name the message starts with a general one. Searching from position 0 makes
    // this a prefix test, since the numbers were already checked above.
    const std::string err2 =
        testkit::capture_stderr([&] { bad = conformer::build_pre_encode(b.ctx, view, mel, policy); });
    EXPECT_EQ(err2.rfind("conformer encoder: pre_encode_in mismatch", 0), 0u) << err2;
}

INSTANTIATE_TEST_SUITE_P(Styles, PreEncodeGeometry,
                         testing::Values(GeometryCase{false, {40, 20, 10}, {500, 250, 125}},
                                         GeometryCase{true, {41, 21, 11}, {501, 251, 126}}));

TEST(PreEncodeMasks, SlotsFollowTheExtentFlag) {
    for (bool extent : {false, true}) {
        testkit::BuildOnlyContext b;
        auto t4 = [&](int64_t n0, int64_t n1, int64_t n2, int64_t n3) {
            return ggml_new_tensor_4d(b.ctx, GGML_TYPE_F32, n0, n1, n2, n3);
        };
        conformer::PreEncodeView view;
        view.conv0_w = t4(3, 3, 1, S);
        view.conv2_w = t4(3, 3, 1, S);
        view.conv3_w = t4(1, 1, S, S);
        view.conv5_w = t4(3, 3, 1, S);
        view.conv6_w = t4(1, 1, S, S);
        // 16 bins shrink to 8, 4 and then 2, which fixes this width.
        view.out_w = t4(S * 2, Dm, 1, 1);
        conformer::ConvPolicy policy;
        policy.extent_masks = extent;
        conformer::PreEncodeValidMasks m;
        // 40 frames become 20, 10 and 5, the frame counts listed below, and the batch of 3 must
        // appear in the last dimension of each mask.
        ASSERT_NE(conformer::build_pre_encode(b.ctx, view, t4(40, 16, 1, 3), policy, nullptr, nullptr, &m), nullptr);
        const struct {
            ggml_tensor * t;
            const char * name;
            int64_t frames;
            bool present;
        } slots[] = {{m.valid_s1, "pre_encode.valid_mask.s1", 20, true},
                     {m.valid_s2, "pre_encode.valid_mask.s2", 10, true},
                     {m.valid_s3, "pre_encode.valid_mask.s3", 5, true},
                     {m.extent_s2, "pre_encode.extent_mask.s2", 10, extent},
                     {m.extent_s3, "pre_encode.extent_mask.s3", 5, extent}};
        for (const auto & s : slots) {
            // Comparing presence in both directions also catches an extent mask that appears
            // although the flag is off. After this line a null slot is an expected one and can be
            // skipped.
            ASSERT_EQ(s.t != nullptr, s.present) << s.name << " extent=" << extent;
            if (s.t == nullptr) {
                continue;
            }
            EXPECT_STREQ(ggml_get_name(s.t), s.name);
            // The input flag marks the tensor as one the caller fills.
            EXPECT_TRUE(s.t->flags & GGML_TENSOR_FLAG_INPUT) << s.name;
            EXPECT_EQ(s.t->type, GGML_TYPE_F32);
            // Size 1 on axes 0 and 2 gives one value per frame and sequence, to be broadcast over
            // bins and channels.
            EXPECT_EQ(s.t->ne[0], 1);
            EXPECT_EQ(s.t->ne[1], s.frames) << s.name;
            EXPECT_EQ(s.t->ne[2], 1);
            EXPECT_EQ(s.t->ne[3], 3);
        }
    }
}

TEST(PreEncodeWeights, MissingOrMisshapenWeightsGiveNull) {
    testkit::BuildOnlyContext b;
    auto t4 = [&](int64_t n0, int64_t n1, int64_t n2, int64_t n3) {
        return ggml_new_tensor_4d(b.ctx, GGML_TYPE_F32, n0, n1, n2, n3);
    };
    conformer::PreEncodeView view;
    view.conv0_w = t4(3, 3, 1, S);
    view.conv2_w = t4(3, 3, 1, S);
    view.conv3_w = t4(1, 1, S, S);
    view.conv5_w = t4(3, 3, 1, S);
    view.conv6_w = t4(1, 1, S, S);
    view.out_w = t4(S * 2, Dm, 1, 1);
    ggml_tensor * mel = t4(40, 16, 1, 1);
    conformer::ConvPolicy policy;
    // The intact view must build first; otherwise the nulls below could have a cause other than
    // the weight being changed.
    ASSERT_NE(conformer::build_pre_encode(b.ctx, view, mel, policy), nullptr);
    conformer::PreEncodeView v = view;
    v.out_w = nullptr;
    EXPECT_EQ(conformer::build_pre_encode(b.ctx, v, mel, policy), nullptr);
    // The view is copied back before each change, so that each case has exactly one wrong weight.
    v = view;
    // This pointwise kernel expects three input channels while the stage before it delivers two.
    v.conv3_w = t4(1, 1, S + 1, S);
    EXPECT_EQ(conformer::build_pre_encode(b.ctx, v, mel, policy), nullptr);
    v = view;
    v.conv0_w = t4(3, 3, 2, S);  // the front takes one input channel
    EXPECT_EQ(conformer::build_pre_encode(b.ctx, v, mel, policy), nullptr);
    EXPECT_EQ(conformer::build_pre_encode(b.ctx, view, nullptr, policy), nullptr);
}

}  // namespace
}  // namespace vocrit
