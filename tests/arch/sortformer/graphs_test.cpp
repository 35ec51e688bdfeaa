// The diarizer's own graph pieces against a plain double-precision reference on random
// weights: the post-LayerNorm transformer block, the head, and the position table.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "nn/fastconformer/graphs.h"
#include "nn/diarizer/stream_core.h"
#include "nn/reference/arr.h"
#include "nn/reference/graph_runner.h"
#include "nn/reference/ops.h"

namespace vocrit::sortformer {
namespace {

using ref::Arr;

// Weights of one transformer block in double precision, a w and a b for each layer. They are drawn
// once and used twice, by the reference and, through upload, by the graph.
struct RefTf {
    Arr n1w, n1b, qw, qb, kw, kb, vw, vb, ow, ob, n2w, n2b, fiw, fib, fow, fob;
};

// Shapes are written input width first, so the feed-forward pair goes T to F and back to T. The
// norm scales are drawn near one, so that the normalised values keep an ordinary size.
RefTf random_tf(ref::Rng & r, int T, int F) {
    RefTf b;
    b.n1w = r.near_one(0.1, T);
    b.n1b = r.uniform(0.1, T);
    b.qw = r.uniform(0.4, T, T);
    b.qb = r.uniform(0.1, T);
    b.kw = r.uniform(0.4, T, T);
    b.kb = r.uniform(0.1, T);
    b.vw = r.uniform(0.4, T, T);
    b.vb = r.uniform(0.1, T);
    b.ow = r.uniform(0.4, T, T);
    b.ob = r.uniform(0.1, T);
    b.n2w = r.near_one(0.1, T);
    b.n2b = r.uniform(0.1, T);
    b.fiw = r.uniform(0.4, T, F);
    b.fib = r.uniform(0.1, F);
    b.fow = r.uniform(0.4, F, T);
    b.fob = r.uniform(0.1, T);
    return b;
}

// Pairs each reference array with the graph's field for it; two swapped lines here would look like
// an error in the graph. The result holds pointers handed out by g, so it is of use while g lives.
SortformerTfBlock upload(testkit::GraphRunner & g, const RefTf & b) {
    SortformerTfBlock t;
    t.norm_1_w = g.input(b.n1w);
    t.norm_1_b = g.input(b.n1b);
    t.q_w = g.input(b.qw);
    t.q_b = g.input(b.qb);
    t.k_w = g.input(b.kw);
    t.k_b = g.input(b.kb);
    t.v_w = g.input(b.vw);
    t.v_b = g.input(b.vb);
    t.out_w = g.input(b.ow);
    t.out_b = g.input(b.ob);
    t.norm_2_w = g.input(b.n2w);
    t.norm_2_b = g.input(b.n2b);
    t.ff_in_w = g.input(b.fiw);
    t.ff_in_b = g.input(b.fib);
    t.ff_out_w = g.input(b.fow);
    t.ff_out_b = g.input(b.fob);
    return t;
}

// Scaled dot-product attention over all frames, heads side by side, then the two post-norms.
Arr ref_tf(const RefTf & b, const Arr & x, int h) {
    // Arrays are indexed by channel, then frame. Each head owns d neighbouring channels: with T =
    // 8 and h = 2, head 1 reads and writes channels 4 to 7.
    const int64_t T = x.ne[0], n = x.ne[1], d = T / h;
    const Arr q = ref::linear(b.qw, x, &b.qb), k = ref::linear(b.kw, x, &b.kb), v = ref::linear(b.vw, x, &b.vb);
    Arr ctx(T, n);
    for (int64_t hh = 0; hh < h; ++hh) {
        for (int64_t i = 0; i < n; ++i) {
            std::vector<double> row(static_cast<size_t>(n));
            for (int64_t j = 0; j < n; ++j) {
                double s = 0;
                for (int64_t c = 0; c < d; ++c) s += q(hh * d + c, i) * k(hh * d + c, j);
                // Scaled by the width of one head and not of the whole model: for T = 8 and two
                // heads the divisor is sqrt(4) = 2.
                row[static_cast<size_t>(j)] = s / std::sqrt(static_cast<double>(d));
            }
            // Normalises over all n frames with no mask, so a frame also attends to later ones.
            ref::softmax(row);
            for (int64_t c = 0; c < d; ++c) {
                double s = 0;
                for (int64_t j = 0; j < n; ++j) s += row[static_cast<size_t>(j)] * v(hh * d + c, j);
                ctx(hh * d + c, i) = s;
            }
        }
    }
    const Arr o = ref::linear(b.ow, ctx, &b.ob);
    // The residual is added before the norm, and the second residual below starts from x1, the
    // normalised result, not from x. The epsilon is part of the comparison: another value would
    // shift the outputs.
    const Arr x1 = ref::layer_norm(ref::add(o, x), b.n1w, &b.n1b, 1e-5);
    const Arr f = ref::linear(b.fow, ref::map(ref::linear(b.fiw, x1, &b.fib), ref::relu), &b.fob);
    return ref::layer_norm(ref::add(f, x1), b.n2w, &b.n2b, 1e-5);
}

TEST(SortformerTfBlock, MatchesThePlainReference) {
    struct Case {
        int T, h, F, n;
    };
    // Besides the ordinary case: three heads on a single frame, where the softmax has one entry
    // and gives exactly 1, and one head with F no wider than T.
    for (const Case c : {Case{8, 2, 16, 5}, Case{12, 3, 8, 1}, Case{8, 1, 8, 9}}) {
        ref::Rng r(11);
        const RefTf b = random_tf(r, c.T, c.F);
        const Arr x = r.uniform(1.0, c.T, c.n);
        testkit::GraphRunner g;
        const SortformerTfBlock tb = upload(g, b);
        ggml_tensor * y = tf_block(g.ctx(), tb, g.input(x), c.T, c.h, c.n);
        ASSERT_NE(y, nullptr);
        // The graph computes in single precision and the reference in double, so they agree
        // closely but not bit for bit.
        EXPECT_LT(ref::max_abs_diff(g.run1(y), ref_tf(b, x, c.h)), 1e-4) << c.T << "/" << c.h << "/" << c.n;
    }
}

TEST(SortformerTfBlock, RefusesAGeometryItsWeightsDoNotSplit) {
    ref::Rng r(1);
    const RefTf b = random_tf(r, 8, 8);
    testkit::GraphRunner g;
    const SortformerTfBlock tb = upload(g, b);
    ggml_tensor * x = g.input(r.uniform(1.0, 8, 4));
    EXPECT_EQ(tf_block(g.ctx(), tb, x, 8, 3, 4), nullptr);  // 8 does not split into 3 heads
    EXPECT_EQ(tf_block(g.ctx(), tb, x, 8, 2, 5), nullptr);  // frame count differs from x
    // The geometry is valid this time (8 splits into 2 heads, 4 frames as in x), so the missing
    // weight is the one reason left to refuse. Working on a copy leaves tb whole.
    SortformerTfBlock missing = tb;
    missing.ff_in_w = nullptr;
    EXPECT_EQ(tf_block(g.ctx(), missing, x, 8, 2, 4), nullptr);
}

TEST(SortformerHead, ProjectionTransformerAndHeadMatchTheReference) {
    // Four different sizes, so a swapped dimension cannot pass unnoticed.
    const int D = 6, T = 8, S = 3, n = 4;
    ref::Rng r(5);
    const Arr pw = r.uniform(0.5, D, T), pb = r.uniform(0.1, T);
    const RefTf b = random_tf(r, T, 12);
    const Arr f1w = r.uniform(0.5, T, T), f1b = r.uniform(0.1, T);
    const Arr hw = r.uniform(0.5, T, S), hb = r.uniform(0.1, S);
    const Arr x = r.uniform(1.0, D, n);
    testkit::GraphRunner g;
    SortformerWeights w;
    w.encoder_proj_w = g.input(pw);
    w.encoder_proj_b = g.input(pb);
    w.tf_blocks = {upload(g, b)};
    w.fc1_w = g.input(f1w);
    w.fc1_b = g.input(f1b);
    w.single_spk_head_w = g.input(hw);
    w.single_spk_head_b = g.input(hb);
    SortformerHParams hp;
    hp.tf_d_model = T;
    hp.tf_n_heads = 2;
    ggml_tensor * y = build_diar_head(g.ctx(), hp, w, g.input(x), n, nullptr, nullptr);
    ASSERT_NE(y, nullptr);
    // The order the graph has to follow: projection, transformer block, ReLU, fc1, ReLU, head,
    // sigmoid. There is a ReLU on both sides of fc1, and the sigmoid belongs to the graph, so its
    // output is already probabilities.
    Arr want = ref_tf(b, ref::linear(pw, x, &pb), 2);
    want = ref::map(want, ref::relu);
    want = ref::map(ref::linear(f1w, want, &f1b), ref::relu);
    want = ref::map(ref::linear(hw, want, &hb), ref::sigmoid);
    EXPECT_LT(ref::max_abs_diff(g.run1(y), want), 1e-4);
}

TEST(SortformerPositions, TableMatchesTheEncodersOwnAndItsOffsets) {
    std::vector<float> pos, inv;
    // Nine rows of width 6 make 54 values, and one frequency serves a sine and cosine pair, hence
    // three in inv. The encoder's function below takes the width before the row count.
    fill_rel_pos_emb(pos, inv, 9, 6);
    ASSERT_EQ(pos.size(), 54u);
    ASSERT_EQ(inv.size(), 3u);
    std::vector<float> enc, enc_inv;
    parakeet::fill_position_table(enc, enc_inv, 6, 9, 4);
    ASSERT_EQ(enc.size(), pos.size());
    for (size_t i = 0; i < pos.size(); ++i) EXPECT_NEAR(pos[i], enc[i], 1e-5f);
    // Row 0 stands for +4, the middle row for 0.
    EXPECT_NEAR(pos[0], std::sin(4.0f), 1e-5f);
    EXPECT_NEAR(pos[4 * 6 + 1], 1.0f, 1e-6f);
    // An odd width leaves its last column zero; width 1 is all zeros.
    fill_rel_pos_emb(pos, inv, 3, 5);
    EXPECT_EQ(pos[4], 0.0f);
    fill_rel_pos_emb(pos, inv, 3, 1);
    // Comparing the whole vector also checks its length: pos held 15 values from the call before
    // and must shrink to 3.
    EXPECT_EQ(pos, std::vector<float>(3, 0.0f));
}

}  // namespace
}  // namespace vocrit::sortformer
