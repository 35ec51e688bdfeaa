// The granite5_ctc encoder: stacked input with deltas, the host tables, the stages the graph
// forms, the graph against the double-precision reference (with subsampling) and a padded
// batch against single runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "arch/granite5_ctc/encoder.h"
#include "arch/granite5_ctc/fixture.h"
#include "arch/granite/reference_encoder.h"
#include "arch/granite5_ctc/granite5_ctc.h"
#include "nn/reference/conformer.h"
#include "nn/reference/ops.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/tiny_session.h"
#include "vocrit.h"

namespace vocrit::granite5_ctc {
namespace {

using ref::Arr;
namespace gf = testing::granite_fixture;
using gf::max_diff;
using testing::LogCapture;
using testing::TempDir;
using testing::TinyGranite5Ctc;

// Mask value of the double-precision reference. The graph's own table uses the finite -1e30f.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Keeps a copy of the fixture beside the session, so the reference reads the same sizes and
// weights that went into the file even if the test changes its own fixture later. The directory is
// local to the constructor, so open must be done with the path when it returns.
struct Opened : testing::TinySession {
    explicit Opened(const TinyGranite5Ctc & m) : fixture(m) {
        TempDir dir;
        open(m.write(dir.file("m.gguf")), 0, 0, 2);
    }
    // Both casts are unchecked and go through session, so a test asserts status before using them.
    Granite5CtcSession * s() const { return static_cast<Granite5CtcSession *>(session); }
    const Granite5CtcModel * m() const { return static_cast<const Granite5CtcModel *>(s()->model); }
    Arr arr(const std::string & name, int64_t n0, int64_t n1 = 1, int64_t n2 = 1) const {
        return gf::fixture_arr(fixture, name, n0, n1, n2);
    }
    TinyGranite5Ctc fixture;
};

// Owns a ggml context for building graphs without running them. With no_alloc the tensors have
// shapes but no data, so 16 MiB is for the descriptions alone. Tensors of a build live in this
// context, which must therefore outlive any look at them.
struct GraphCtx {
    GraphCtx() {
        ggml_init_params ip = {};
        ip.mem_size = size_t{16} << 20;
        ip.no_alloc = true;
        ctx = ggml_init(ip);
    }
    ~GraphCtx() { ggml_free(ctx); }
    ggml_context * ctx = nullptr;
};

// A sine plus a weaker term whose phase jumps with i * i % 1013, which spreads energy over the
// bands yet repeats exactly. The remainder keeps the phase small enough for float precision.
std::vector<float> tone(size_t n, float hz = 330.0f) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) {
        s[i] = 0.3f * std::sin(2.0f * 3.14159265f * hz * static_cast<float>(i) / 16000.0f) +
               0.05f * std::sin(0.37f * static_cast<float>(i * i % 1013));
    }
    return s;
}

