// Relative-position attention in each mask form, flash and explicit softmax, rectangular and
// chunk-window geometry, against the reference that scores every pair from its distance.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/backend/cpu_isa.h"
#include "nn/conformer/rel_pos_mhsa.h"
#include "nn/conformer/test_helpers.h"
#include "nn/kv_type.h"
#include "nn/reference/conformer.h"
#include "nn/reference/graph_runner.h"
#include "nn/reference/ops.h"
#include "nn/reference/upload.h"

namespace vocrit {
namespace {

using ref::Arr;
using testkit::GraphRunner;

// Two heads of 4 channels each.
constexpr int D = 8;
constexpr int H = 2;
// Added to a score before the softmax, this gives the key a weight of exactly 0.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// closed_rows takes the same route as explicit_mask and differs only in the mask's content;
// band_and_key_pad sets up both mechanisms at once.
enum class MaskForm { none, band, explicit_mask, closed_rows, key_pad, band_and_key_pad };

// T is the frame count and B the number of sequences. left and right are read only for the two
// band forms, and name doubles as the failure message.
struct AttnCase {
    const char * name;
    int T, B;
    MaskForm form;
    int left, right;  // band
    bool flash;
    uint32_t kv_type;
};

// gtest finds this by argument-dependent lookup and prints the name in place of the struct's raw
// bytes.
void PrintTo(const AttnCase & c, std::ostream * os) { *os << c.name; }

// An additive mask that hides keys more than one frame ahead and jitters the rest.
Arr lookahead_mask(ref::Rng & rng, int T, int B) {
    // Indexed as key, query, 1, sequence. The open entries are non-zero on purpose: an
    // implementation that only tested for open or closed, without adding the values, would miss
    // the reference.
    Arr m = rng.uniform(0.3, T, T, 1, B);
    for (int b = 0; b < B; ++b) {
        for (int i = 0; i < T; ++i) {
            for (int j = 0; j < T; ++j) {
                // With T = 6, query 2 keeps keys 0 to 3 and loses 4 and 5.
                if (j > i + 1) {
                    m(j, i, 0, b) = kNegInf;
                }
            }
        }
    }
    return m;
}

// The look-ahead mask with queries 1 and T - 1 closed entirely: they attend to nothing.
Arr closed_rows_mask(ref::Rng & rng, int T, int B) {
    // Starts from the look-ahead mask so the other queries still have a mix of open and closed
    // keys. For T = 6, queries 1 and 5 lose every key.
    Arr m = lookahead_mask(rng, T, B);
    for (int b = 0; b < B; ++b) {
        for (int j = 0; j < T; ++j) {
            m(j, 1, 0, b) = kNegInf;
            m(j, T - 1, 0, b) = kNegInf;
        }
    }
    return m;
}

// Key padding: the last sequence ends two frames early.
Arr key_padding(int T, int B) {
    Arr m(T, 1, 1, B);
    // With T = 7 and B = 2, frames 5 and 6 of sequence 1 are closed and sequence 0 stays whole, so
    // a mask applied to the wrong sequence shows up.
    for (int t = T - 2; t < T; ++t) {
        m(t, 0, 0, B - 1) = kNegInf;
    }
    return m;
}

class RelPosAttention : public testing::TestWithParam<AttnCase> {};

// Builds one random block, runs rel_pos_mhsa on it in the case's mask form, and compares with the
// reference, which receives the same weights, input, position table and masks. Each setting
// therefore has to be written twice, once to `p` for the graph and once to `cfg` for the
// reference.
TEST_P(RelPosAttention, MatchesDistanceReference) {
    const AttnCase c = GetParam();
    ref::Rng rng(31);
    ref::BlockWeights w = ref::random_block(rng, D, 16, H, 3, true);
    const Arr h = rng.uniform(1.0, D, c.T, c.B);
    const bool band = c.form == MaskForm::band || c.form == MaskForm::band_and_key_pad;
    // Row 0 of the position table stands for the distance p_max and each next row for one less. A
    // band 2/1 needs the 4 rows 2, 1, 0, -1; unlimited attention over 7 frames needs 13, from 6
    // down to -6.
    const int64_t p_max = band ? c.left : c.T - 1;
    const int64_t P = band ? c.left + c.right + 1 : 2 * c.T - 1;
    const Arr pos = ref::rel_pos_table(D, p_max, P);
    // Drawn after the weights and the input, so the mask form does not change either of them.
    const Arr mask = c.form == MaskForm::closed_rows ? closed_rows_mask(rng, c.T, c.B) : lookahead_mask(rng, c.T, c.B);
    const Arr kpm = key_padding(c.T, c.B);

    GraphRunner r;
    conformer::BlockView view = testkit::upload_block(r, w);
    conformer::BlockParams p;
    p.d_model = D;
    p.n_heads = H;
    p.use_flash = c.flash;
    p.flash_kv_type = c.kv_type;
    ref::AttnConfig cfg;
    cfg.H = H;
    cfg.p_max = p_max;
    // Outside the band forms att_left and att_right keep their defaults, which mean unlimited
    // context.
    if (band) {
        p.att_left = cfg.band_left = c.left;
        p.att_right = cfg.band_right = c.right;
    }
    if (c.form == MaskForm::explicit_mask || c.form == MaskForm::closed_rows) {
        p.att_mask_mode = 1;
        p.att_mask = r.input(mask);
        // cfg keeps a pointer, so the mask must live until the reference has run.
        cfg.mask = &mask;
    }
    if (c.form == MaskForm::key_pad || c.form == MaskForm::band_and_key_pad) {
        p.key_pad_mask = r.input(kpm);
        cfg.key_pad = &kpm;
    }
    ggml_tensor * th = r.input(h);
    ggml_tensor * tpos = r.input(pos);
    ggml_tensor * y = conformer::rel_pos_mhsa(r.ctx(), th, tpos, view, p);
    ASSERT_NE(y, nullptr);
    const Arr got = r.run1(y);
    // Checks the path as well as the numbers: a flash case that fell back to the explicit softmax
    // would otherwise pass on its values alone.
    EXPECT_EQ(testkit::find_op(r.graph(), GGML_OP_FLASH_ATTN_EXT) != nullptr, c.flash);

    // The reference takes keys and values already projected, so the biases of this block are
    // applied here.
    const Arr k = ref::linear(w.k_w, h, &w.k_b);
    const Arr v = ref::linear(w.v_w, h, &w.v_b);
    const Arr want = ref::rel_pos_attention(w, h, k, v, pos, cfg);
    // Half-precision keys and values cost accuracy, hence the looser bound. An automatic request
    // also gets 2e-3, whichever type it resolves to.
    const double tol = c.flash ? (c.kv_type == GGML_TYPE_F32 ? 2e-4 : 2e-3) : 1e-4;
    testkit::expect_close(got, want, tol, c.name);
}

// Some cases sit on an edge. A band of 9/6 over 5 frames has a 16-row table although only the
// distances 4 to -4 occur. A band of 70/0 has 71 rows for 100 frames, so most pairs of distant
// frames have no row at all. With a band of 0/0 each query sees only itself, so the two padded
// frames of the second sequence end up with no open key. A single frame leaves one row, for the
// distance 0.
INSTANTIATE_TEST_SUITE_P(
    Forms, RelPosAttention,
    testing::Values(AttnCase{"unlimited", 7, 2, MaskForm::none, 0, 0, false, GGML_TYPE_F32},
                    AttnCase{"unlimited, flash F32", 7, 2, MaskForm::none, 0, 0, true, GGML_TYPE_F32},
                    AttnCase{"unlimited, flash F16", 7, 2, MaskForm::none, 0, 0, true, GGML_TYPE_F16},
                    AttnCase{"unlimited, flash auto", 6, 1, MaskForm::none, 0, 0, true, nn::kKvTypeAuto},
                    AttnCase{"band 2/1", 8, 2, MaskForm::band, 2, 1, false, GGML_TYPE_F32},
                    AttnCase{"band 2/1, flash", 8, 2, MaskForm::band, 2, 1, true, GGML_TYPE_F16},
                    AttnCase{"band wider than the sequence", 5, 1, MaskForm::band, 9, 6, false, GGML_TYPE_F32},
                    AttnCase{"band wider than the sequence, flash", 5, 1, MaskForm::band, 9, 6, true, GGML_TYPE_F32},
                    AttnCase{"band 70/0 over 100 frames", 100, 1, MaskForm::band, 70, 0, false, GGML_TYPE_F32},
                    AttnCase{"explicit mask", 6, 2, MaskForm::explicit_mask, 0, 0, false, GGML_TYPE_F32},
                    AttnCase{"explicit mask, flash", 6, 2, MaskForm::explicit_mask, 0, 0, true, GGML_TYPE_F16},
                    // Fully masked rows attend to nothing: their heads give 0 on both paths.
                    AttnCase{"closed rows", 6, 2, MaskForm::closed_rows, 0, 0, false, GGML_TYPE_F32},
                    AttnCase{"closed rows, flash", 6, 2, MaskForm::closed_rows, 0, 0, true, GGML_TYPE_F16},
                    AttnCase{"band 0/0 over padded keys", 7, 2, MaskForm::band_and_key_pad, 0, 0, false, GGML_TYPE_F32},
                    AttnCase{"band 0/0 over padded keys, flash", 7, 2, MaskForm::band_and_key_pad, 0, 0, true,
                             GGML_TYPE_F32},
                    AttnCase{"key padding", 7, 2, MaskForm::key_pad, 0, 0, false, GGML_TYPE_F32},
                    AttnCase{"key padding, flash", 7, 2, MaskForm::key_pad, 0, 0, true, GGML_TYPE_F32},
                    AttnCase{"band and key padding", 9, 2, MaskForm::band_and_key_pad, 3, 2, false, GGML_TYPE_F32},
                    AttnCase{"single frame", 1, 2, MaskForm::none, 0, 0, false, GGML_TYPE_F32},
                    AttnCase{"single frame, flash", 1, 2, MaskForm::none, 0, 0, true, GGML_TYPE_F32}));

// The new frames (the last T of src's L + T), the position table over every distance, the keys
// and values projected from src, and the reference's attention of the new frames against all of
// them (`mask` as the graph adds it, or none).
struct OverCache {
    // fresh and want cover the T new frames; k and v cover all L + T.
    Arr fresh, pos, k, v, want;
};

// With L = 5 and T = 3 there are 8 keys, and the table has 10 rows for the distances 7 to -2: the
// last new frame against key 0 is 7 apart, the first new frame against key 7 is -2. Projections
// use no bias, so the block must have been made without them.
OverCache reference_over_cache(const ref::BlockWeights & w, const Arr & src, int L, int T, const Arr * mask) {
    const int T_kv = L + T;
    OverCache o{Arr(D, T, 1), ref::rel_pos_table(D, T_kv - 1, T + T_kv - 1), ref::linear(w.k_w, src),
                ref::linear(w.v_w, src), Arr(D, T, 1)};
    for (int t = 0; t < T; ++t) {
        for (int ch = 0; ch < D; ++ch) o.fresh(ch, t) = src(ch, L + t);
    }
    ref::AttnConfig cfg;
    cfg.H = H;
    cfg.p_max = T_kv - 1;
    // Query t of the new frames sits at position L + t in the key sequence; without the offset its
    // distances would be counted from frame 0.
    cfg.q_offset = L;
    cfg.mask = mask;
    o.want = ref::rel_pos_attention(w, o.fresh, o.k, o.v, o.pos, cfg);
    return o;
}

// Queries of the new frames against cached and new keys: row c of the table stands for the
// distance T_kv - 1 - c.
TEST(RelPosAttentionRectangular, CachedFramesAndProjectedKeys) {
    // Runs the same attention in two ways: first with the whole source as x, so the graph projects
    // keys and values itself, then with the projected ones handed in. Both must give the one
    // reference result.
    const int L = 5, T = 3, T_kv = L + T;
    ref::Rng rng(32);
    ref::BlockWeights w = ref::random_block(rng, D, 16, H, 3, false);
    const Arr src = rng.uniform(1.0, D, T_kv, 1);
    const OverCache o = reference_over_cache(w, src, L, T, nullptr);
    const Arr &fresh = o.fresh, &pos = o.pos, &k = o.k, &v = o.v, &want = o.want;

    GraphRunner r;
    conformer::BlockView view = testkit::upload_block(r, w);
    conformer::BlockParams p;
    p.d_model = D;
    p.n_heads = H;
    p.use_flash = true;  // rectangular attention always takes the explicit path
    ggml_tensor * tsrc = r.input(src);
    ggml_tensor * tq = r.input(fresh);
    ggml_tensor * tk = r.input(k);
    ggml_tensor * tv = r.input(v);
    ggml_tensor * tpos = r.input(pos);
    const auto got = r.run({conformer::rel_pos_mhsa(r.ctx(), tsrc, tpos, view, p, tq),
                            conformer::rel_pos_mhsa(r.ctx(), tq, tpos, view, p, tq, tk, tv)});
    EXPECT_EQ(testkit::find_op(r.graph(), GGML_OP_FLASH_ATTN_EXT), nullptr);
    testkit::expect_close(got[0], want, 1e-4, "query input differs from x");
    testkit::expect_close(got[1], want, 1e-4, "keys and values given");
}

// A stream's chunk against its cache under the chunk mask (the first keys closed: a cache not yet
// filled). A one-frame chunk on the CPU takes the one-node attention where the engine's kernels
// run, and gives the reference's result; wider chunks and graphs that do not ask for it keep
// ggml's nodes.
TEST(RelPosAttentionRectangular, OneFrameChunkOnTheCpuNode) {
    // `cpu` is what the graph asks for and `one_node` is what should come out of it.
    struct Case {
        const char * name;
        int T;
        bool cpu;
        bool one_node;
    };
    // Without these kernels the one-frame case is expected to use ggml's nodes too, and its values
    // are still checked.
    const bool engine_kernels = kernel_isa_has(cpu_isa::avx2);
    for (const Case & c : {Case{"one frame", 1, true, engine_kernels}, Case{"one frame, not asked", 1, false, false},
                           Case{"three frames", 3, true, false}}) {
        SCOPED_TRACE(c.name);
        const int L = 6, T = c.T, T_kv = L + T;
        ref::Rng rng(34);
        ref::BlockWeights w = ref::random_block(rng, D, 16, H, 3, false);
        const Arr src = rng.uniform(1.0, D, T_kv, 1);
        Arr mask(T_kv, T);  // 0 or -inf, as a chunk mask (the graph scales the scores before adding it)
        // Closes 2 keys out of 7 or 9, so each query keeps open keys, in line with att_rows_open
        // below.
        for (int i = 0; i < T; ++i) {
            for (int j = 0; j < 2; ++j) mask(j, i) = kNegInf;
        }
        // The reference gets the same mask as the graph, so closed cache frames drop out of both.
        const OverCache o = reference_over_cache(w, src, L, T, &mask);
        const Arr &fresh = o.fresh, &pos = o.pos, &k = o.k, &v = o.v, &want = o.want;

        GraphRunner r;
        conformer::BlockView view = testkit::upload_block(r, w);
        conformer::BlockParams p;
        p.d_model = D;
        p.n_heads = H;
        p.att_mask_mode = 1;
        p.att_mask = r.input(mask);
        p.att_rows_open = true;
        p.cpu_step_attention = c.cpu;
        ggml_tensor * tq = r.input(fresh);
        const Arr got =
            r.run1(conformer::rel_pos_mhsa(r.ctx(), tq, r.input(pos), view, p, tq, r.input(k), r.input(v)));
        testkit::expect_close(got, want, 1e-4, "against the reference");
        // The ordinary path contains both a softmax and an outer product node. Their joint absence
        // is how the test recognizes the one-node attention.
        EXPECT_EQ(testkit::find_op(r.graph(), GGML_OP_SOFT_MAX) == nullptr, c.one_node);
        EXPECT_EQ(testkit::find_op(r.graph(), GGML_OP_OUT_PROD) == nullptr, c.one_node);
    }
}

// Compares two graphs with each other, without the reference: one projects the position table
// itself, the other gets the projection ready-made and no table at all.
TEST(RelPosAttentionPositions, PrecomputedProjectionEqualsPosEmb) {
    const int T = 6, d = D / H;
    ref::Rng rng(33);
    ref::BlockWeights w = ref::random_block(rng, D, 16, H, 3, true);
    const Arr h = rng.uniform(1.0, D, T, 1);
    const Arr pos = ref::rel_pos_table(D, T - 1, 2 * T - 1);
    const Arr proj = ref::linear(w.pos_w, pos);  // [D, P]
    Arr per_head(d, 2 * T - 1, H);              // [d, P, H]
    for (int hh = 0; hh < H; ++hh) {
        for (int r = 0; r < 2 * T - 1; ++r) {
            for (int e = 0; e < d; ++e) {
                // A projected row holds the heads one after the other, 4 channels each, so channel
                // 2 of head 1 comes from element 6. The head moves to the last dimension.
                per_head(e, r, hh) = proj(hh * d + e, r);
            }
        }
    }
    GraphRunner r;
    conformer::BlockView view = testkit::upload_block(r, w);
    conformer::BlockParams p;
    p.d_model = D;
    p.n_heads = H;
    ggml_tensor * th = r.input(h);
    ggml_tensor * tpos = r.input(pos);
    conformer::BlockParams pp = p;
    pp.pos_proj = r.input(per_head);
    // The null position table shows that pos_proj is enough by itself.
    const auto got = r.run({conformer::rel_pos_mhsa(r.ctx(), th, tpos, view, p),
                            conformer::rel_pos_mhsa(r.ctx(), th, nullptr, view, pp)});
    testkit::expect_close(got[1], got[0], 1e-5, "pos_proj");
}

// Chunk windows against full attention with the equivalent full mask.
struct ChunkCase {
    // left and right are frame counts; the test derives the chunk size and the window from them.
    int T, left, right;
    bool flash;
};

void PrintTo(const ChunkCase & c, std::ostream * os) {
    *os << "T=" << c.T << " left=" << c.left << " right=" << c.right << (c.flash ? " flash" : "");
}

class ChunkWindows : public testing::TestWithParam<ChunkCase> {};

// Frames are cut into chunks of C, and each chunk attends to itself and the lc chunks before it, W
// keys in all. For T = 11, left = 4, right = 1: C = 2, lc = 2, W = 6 and N = 6, with the last
// chunk holding one real frame and one padded. The windowed graph must match plain attention over
// all frames under a mask that opens the same pairs.
TEST_P(ChunkWindows, EqualFullAttentionWithChunkMask) {
    const ChunkCase c = GetParam();
    const int C = c.right + 1;
    // Integer division drops a partial chunk: left = 2 with C = 3 gives no earlier chunk at all.
    const int lc = c.left / C;
    const int W = C * (lc + 1);
    const int N = (c.T + C - 1) / C;
    ref::Rng rng(34);
    ref::BlockWeights w = ref::random_block(rng, D, 16, H, 3, true);
    const Arr h = rng.uniform(1.0, D, c.T, 1);

    // compact mask [W, C, 1, N]: padded query rows keep column 0 so no row is empty
    Arr compact(W, C, 1, N, kNegInf);
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < C; ++j) {
            const int t = i * C + j;
            for (int k = 0; k < W; ++k) {
                // Window column k of chunk i is this absolute frame, which may fall outside the
                // sequence. In the T = 11 example chunk 0 covers the keys -4 to 1, so only columns
                // 4 and 5 open; chunk 5 covers 6 to 11, and key 11 stays closed.
                const int key = (i - lc) * C + k;
                if (t < c.T ? (key >= 0 && key < c.T) : k == 0) {
                    compact(k, j, 0, i) = 0.0;
                }
            }
        }
    }
    Arr full(c.T, c.T, 1, 1, kNegInf);
    for (int q = 0; q < c.T; ++q) {
        const int ch = q / C;
        // Same example: query 5 is in chunk 2 and sees keys 0 to 5; query 10 is in chunk 5 and
        // sees 6 to 10. The two clamps do the work of the range check in the compact mask.
        for (int k = std::max(ch - lc, 0) * C; k < std::min((ch + 1) * C, c.T); ++k) {
            full(k, q) = 0.0;
        }
    }
    ref::AttnConfig cfg;
    cfg.H = H;
    cfg.p_max = c.T - 1;
    cfg.mask = &full;
    const Arr k = ref::linear(w.k_w, h, &w.k_b);
    const Arr v = ref::linear(w.v_w, h, &w.v_b);
    // The reference works on the full sequence, so its table spans every distance, unlike the
    // short one given to the graph.
    const Arr want = ref::rel_pos_attention(w, h, k, v, ref::rel_pos_table(D, c.T - 1, 2 * c.T - 1), cfg);

