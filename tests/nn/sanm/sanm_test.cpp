// SAN-M blocks against the reference: FSMN memory (one-sequence and batch paths), attention
// with and without mask, flash agreement, both block forms, the position table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "nn/conformer/test_helpers.h"
#include "nn/reference/graph_runner.h"
#include "nn/reference/sanm.h"
#include "nn/reference/upload.h"
#include "nn/sanm/encoder.h"
#include "nn/sanm/sanm.h"
#include "nn/reference/ops.h"

namespace vocrit {
namespace {

using ref::Arr;
using testkit::GraphRunner;

// As an attention mask value this gives a key probability 0 after the softmax.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Positions count from 1 and a row holds its sines before its cosines. With width 4 there are two
// rates, 1 and 1e-4, so row 0 is sin(1), sin(1e-4), cos(1), cos(1e-4), and row 1 doubles each
// angle.
TEST(SinusoidalTable, FourColumnsTwoRows) {
    std::vector<float> pe;
    sanm::build_sinusoidal_pe(pe, 4, 2);
    const std::vector<float> want = {
        static_cast<float>(std::sin(1.0)), static_cast<float>(std::sin(1e-4)),
        static_cast<float>(std::cos(1.0)), static_cast<float>(std::cos(1e-4)),
        static_cast<float>(std::sin(2.0)), static_cast<float>(std::sin(2e-4)),
        static_cast<float>(std::cos(2.0)), static_cast<float>(std::cos(2e-4))};
    ASSERT_EQ(pe.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_FLOAT_EQ(pe[i], want[i]) << i;
    }
}

// Width 3 leaves room for one sine and one cosine, so there is no second rate to space, and the
// expected table is all zero. The vector starts with sevens to show that old contents are
// overwritten as it grows from 3 to 12 values.
TEST(SinusoidalTable, NarrowOrOddWidths) {
    std::vector<float> pe(3, 7.0f);
    sanm::build_sinusoidal_pe(pe, 3, 4);
    ASSERT_EQ(pe.size(), 12u);
    for (float v : pe) {
        EXPECT_EQ(v, 0.0f);
    }
    // Width 5 uses four columns and leaves the fifth zero. Column 0 has rate 1, so row 2, at index
    // 10, holds sin(3).
    sanm::build_sinusoidal_pe(pe, 5, 3);
    ASSERT_EQ(pe.size(), 15u);
    for (int t = 0; t < 3; ++t) {
        EXPECT_EQ(pe[static_cast<size_t>(t * 5 + 4)], 0.0f);
        EXPECT_FLOAT_EQ(pe[static_cast<size_t>(t * 5)], static_cast<float>(std::sin(t + 1.0)));
    }
    // Zero rows must also clear the 15 values left by the call before.
    sanm::build_sinusoidal_pe(pe, 8, 0);
    EXPECT_TRUE(pe.empty());
}

// Frames past each sequence's end are zero in the mask: they do not feed the memory, but the
// memory at those frames still holds v.
Arr frame_mask(int T, int B) {
    Arr m(1, T, B, 1, 1.0);
    for (int b = 0; b < B; ++b) {
        // Sequence b loses its last 2 * b + 1 frames. With T = 14, sequence 0 loses frame 13,
        // sequence 1 frames 11 to 13 and sequence 2 frames 9 to 13. T must be at least 2 * B - 1,
        // or the first index would be negative.
        for (int t = T - 2 * b - 1; t < T; ++t) {
            m(0, t, b) = 0.0;
        }
    }
    return m;
}

TEST(Fsmn, CentredSameLengthMemoryForOneAndSeveralSequences) {
    const int D = 6, T = 14, K = 11;
    ref::Rng rng(71);
    const Arr kernel = rng.uniform(0.4, K, D);
    // One sequence and several are both tried because the builder handles them on separate paths.
    // The kernel is the same for both, while v is drawn anew.
    for (int B : {1, 3}) {
        const Arr v = rng.uniform(1.0, D, T, B);
        const Arr mask = frame_mask(T, B);
        GraphRunner r;
        ggml_tensor * tk = r.input(kernel.reshaped(K, 1, D));
        ggml_tensor * tv = r.input(v);
        ggml_tensor * tm = r.input(mask);
        // Both branches go into one graph and share its inputs. Results come back in the order of
        // the list, masked first.
        const auto got = r.run({sanm::fsmn_branch(r.ctx(), tv, tk, K, tm), sanm::fsmn_branch(r.ctx(), tv, tk, K, nullptr)});
        testkit::expect_close(got[0], ref::fsmn(v, kernel, K, &mask), 1e-5, "masked, B=" + std::to_string(B));
        testkit::expect_close(got[1], ref::fsmn(v, kernel, K, nullptr), 1e-5, "unmasked, B=" + std::to_string(B));
    }
}

// Each rejected call breaks one condition: an even tap count, a kernel of 5 taps announced as 3,
// and a missing kernel. The last call passes the same v with a matching odd kernel, which shows
// that v was not the cause of the nulls.
TEST(Fsmn, KernelsThatCannotKeepTheLengthGiveNull) {
    testkit::BuildOnlyContext b;
    ggml_tensor * v = ggml_new_tensor_3d(b.ctx, GGML_TYPE_F32, 6, 10, 1);
    EXPECT_EQ(sanm::fsmn_branch(b.ctx, v, ggml_new_tensor_3d(b.ctx, GGML_TYPE_F32, 4, 1, 6), 4, nullptr), nullptr);
    EXPECT_EQ(sanm::fsmn_branch(b.ctx, v, ggml_new_tensor_3d(b.ctx, GGML_TYPE_F32, 5, 1, 6), 3, nullptr), nullptr);
    EXPECT_EQ(sanm::fsmn_branch(b.ctx, v, nullptr, 5, nullptr), nullptr);
    EXPECT_NE(sanm::fsmn_branch(b.ctx, v, ggml_new_tensor_3d(b.ctx, GGML_TYPE_F32, 5, 1, 6), 5, nullptr), nullptr);
}

// One row of the table below. A D_in other than the model width of 8 needs residual to be false,
// since the input could not be added to the output. flash is a request, which an attention mask
// overrides.
struct BlockCase {
    const char * name;
    int D_in, B;
    bool residual, att_mask, fsmn_mask, flash, norm_biases;
    ggml_type matrix_type;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BlockCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const BlockCase & c, std::ostream * os) { *os << c.name; }

class SanmBlock : public testing::TestWithParam<BlockCase> {};

// Builds one block from the same weights as a graph and in the reference, then compares the two.
// Along the way it checks which attention operation was used and how F16 products accumulate.
TEST_P(SanmBlock, MatchesReference) {
    const BlockCase c = GetParam();
    const int D = 8, H = 2, K = 5, T = 7;
    ref::Rng rng(72);
    ref::SanmWeights w = ref::random_sanm(rng, c.D_in, D, 12, K, c.norm_biases);
    const Arr x = rng.uniform(1.0, c.D_in, T, c.B);
    Arr att_mask(T, 1, 1, c.B);  // key padding of the last sequence
    // Keys 5 and 6 of the last sequence are hidden. The FSMN mask covers other frames, for example
    // 4 to 6 of the second sequence in a batch of two, so swapping the two masks would change the
    // result.
    for (int t = T - 2; t < T; ++t) {
        att_mask(t, 0, 0, c.B - 1) = kNegInf;
    }
    const Arr fmask = frame_mask(T, c.B).reshaped(1, T, c.B);

    GraphRunner r;
    // Must run before the reference below, because with F16 matrices it rounds w in place.
    const sanm::SanmBlockView view = testkit::upload_sanm(r, w, c.matrix_type);
    sanm::SanmBlockParams p;
    p.n_heads = H;
    p.d_model = D;
    p.kernel_size = K;
    p.use_flash = c.flash;
    if (c.att_mask) {
        p.att_mask = r.input(att_mask);
    }
    if (c.fsmn_mask) {
        p.fsmn_mask = r.input(fmask);
    }
    ggml_tensor * tx = r.input(x);
    ggml_tensor * y = c.residual ? sanm::sanm_block_residual(r.ctx(), tx, view, p)
                                 : sanm::sanm_block_projection(r.ctx(), tx, view, p);
    ASSERT_NE(y, nullptr);
    // The graph checks that follow need this run first, as it expands the output into the graph.
    const Arr got = r.run1(y);
    // a mask always takes the softmax path
    EXPECT_EQ(testkit::find_op(r.graph(), GGML_OP_FLASH_ATTN_EXT) != nullptr, c.flash && !c.att_mask);
    // Every product with an F16 weight must accumulate in F32, since half-precision sums lose
    // digits and overflow above 65504. The test on src[0] skips products of F32 tensors, such as
    // queries with keys.
    if (c.matrix_type == GGML_TYPE_F16) {
        for (int i = 0; i < ggml_graph_n_nodes(r.graph()); ++i) {
            ggml_tensor * n = ggml_graph_node(r.graph(), i);
            if (n->op == GGML_OP_MUL_MAT && n->src[0]->type == GGML_TYPE_F16) {
                EXPECT_EQ(ggml_prec_get_acc(n), GGML_PREC_F32) << "F16 weight product without F32 accumulation";
            }
        }
    }

    const Arr want = ref::sanm_block(x, w, H, D, K, c.att_mask ? &att_mask : nullptr, c.fsmn_mask ? &fmask : nullptr,
                                     c.residual);
    // Flash attention and F16 weights get ten times the tolerance of the plain F32 path. A case
    // that asks for flash but has an attention mask runs the softmax path, so it is held to 2e-4.
    const double tol = c.flash && !c.att_mask ? 2e-3 : (c.matrix_type == GGML_TYPE_F16 ? 2e-3 : 2e-4);
    testkit::expect_close(got, want, tol, c.name);
}

// Only the second case expects a flash node; the fourth asks for one but has an attention mask.
// The projection cases go from width 12 to 8 without a residual, and the batch sizes cover one,
// two and three sequences.
INSTANTIATE_TEST_SUITE_P(
    Forms, SanmBlock,
    testing::Values(BlockCase{"residual", 8, 1, true, false, false, false, true, GGML_TYPE_F32},
                    BlockCase{"residual, flash", 8, 2, true, false, false, true, true, GGML_TYPE_F32},
                    BlockCase{"residual, masks", 8, 2, true, true, true, false, true, GGML_TYPE_F32},
                    BlockCase{"mask with flash asked", 8, 2, true, true, true, true, false, GGML_TYPE_F32},
                    BlockCase{"projection", 12, 1, false, false, true, false, false, GGML_TYPE_F32},
                    BlockCase{"projection, batch", 12, 3, false, true, true, false, true, GGML_TYPE_F32},
                    BlockCase{"F16 weights", 8, 2, true, true, true, false, true, GGML_TYPE_F16}));

TEST(SanmAttention, RejectsWidthsThatDoNotSplit) {
    testkit::BuildOnlyContext b;
    sanm::SanmBlockView view;
    view.qkv_w = ggml_new_tensor_2d(b.ctx, GGML_TYPE_F32, 8, 24);
    sanm::SanmBlockParams p;
    p.d_model = 8;
    // A width of 8 cannot be shared evenly among 3 heads.
    p.n_heads = 3;
    p.kernel_size = 5;
    ggml_tensor * x = ggml_new_tensor_3d(b.ctx, GGML_TYPE_F32, 8, 4, 1);
    EXPECT_EQ(sanm::sanm_attention(b.ctx, x, view, p), nullptr);
    // Two heads divide both 8 and 6, so the head count can no longer be the reason for the second
    // null.
    p.n_heads = 2;
    p.d_model = 6;  // the fused projection holds 3 x 8 outputs
    EXPECT_EQ(sanm::sanm_attention(b.ctx, x, view, p), nullptr);
}

// The whole encoder body on a padded batch: scaled input plus positions, the projecting
// block, the main stack, its norm, the tp stack and the final norm.
TEST(SanmEncoder, StacksMatchReference) {
    const int D_in = 12, D = 8, H = 2, F = 10, K = 3, T = 6, B = 2;
    ref::Rng rng(73);
    // The blocks are drawn one by one, not with random_sanm_encoder, so that the tp block can go
    // without norm biases while the others have them.
    ref::SanmWeights b0 = ref::random_sanm(rng, D_in, D, F, K, true);
    std::vector<ref::SanmWeights> main = {ref::random_sanm(rng, D, D, F, K, true),
                                          ref::random_sanm(rng, D, D, F, K, true)};
    std::vector<ref::SanmWeights> tp = {ref::random_sanm(rng, D, D, F, K, false)};
    const Arr an_w = rng.near_one(0.2, D), an_b = rng.uniform(0.1, D);
    const Arr tn_w = rng.near_one(0.2, D), tn_b = rng.uniform(0.1, D);
    const Arr x = rng.uniform(1.0, D_in, T, B);
    // The table has no batch dimension, so both sequences get the same positions.
    const Arr pe = rng.uniform(1.0, D_in, T);
    Arr att_mask(T, 1, 1, B);
    // Only the second sequence is padded for attention, hiding its keys 4 and 5.
    for (int t = T - 2; t < T; ++t) {
        att_mask(t, 0, 0, 1) = kNegInf;
    }
    const Arr fmask = frame_mask(T, B).reshaped(1, T, B);

    GraphRunner r;
    sanm::SanmEncoderView view;
    view.block0 = testkit::upload_sanm(r, b0);
    for (auto & w : main) view.encoders.push_back(testkit::upload_sanm(r, w));
    view.after_norm_w = r.input(an_w);
    view.after_norm_b = r.input(an_b);
    for (auto & w : tp) view.tp_encoders.push_back(testkit::upload_sanm(r, w));
    view.tp_norm_w = r.input(tn_w);
    view.tp_norm_b = r.input(tn_b);
    sanm::SanmBlockParams p;
    p.n_heads = H;
    p.d_model = D;
    p.kernel_size = K;
    // Flash is asked for together with an attention mask, so the blocks should take the softmax
    // path, and the tight tolerance below applies.
    p.use_flash = true;
    p.att_mask = r.input(att_mask);
    p.fsmn_mask = r.input(fmask);
    ggml_tensor * tx = r.input(x);
    ggml_tensor * tpe = r.input(pe);
    sanm::SanmEncoderTaps taps;
    ggml_tensor * y = sanm::sanm_encoder(r.ctx(), tx, tpe, view, p, "test", &taps);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(taps.enc_mid, taps.enc_last);  // two main blocks: the middle one is the last
    EXPECT_STREQ(ggml_get_name(taps.enc_last), "enc.encoders.1.out");
    EXPECT_EQ(taps.tp_norm, y);
    // after_norm is an intermediate node, so it is requested as an output too. Otherwise the graph
    // allocator may reuse its memory for later nodes before it is read.
    const auto got = r.run({y, taps.after_norm});

    // The factor is the root of the model width 8, about 2.83, not of the input width 12, and it
    // applies to x before the positions are added. The blocks are chained by hand because
    // ref::sanm_encoder takes no masks.
    Arr h = ref::add(ref::scale(x, std::sqrt(static_cast<double>(D))), pe);
    h = ref::sanm_block(h, b0, H, D, K, &att_mask, &fmask, false);
    for (const auto & w : main) h = ref::sanm_block(h, w, H, D, K, &att_mask, &fmask, true);
    h = ref::layer_norm(h, an_w, &an_b, 1e-12);
    // Kept as a copy because h is overwritten by the tp stack.
    const Arr after = h;
    for (const auto & w : tp) h = ref::sanm_block(h, w, H, D, K, &att_mask, &fmask, true);
    h = ref::layer_norm(h, tn_w, &tn_b, 1e-12);
    // Comparing at the middle norm as well tells whether a mismatch starts in the main stack or
    // after it.
    testkit::expect_close(got[1], after, 2e-4, "after norm");
    testkit::expect_close(got[0], h, 2e-4, "output");

    // A position table that does not fit the input builds nothing.
    testkit::BuildOnlyContext b;
    // The table has 7 rows for 6 frames, while its width still matches the input.
    ggml_tensor * bad_pe = ggml_new_tensor_2d(b.ctx, GGML_TYPE_F32, D_in, T + 1);
    ggml_tensor * bx = ggml_new_tensor_3d(b.ctx, GGML_TYPE_F32, D_in, T, B);
    EXPECT_EQ(sanm::sanm_encoder(b.ctx, bx, bad_pe, view, p, "test"), nullptr);
}

}  // namespace
}  // namespace vocrit