TEST(Granite5CtcEncoder, HostTables) {
    // One row for each of the 2 * 4 - 1 offsets between two frames of a block. Query i and key j
    // read entry 3 - i + j, so i = 3, j = 0 gives row 7, equal positions give row 4, and i = 0, j
    // = 3 gives row 1.
    EXPECT_EQ(precompute_pos_rows(4, 4), (std::vector<int32_t>{7, 6, 5, 4, 3, 2, 1}));
    // S 40 and a stage of 100 frames: three blocks, the third holds 20 frames.
    const std::vector<float> pad = precompute_pad_mask(40, 100, {});
    // Laid out as block, query, key, with 40 * 40 = 1600 values a block.
    ASSERT_EQ(pad.size(), 3u * 40 * 40);
    for (int blk = 0; blk < 3; ++blk) {
        for (int r : {0, 39}) {
            // Keys 19 and 20 straddle the end of the audio in the last block, since 100 - 2 * 40 =
            // 20.
            for (int k : {0, 19, 20, 39}) {
                const float v = pad[static_cast<size_t>(blk * 1600 + r * 40 + k)];
                EXPECT_EQ(v, blk == 2 && k >= 20 ? -1e30f : 0.0f) << blk << " " << r << " " << k;
            }
        }
    }
    // Per utterance: lengths 100 and 45 (the second's last two blocks hold 5 and 0 frames).
    const std::vector<float> two = precompute_pad_mask(40, 100, {100, 45});
    // Three blocks for each utterance, so blocks 3 to 5 belong to the second one, whose 45 frames
    // split into 40, 5 and 0.
    ASSERT_EQ(two.size(), 6u * 1600);
    EXPECT_EQ(two[3 * 1600 + 39], 0.0f);
    EXPECT_EQ(two[4 * 1600 + 4], 0.0f);
    EXPECT_EQ(two[4 * 1600 + 5], -1e30f);
    // A block with no frames is masked from key 0 on. The finite value keeps the softmax of such a
    // row defined, where minus infinity in every key would give NaN.
    EXPECT_EQ(two[5 * 1600 + 0], -1e30f);
    EXPECT_EQ(two[2 * 1600 + 19], 0.0f);
    EXPECT_EQ(two[2 * 1600 + 20], -1e30f);

    const std::vector<float> all = precompute_frame_mask(4, {});
    // No lengths means one utterance that fills the stage.
    EXPECT_EQ(all, (std::vector<float>{1, 1, 1, 1}));
    const std::vector<float> fm = precompute_frame_mask(50, {50, 30});
    ASSERT_EQ(fm.size(), 100u);
    EXPECT_EQ(std::count(fm.begin(), fm.begin() + 50, 1.0f), 50);
    EXPECT_EQ(std::count(fm.begin() + 50, fm.end(), 1.0f), 30);
    EXPECT_EQ(fm[50 + 29], 1.0f);
    EXPECT_EQ(fm[50 + 30], 0.0f);
}

TEST(Granite5CtcEncoder, InputFramesAndDeltas) {
    TinyGranite5Ctc t;
    Opened o(t);
    ASSERT_EQ(o.status, VOCRIT_OK);
    const Granite5CtcHParams & hp = o.m()->hparams;
    struct Case {
        int64_t n;
        vocrit_status status;
        int frames;
    } cases[] = {{159, VOCRIT_ERR_INVALID_ARG, 0}, {160, VOCRIT_OK, 1}, {300, VOCRIT_OK, 1}, {16000, VOCRIT_OK, 50},
                 {16160, VOCRIT_OK, 51}};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.n);
        const std::vector<float> x = tone(static_cast<size_t>(c.n));
        std::vector<float> out;
        // Starts at -1 so that the rejected length has to set it to 0 rather than leave it alone.
        int T = -1;
        EXPECT_EQ(compute_encoder_input(*o.m()->mel, hp, x.data(), c.n, 1, out, T), c.status);
        EXPECT_EQ(T, c.frames);
        // The count worked out from the length alone must agree with the frames really produced.
        EXPECT_EQ(encoder_frames_for(hp, c.n), c.frames);
        // A stacked frame is two Mel frames of 8 bands and 8 deltas each, 32 values.
        EXPECT_EQ(out.size(), c.status == VOCRIT_OK ? static_cast<size_t>(c.frames) * 32 : size_t{0});
    }
    EXPECT_EQ(encoder_frames_for(hp, 0), 0);
    std::vector<float> out;
    int T = 0;
    EXPECT_EQ(compute_encoder_input(*o.m()->mel, hp, nullptr, 100, 1, out, T), VOCRIT_ERR_INVALID_ARG);

    // Layout: Mel then delta of frame 2j, then of frame 2j + 1; deltas repeat the edge frames.
    const std::vector<float> x = tone(16000);
    ASSERT_EQ(compute_encoder_input(*o.m()->mel, hp, x.data(), 16000, 1, out, T), VOCRIT_OK);
    std::vector<float> mel;
    int nm = 0, nt = 0;
    ASSERT_EQ(o.m()->mel->compute(x.data(), x.size(), mel, nm, nt, 1, 100), VOCRIT_OK);
    ASSERT_EQ(nt, 100);
    // The Mel output runs band by band, 100 frames each, while the encoder input runs frame by
    // frame.
    auto at = [&](int m, int f) { return mel[static_cast<size_t>(m) * 100 + static_cast<size_t>(f)]; };
    // The first and last stacked frames reach the clamped edges: at frame 0 the delta is half of
    // frame 1 minus frame 0.
    for (int j : {0, 17, 49}) {
        for (int k = 0; k < 2; ++k) {
            const int f = 2 * j + k;
            for (int m = 0; m < 8; ++m) {
                const float want_d = 0.5f * (at(m, std::min(f + 1, 99)) - at(m, std::max(f - 1, 0)));
                // For j = 17, k = 1 this is Mel frame 35, with its bands at 560 to 567 and its
                // deltas at 568 to 575.
                EXPECT_FLOAT_EQ(out[static_cast<size_t>(j) * 32 + k * 16 + m], at(m, f));
                EXPECT_FLOAT_EQ(out[static_cast<size_t>(j) * 32 + k * 16 + 8 + m], want_d);
            }
        }
    }
}