    GraphRunner r;
    conformer::BlockView view = testkit::upload_block(r, w);
    conformer::BlockParams p;
    p.d_model = D;
    p.n_heads = H;
    p.use_flash = c.flash;
    p.flash_kv_type = GGML_TYPE_F16;
    p.att_left = c.left;
    p.att_right = c.right;
    p.att_mask_mode = 1;
    p.chunked_windows = true;
    // The mask has one slice per chunk, shaped window by chunk size, and not one row per frame of
    // the sequence.
    p.att_mask = r.input(compact);
    ggml_tensor * th = r.input(h);
    // One table serves all chunks, because a distance depends only on the places within the
    // window. With C = 2 and W = 6 it has 7 rows, 5 down to -1.
    ggml_tensor * tpos = r.input(ref::rel_pos_table(D, W - 1, C + W - 1));  // distances W-1 .. -(C-1)
    ggml_tensor * y = conformer::rel_pos_mhsa(r.ctx(), th, tpos, view, p);
    ASSERT_NE(y, nullptr);
    testkit::expect_close(r.run1(y), want, c.flash ? 2e-3 : 1e-4, "chunk windows");
}

// 12 frames split evenly, 11 leave a short last chunk, 9 with 2/2 make chunks of 3 without left
// context, and 7 with 0/0 let each frame see only itself.
INSTANTIATE_TEST_SUITE_P(Geometries, ChunkWindows,
                         testing::Values(ChunkCase{12, 4, 1, false}, ChunkCase{11, 4, 1, false},
                                         ChunkCase{9, 2, 2, false}, ChunkCase{7, 0, 0, false},
                                         ChunkCase{11, 4, 1, true}, ChunkCase{9, 2, 2, true}));

