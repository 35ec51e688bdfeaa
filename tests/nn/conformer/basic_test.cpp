// Layer norm, feed-forward, half-step residual and relative shift against the reference.
#include <gtest/gtest.h>

#include "nn/conformer/basic.h"
#include "nn/conformer/test_helpers.h"
#include "nn/reference/conformer.h"
#include "nn/reference/graph_runner.h"
#include "nn/reference/ops.h"

namespace vocrit {
namespace {

using ref::Arr;
using testkit::GraphRunner;

// Random arrays go both to the ggml builders, through a graph runner, and to a plain reference,
// and the two results must agree within 1e-4. One parameterised test covers the normalisation, the
// feed-forward and the residual that joins them, with and without biases. Two smaller tests pin
// down which column the relative shift picks and how naming treats a null tensor.
struct ShapeCase {
    int D, F, T, B;
    bool biases;
};

void PrintTo(const ShapeCase & c, std::ostream * os) {
    *os << "D=" << c.D << " F=" << c.F << " T=" << c.T << " B=" << c.B << (c.biases ? " biases" : "");
}

class FeedForwardPieces : public testing::TestWithParam<ShapeCase> {};

TEST_P(FeedForwardPieces, MatchReference) {
    const ShapeCase c = GetParam();
    ref::Rng rng(7);
    const Arr x = rng.uniform(1.5, c.D, c.T, c.B);
    const Arr nw = rng.near_one(0.3, c.D);
    // An empty array stands for a missing bias. The draw is skipped then, so the weights drawn
    // after it differ between biased and unbiased cases.
    const Arr nb = c.biases ? rng.uniform(0.2, c.D) : Arr();
    const Arr w1 = rng.uniform(0.4, c.D, c.F);
    const Arr b1 = c.biases ? rng.uniform(0.2, c.F) : Arr();
    const Arr w2 = rng.uniform(0.4, c.F, c.D);
    const Arr b2 = c.biases ? rng.uniform(0.2, c.D) : Arr();

    GraphRunner r;
    // Turns an empty array into a null tensor, which is how the builders are told that a bias is
    // absent.
    auto opt = [&](const Arr & a) { return a.empty() ? nullptr : r.input(a); };
    ggml_tensor * tx = r.input(x);
    ggml_tensor * tnw = r.input(nw);
    ggml_tensor * tnb = opt(nb);
    ggml_tensor * tw1 = r.input(w1);
    ggml_tensor * tb1 = opt(b1);
    ggml_tensor * tw2 = r.input(w2);
    ggml_tensor * tb2 = opt(b2);
    ggml_context * ctx = r.ctx();
    // The three outputs run in one graph over shared inputs, and the results come back in the
    // order listed here.
    const auto got = r.run({conformer::layer_norm(ctx, tx, tnw, tnb),
                            conformer::feed_forward(ctx, tx, tw1, tb1, tw2, tb2),
                            conformer::macaron_ff_residual(ctx, tx, tnw, tnb, tw1, tb1, tw2, tb2)});
    testkit::expect_close(got[0], ref::layer_norm(x, nw, c.biases ? &nb : nullptr, 1e-5), 1e-4, "layer_norm");
    testkit::expect_close(got[1], ref::feed_forward(x, w1, b1, w2, b2), 1e-4, "feed_forward");
    testkit::expect_close(got[2], ref::macaron(x, nw, nb, w1, b1, w2, b2), 1e-4, "macaron_ff_residual");
}

INSTANTIATE_TEST_SUITE_P(Shapes, FeedForwardPieces,
                         testing::Values(ShapeCase{8, 16, 5, 1, true}, ShapeCase{8, 12, 7, 2, false},
                                         ShapeCase{6, 6, 1, 3, true}));

TEST(RelShift, PicksColumnFromTheDistanceOfEachPair) {
    // s = [P, Q, c, n] with P = 2Q - 1: out[i][j] = s[i][Q - 1 - i + j] for every j < Q.
    const int Q = 5, P = 2 * Q - 1, C = 2, N = 2;
    ref::Rng rng(3);
    const Arr s = rng.uniform(1.0, P, Q, C, N);
    GraphRunner r;
    const Arr got = r.run1(conformer::rel_shift(r.ctx(), r.input(s)));
    // The result keeps its full width P, but just the first Q columns of a row are defined by the
    // formula and compared below.
    ASSERT_EQ(got.ne[0], P);
    ASSERT_EQ(got.ne[1], Q);
    for (int n = 0; n < N; ++n) {
        for (int c = 0; c < C; ++c) {
            for (int i = 0; i < Q; ++i) {
                for (int j = 0; j < Q; ++j) {
                    EXPECT_FLOAT_EQ(static_cast<float>(got(j, i, c, n)), static_cast<float>(s(Q - 1 - i + j, i, c, n)))
                        << "i=" << i << " j=" << j;
                }
            }
        }
    }
}

TEST(Named, NamesOnlyRealTensors) {
    testkit::BuildOnlyContext b;
    // A null must pass through, so that a caller can name an optional tensor without checking it
    // first.
    EXPECT_EQ(conformer::named(nullptr, "x"), nullptr);
    ggml_tensor * t = ggml_new_tensor_1d(b.ctx, GGML_TYPE_F32, 3);
    EXPECT_EQ(conformer::named(t, "enc.x"), t);
    EXPECT_STREQ(ggml_get_name(t), "enc.x");
}

}  // namespace
}  // namespace vocrit