TEST(Granite5CtcEncoder, StagesFollowTheSubsamplingBlocks) {
    TinyGranite5Ctc t;
    t.layers = 5;
    t.subsample = {2};
    t.self_cond = 0;
    t.refresh_keys();
    Opened o(t);
    ASSERT_EQ(o.status, VOCRIT_OK);
    const Granite5CtcModel * m = o.m();
    struct Case {
        int T_in;
        std::vector<int32_t> lengths;
        int T_out;
        std::vector<int32_t> out_lengths;
        // Frame masks are expected when the lengths differ; a batch of equal lengths has no
        // padding and goes without.
        bool frame_masks;
    } cases[] = {
        {50, {}, 25, {25}, false},
        {51, {}, 25, {25}, false},
        {50, {50, 30}, 25, {25, 15}, true},
        {50, {50, 50}, 25, {25, 25}, false},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.T_in);
        GraphCtx g;
        const EncoderBuild b = build_encoder_graph(g.ctx, m->weights, m->hparams, c.T_in, c.lengths);
        ASSERT_NE(b.graph, nullptr);
        ASSERT_EQ(b.stages.size(), 2u);
        EXPECT_EQ(b.stages[0].T, c.T_in);
        EXPECT_EQ(b.stages[1].T, 25);
        EXPECT_EQ(b.stages[1].n, 7);
        // Block 2 does the halving but still belongs to the first stage, as its attention sees the
        // full length. Blocks 3 and 4 run on the halved frames.
        EXPECT_EQ(b.block_stage, (std::vector<int32_t>{0, 0, 0, 1, 1}));
        EXPECT_EQ(b.T_out, c.T_out);
        // Lengths halve rounding down, so 51 gives 25 and 30 gives 15.
        EXPECT_EQ(b.out_lengths, c.out_lengths);
        EXPECT_EQ(b.stages[0].frame_mask != nullptr, c.frame_masks);
        EXPECT_EQ(b.logits->ne[1], c.T_out);
        EXPECT_EQ(b.logits->ne[2], static_cast<int64_t>(std::max<size_t>(1, c.lengths.size())));
        bool mid = false;
        for (const auto & cap : b.captures) mid = mid || cap.first == "enc.ctc.mid_logits";
        // With self_cond at 0 there is no conditioning step, so no logits may be captured midway.
        EXPECT_FALSE(mid);
    }
    {
        // A stage of one frame cannot be halved.
        LogCapture log;
        GraphCtx g;
        // One frame halves to 0. The failure comes back as a null graph with the reason in the
        // log.
        const EncoderBuild b = build_encoder_graph(g.ctx, m->weights, m->hparams, 1, {});
        EXPECT_EQ(b.graph, nullptr);
        EXPECT_TRUE(log.contains("granite5_ctc encoder: audio too short \xE2\x80\x94 the sequence collapses to 0 "
                                 "frames at subsampling block 2 (T_enc=1)"));
    }
}

// The encoder of one utterance in double precision from the file's weights.
struct RefOut {
    // The encoder output before the CTC projection; logits is the same output after it.
    Arr out;
    Arr logits;
};