// Geometry checks: the message on standard error and a null result, never an abort.
class AttentionGeometry : public testing::Test {
protected:
    // Graphs are only built here, never computed, so the weights need shapes but no values.
    testkit::BuildOnlyContext b;
    conformer::BlockView view;
    conformer::BlockParams p;

    void SetUp() override {
        auto mat = [&](int64_t n0, int64_t n1) { return ggml_new_tensor_2d(b.ctx, GGML_TYPE_F32, n0, n1); };
        view.q_w = mat(D, D);
        view.k_w = mat(D, D);
        view.v_w = mat(D, D);
        view.out_w = mat(D, D);
        view.pos_w = mat(D, D);
        view.pos_bias_u = mat(D / H, H);
        view.pos_bias_v = mat(D / H, H);
        p.d_model = D;
        p.n_heads = H;
    }
    // Sequence tensors are laid out as channels, frames, sequences.
    ggml_tensor * seq(int64_t T, int64_t B = 1) { return ggml_new_tensor_3d(b.ctx, GGML_TYPE_F32, D, T, B); }
};

TEST_F(AttentionGeometry, RectangularPositionLength) {
    ggml_tensor * src = seq(30);  // 20 cached + 10 new frames
    ggml_tensor * q = seq(10);
    // Starts as a non-null dummy, so a null afterwards can only come from the call.
    ggml_tensor * y = reinterpret_cast<ggml_tensor *>(1);
    const std::string err = testkit::capture_stderr(
        [&] { y = conformer::rel_pos_mhsa(b.ctx, src, seq(40), view, p, q); });
    EXPECT_EQ(y, nullptr);
    EXPECT_EQ(err, "conformer rel_pos_mhsa: rectangular pos_emb length 40 != T_q + T_kv - 1 = 39\n");
    // The same call with the right length must succeed, which ties the refusal above to the table
    // length and to nothing else in the setup.
    EXPECT_NE(conformer::rel_pos_mhsa(b.ctx, src, seq(39), view, p, q), nullptr);
}