// Takes n frames of x at first, first + step and so on, with channels on axis 0 and time on axis
// 1. The last index, first + step * (n - 1), must stay inside x.
Arr frames(const Arr & x, int64_t first, int64_t step, int64_t n) {
    Arr y(x.ne[0], n);
    for (int64_t t = 0; t < n; ++t)
        for (int64_t c = 0; c < x.ne[0]; ++c) y(c, t) = x(c, first + step * t);
    return y;
}

// Runs the blocks one after another: half feed-forward, attention, convolution with its residual,
// second half feed-forward and norm. Halving happens at the residual and conditioning after the
// norm, so the frame count can change from block to block.
RefOut reference_encoder(const Opened & o, const Arr & x) {
    const TinyGranite5Ctc & t = o.fixture;
    const int E = t.E, H = t.heads, d = E / H, S = t.S, K = t.kernel, C = E * t.conv_exp, F = t.inter, O = t.ctc_dim;
    const int I = static_cast<int>(x.ne[0]);
    // The row table comes from the code under test, which HostTables checks against literal
    // values.
    const std::vector<int32_t> rows = precompute_pos_rows(S, t.max_pos);
    auto row_of = [&](int64_t i, int64_t j) -> int64_t { return rows[static_cast<size_t>(S - 1 - i + j)]; };
    const Arr in_b = o.arr("enc.input_linear.bias", E);
    Arr z = ref::linear(o.arr("enc.input_linear.weight", I, E), x, &in_b);
    const Arr pb = o.arr("enc.ctc_proj.bias", O), bb = o.arr("enc.ctc_bypass.bias", E);
    const Arr pw = o.arr("enc.ctc_proj.weight", E, O), bw_ = o.arr("enc.ctc_bypass.weight", O, E);
    const gf::ArrOf arr = [&o](const std::string & name, int64_t n0, int64_t n1) { return o.arr(name, n0, n1); };
    const gf::BlockNames names{'.', "linear1", "linear2", "norm_out", false};
    for (int i = 0; i < t.layers; ++i) {
        // Read again for each block because subsampling shortens z. For T = 10 and S = 4 there are
        // 3 attention blocks and 2 valid frames in the last, so keys 2 and 3 are masked there.
        const int64_t T = z.ne[1];
        const int nb = static_cast<int>((T + S - 1) / S);
        const int valid = static_cast<int>(T - S * (nb - 1));
        Arr mask(S, S, nb);
        for (int q = 0; q < S; ++q)
            for (int k = valid; k < S; ++k) mask(k, q, nb - 1) = kNegInf;
        const gf::ConformerBlockRef b{arr, "enc.blocks." + std::to_string(i) + ".", names, E, F, C, K};
        z = b.attention(b.half_ff(z, "ff1"), H, d, t.max_pos, S, nb, row_of, mask);
        const Arr branch = b.conv_branch(z);
        if (std::find(t.subsample.begin(), t.subsample.end(), i) != t.subsample.end()) {
            // A stride-2 convolution keeps the even frames of the stride-1 one; the residual
            // averages frame pairs.
            const int64_t half = T / 2;
            z = ref::add(ref::scale(ref::add(frames(z, 0, 2, half), frames(z, 1, 2, half)), 0.5),
                         frames(branch, 0, 2, half));
        } else {
            z = ref::add(z, branch);
        }
        z = b.out_norm(b.half_ff(z, "ff2"));
        // self_cond counts finished blocks from one: 2 acts after block index 1, and 0 matches no
        // block.
        if (i + 1 == t.self_cond) {
            // The projection that makes the final logits is used here too; its softmax goes
            // through the bypass layer and is added back to z.
            z = ref::add(z, ref::linear(bw_, gf::softmax_cols(ref::linear(pw, z, &pb)), &bb));
        }
    }
    return RefOut{z, ref::linear(pw, z, &pb)};
}