TEST_F(AttentionGeometry, ChunkWindowGeometry) {
    p.chunked_windows = true;
    p.att_mask_mode = 1;
    p.att_left = 4;
    p.att_right = 1;  // C 2, W 6, N 5 for 10 frames; 7 positional rows
    ggml_tensor * mask = ggml_new_tensor_4d(b.ctx, GGML_TYPE_F32, 6, 2, 1, 5);
    p.att_mask = mask;
    // The valid geometry has to pass first; each row of the table below then breaks one part of
    // it.
    EXPECT_NE(conformer::rel_pos_mhsa(b.ctx, seq(10), seq(7), view, p), nullptr);

    // The message reports the sizes but not the mask, so the last three rows expect the same text
    // for different faults in the input.
    struct Bad {
        const char * what;
        int64_t batch, pos_rows;
        ggml_tensor * mask;
        const char * text;
    } bad[] = {
        {"positional rows", 1, 6, mask,
         "conformer rel_pos_mhsa: invalid windowed chunk geometry (T=10 C=2 W=6 N=5 pos=6)\n"},
        {"two sequences", 2, 7, mask,
         "conformer rel_pos_mhsa: invalid windowed chunk geometry (T=10 C=2 W=6 N=5 pos=7)\n"},
        {"no mask", 1, 7, nullptr,
         "conformer rel_pos_mhsa: invalid windowed chunk geometry (T=10 C=2 W=6 N=5 pos=7)\n"},
        {"mask of another chunk count", 1, 7, ggml_new_tensor_4d(b.ctx, GGML_TYPE_F32, 6, 2, 1, 4),
         "conformer rel_pos_mhsa: invalid windowed chunk geometry (T=10 C=2 W=6 N=5 pos=7)\n"},
    };
    for (const Bad & c : bad) {
        p.att_mask = c.mask;
        ggml_tensor * y = reinterpret_cast<ggml_tensor *>(1);
        const std::string err = testkit::capture_stderr(
            [&] { y = conformer::rel_pos_mhsa(b.ctx, seq(10, c.batch), seq(c.pos_rows), view, p); });
        EXPECT_EQ(y, nullptr) << c.what;
        EXPECT_EQ(err, c.text) << c.what;
    }

    p.att_mask = mask;
    // The chunk size is right + 1, so -1 would make it 0 and leave nothing to divide the frames
    // by.
    p.att_right = -1;
    EXPECT_EQ(conformer::rel_pos_mhsa(b.ctx, seq(10), seq(7), view, p), nullptr);
}

TEST_F(AttentionGeometry, SquarePositionLengthMustCoverEveryPair) {
    // Unlimited context over 6 frames needs 11 rows; a band 2/1 needs 4. Anything else would
    // read the score rows out of place.
    EXPECT_NE(conformer::rel_pos_mhsa(b.ctx, seq(6), seq(11), view, p), nullptr);
    // 9 rows would fit 5 frames, not 6.
    EXPECT_EQ(conformer::rel_pos_mhsa(b.ctx, seq(6), seq(9), view, p), nullptr);
    p.att_left = 2;
    p.att_right = 1;
    EXPECT_NE(conformer::rel_pos_mhsa(b.ctx, seq(6), seq(4), view, p), nullptr);
    // The 11 rows accepted above are now refused: under a band the length has to match exactly,
    // and a longer table is no substitute.
    EXPECT_EQ(conformer::rel_pos_mhsa(b.ctx, seq(6), seq(11), view, p), nullptr);
}

// ggml's add asserts when one shape cannot be repeated over the other, so the null result has to
// come before such a node is built.
TEST_F(AttentionGeometry, MasksMustBroadcastOverTheScores) {
    p.att_mask_mode = 1;
    // 5 keys against the 6 of the scores.
    p.att_mask = ggml_new_tensor_4d(b.ctx, GGML_TYPE_F32, 5, 6, 1, 1);
    EXPECT_EQ(conformer::rel_pos_mhsa(b.ctx, seq(6), seq(11), view, p), nullptr);
    p.att_mask = nullptr;
    // 3 sequences against the 2 of the input.
    p.key_pad_mask = ggml_new_tensor_4d(b.ctx, GGML_TYPE_F32, 6, 1, 1, 3);
    EXPECT_EQ(conformer::rel_pos_mhsa(b.ctx, seq(6, 2), seq(11), view, p), nullptr);
}