// Copies a tensor out of backend memory. The buffer is sized by element count, so t must be a
// contiguous float tensor.
std::vector<float> get(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

TEST(Granite5CtcEncoder, GraphMatchesTheReference) {
    struct Case {
        const char * name;
        // The lengths reach different paths: 10 halves to 5, 9 to 4 with frame 8 dropped, 13 to 6
        // and then 3, and 8 fills two blocks exactly.
        std::vector<int32_t> subsample;
        int self_cond;
        int T;
    } cases[] = {
        {"one subsampling block, partial blocks", {1}, 2, 10},
        {"odd length drops the strided frame", {1}, 2, 9},
        {"two subsampling blocks, conditioning after the last", {0, 2}, 3, 13},
        {"no subsampling, no conditioning", {}, 0, 8},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        TinyGranite5Ctc t;
        t.subsample = c.subsample;
        t.self_cond = c.self_cond;
        t.ctc_dim = 12;
        // The default blank lies beyond a width of 12, so it moves along with ctc_dim.
        t.blank = 0;
        t.refresh_keys();
        Opened o(t);
        ASSERT_EQ(o.status, VOCRIT_OK);
        ref::Rng rng(5);
        const Arr x = rng.uniform(1.0, 32, c.T);
        // The same random values feed both sides, narrowed to float for the graph.
        o.s()->enc_input.assign(x.v.begin(), x.v.end());
        EncoderBuild b;
        ASSERT_EQ(run_encoder(o.s(), o.m(), c.T, {}, b), VOCRIT_OK);
        const RefOut want = reference_encoder(o, x);
        EXPECT_EQ(b.T_out, want.out.ne[1]);
        EXPECT_LT(max_diff(get(b.out), want.out), 1e-3);
        EXPECT_LT(max_diff(get(b.logits), want.logits), 1e-3);
    }
}

TEST(Granite5CtcEncoder, PaddedBatchEqualsSingleRuns) {
    TinyGranite5Ctc t;
    t.layers = 4;
    t.subsample = {1, 2};
    t.ctc_dim = 12;
    t.blank = 0;
    t.refresh_keys();
    Opened o(t);
    ASSERT_EQ(o.status, VOCRIT_OK);
    // Two halvings give 14 to 7 to 3, 9 to 4 to 2 and 6 to 3 to 1, so padding is present at each
    // stage.
    const std::vector<int32_t> lengths = {14, 9, 6};
    const int T_max = 14;
    ref::Rng rng(9);
    std::vector<Arr> xs;
    for (int32_t len : lengths) xs.push_back(rng.uniform(1.0, 32, len));
    std::vector<std::vector<float>> single;
    std::vector<int> single_T;
    for (const Arr & x : xs) {
        o.s()->enc_input.assign(x.v.begin(), x.v.end());
        EncoderBuild b;
        ASSERT_EQ(run_encoder(o.s(), o.m(), static_cast<int>(x.ne[1]), {}, b), VOCRIT_OK);
        single.push_back(get(b.logits));
        single_T.push_back(b.T_out);
    }
    o.s()->enc_input.assign(lengths.size() * T_max * 32, 123.0f);  // padding must not matter
    for (size_t i = 0; i < xs.size(); ++i) {
        // Utterance i starts at i * 14 * 32; the values after its own frames keep the filler.
        std::copy(xs[i].v.begin(), xs[i].v.end(), o.s()->enc_input.begin() + static_cast<std::ptrdiff_t>(i * T_max * 32));
    }
    EncoderBuild b;
    ASSERT_EQ(run_encoder(o.s(), o.m(), T_max, lengths, b), VOCRIT_OK);
    EXPECT_EQ(b.out_lengths, (std::vector<int32_t>{3, 2, 1}));
    const std::vector<float> all = get(b.logits);
    for (size_t i = 0; i < lengths.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(single_T[i], b.out_lengths[i]);
        double m = 0;
        for (int f = 0; f < single_T[i]; ++f)
            for (int c = 0; c < 12; ++c) {
                // The batch is laid out with the padded output length, so utterance 1 starts at 3
                // * 12 = 36. Frames past an utterance's own length are not compared.
                const float got = all[(i * b.T_out + static_cast<size_t>(f)) * 12 + static_cast<size_t>(c)];
                m = std::max(m, static_cast<double>(std::fabs(got - single[i][static_cast<size_t>(f) * 12 + c])));
            }
        EXPECT_LT(m, 1e-4);
    }
}

}  // namespace
}  // namespace vocrit::granite5_ctc