// The automatic K/V type: F16 unless the key projection is F32. Only F32 and F16 reach ggml.
struct KvCase {
    // The requested type is a plain integer, so a case can also hold the automatic marker or a
    // type that flash attention is not to receive.
    uint32_t requested;
    ggml_type k_w_type;
    ggml_type want;
};

void PrintTo(const KvCase & c, std::ostream * os) {
    *os << "requested " << c.requested << ", k_w " << ggml_type_name(c.k_w_type);
}

class FlashKvType : public testing::TestWithParam<KvCase> {};

// Builds the graph without computing it and reads the types off the flash attention node, whose
// sources 1, 2 and 3 are the keys, values and mask. This checks what reaches ggml, beyond what the
// resolver returns.
TEST_P(FlashKvType, KeysReachFlashAttentionInTheResolvedType) {
    const KvCase c = GetParam();
    // Even with no key projection to look at, the resolver must settle on one of the two types.
    EXPECT_EQ(conformer::resolve_flash_kv_type(c.requested, nullptr) == GGML_TYPE_F32 ||
                  conformer::resolve_flash_kv_type(c.requested, nullptr) == GGML_TYPE_F16,
              true);
    testkit::BuildOnlyContext b;
    conformer::BlockView view;
    auto mat = [&](ggml_type t, int64_t n0, int64_t n1) { return ggml_new_tensor_2d(b.ctx, t, n0, n1); };
    view.q_w = mat(GGML_TYPE_F32, D, D);
    view.k_w = mat(c.k_w_type, D, D);
    view.v_w = mat(c.k_w_type, D, D);
    view.out_w = mat(GGML_TYPE_F32, D, D);
    view.pos_w = mat(GGML_TYPE_F32, D, D);
    view.pos_bias_u = mat(GGML_TYPE_F32, D / H, H);
    view.pos_bias_v = mat(GGML_TYPE_F32, D / H, H);
    conformer::BlockParams p;
    p.d_model = D;
    p.n_heads = H;
    p.use_flash = true;
    p.flash_kv_type = c.requested;
    // 5 frames of unlimited context need 2 * 5 - 1 = 9 position rows.
    ggml_tensor * y = conformer::rel_pos_mhsa(b.ctx, ggml_new_tensor_3d(b.ctx, GGML_TYPE_F32, D, 5, 1),
                                              ggml_new_tensor_2d(b.ctx, GGML_TYPE_F32, D, 9), view, p);
    ASSERT_NE(y, nullptr);
    ggml_cgraph * g = ggml_new_graph(b.ctx);
    ggml_build_forward_expand(g, y);
    ggml_tensor * fa = testkit::find_op(g, GGML_OP_FLASH_ATTN_EXT);
    ASSERT_NE(fa, nullptr);
    EXPECT_EQ(fa->src[1]->type, c.want);
    EXPECT_EQ(fa->src[2]->type, c.want);
    EXPECT_EQ(fa->src[3]->type, GGML_TYPE_F16);  // the position term travels as the mask
}

// An explicit F32 or F16 wins over the projection's type. The last two cases pair an unsupported
// request with an F16 projection: falling back gives F32, while a request mistaken for the
// automatic one would give F16.
INSTANTIATE_TEST_SUITE_P(Requests, FlashKvType,
                         testing::Values(KvCase{nn::kKvTypeAuto, GGML_TYPE_F32, GGML_TYPE_F32},
                                         KvCase{nn::kKvTypeAuto, GGML_TYPE_F16, GGML_TYPE_F16},
                                         KvCase{GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_F32},
                                         KvCase{GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_F16},
                                         // 43 is a real type in this ggml, not the automatic request
                                         KvCase{43, GGML_TYPE_F16, GGML_TYPE_F32},
                                         KvCase{GGML_TYPE_Q8_0, GGML_TYPE_F16, GGML_TYPE_F32}));

}  // namespace
}  // namespace vocrit
