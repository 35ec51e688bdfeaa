// Block attention with Shaw relative positions, with distance rows and with a per-pair
// index table, against the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "nn/conformer/shaw_block_attn.h"
#include "nn/conformer/test_helpers.h"
#include "nn/reference/conformer.h"
#include "nn/reference/graph_runner.h"
#include "nn/reference/upload.h"

namespace vocrit {
namespace {

using ref::Arr;
using testkit::GraphRunner;

// Random weights and inputs run through the block attention builder, and the result is compared
// with a reference that asks a callback for the embedding row of each query and key pair. That
// callback hides the two position forms, so one reference serves both. Padding ties input, mask
// and zero pad together: f * n_blocks frames must be reached, and the keys beyond the real frames
// are masked out. A second fixture builds graphs without computing to check shapes and refusals.
constexpr int D = 8;
constexpr int H = 2;
constexpr int d = 3;  // head width: the attention width H·d differs from D
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

ref::ShawWeights random_shaw(ref::Rng & rng, int R, bool biases) {
    ref::ShawWeights w;
    w.norm_w = rng.near_one(0.2, D);
    // The two bias arrays stay at their defaults in the cases without biases.
    if (biases) {
        w.norm_b = rng.uniform(0.1, D);
        w.out_b = rng.uniform(0.1, D);
    }
    w.q_w = rng.uniform(0.4, D, H * d);
    // Keys and values share one matrix, hence twice the attention width: 12 rows against 6 for the
    // queries.
    w.kv_w = rng.uniform(0.4, D, 2 * H * d);
    w.rel_emb = rng.uniform(0.5, d, R);
    w.out_w = rng.uniform(0.4, H * d, D);
    return w;
}

// Distance rows as the granite encoders make them: entry k = M + clamp(f-1-k, -f, f).
std::vector<int32_t> pos_rows(int f, int M) {
    std::vector<int32_t> rows;
    // For f = 4 and M = 5 this gives 8, 7, 6, 5, 4, 3, 2. The distance runs from f - 1 down to -(f
    // - 1), so the clamp to -f and f does not change any entry.
    for (int k = 0; k < 2 * f - 1; ++k) {
        rows.push_back(M + std::clamp(f - 1 - k, -f, f));
    }
    return rows;
}

struct ShawCase {
    const char * name;
    int T, B, f, n_blocks;
    bool rel_rows, biases;
};

void PrintTo(const ShawCase & c, std::ostream * os) { *os << c.name; }

class ShawBlockAttn : public testing::TestWithParam<ShawCase> {};

TEST_P(ShawBlockAttn, MatchesReference) {
    const ShawCase c = GetParam();
    // For f = 4 this makes M = 5 and R = 11. The distance rows use 2 to 8, inside the table's 0 to
    // 10.
    const int M = c.f + 1, R = 2 * M + 1;
    const int T_pad = c.f * c.n_blocks;
    ref::Rng rng(61);
    const ref::ShawWeights w = random_shaw(rng, R, c.biases);
    const Arr x = rng.uniform(1.0, D, c.T, c.B);
    const std::vector<int32_t> rows = pos_rows(c.f, M);
    std::vector<int32_t> table;  // any row for any pair
    for (int i = 0; i < c.f * c.f; ++i) {
        // For R = 11 the table starts 3, 10, 6, 2. It does not depend on the distance between
        // query and key, so a builder that treated it as distances would fail the comparison.
        table.push_back((i * 7 + 3) % R);
    }
    // the last block hides its padded keys, as a last-block mask does
    Arr mask(c.f, c.f, c.n_blocks * c.B);
    // Real frames in the last block: 13 - 4 * 3 = 1 in the first case, and f for whole blocks,
    // where the masking loop then does nothing. It is at least 1 in these cases, so each query
    // keeps a finite score and the softmax stays defined.
    const int last = c.T - c.f * (c.n_blocks - 1);
    for (int b = 0; b < c.B; ++b) {
        for (int i = 0; i < c.f; ++i) {
            for (int j = last; j < c.f; ++j) {
                // The mask is indexed key, query, block, with the blocks of one sequence next to
                // each other. For three blocks and two sequences this touches blocks 2 and 5.
                mask(j, i, b * c.n_blocks + c.n_blocks - 1) = kNegInf;
            }
        }
    }

    GraphRunner r;
    const granite_conformer::ShawAttnWeights view = testkit::upload_shaw(r, w);
    ggml_tensor * tx = r.input(x);
    ggml_tensor * tmask = r.input(mask);
    // When the frames fill their blocks exactly there is nothing to pad, and null is passed.
    ggml_tensor * zero_pad = T_pad > c.T ? r.zeros(GGML_TYPE_F32, D, T_pad - c.T, c.B) : nullptr;
    // Exactly one of the two index tensors is set, and that selects the position form.
    ggml_tensor * rel_idx = c.rel_rows ? r.input_i32(rows) : nullptr;
    ggml_tensor * dist_idx = c.rel_rows ? nullptr : r.input_i32(table);
    ggml_tensor * y = granite_conformer::shaw_block_attn(r.ctx(), tx, zero_pad, dist_idx, tmask, view, H, d, c.f,
                                                         c.n_blocks, c.T, 1e-5f, rel_idx);
    ASSERT_NE(y, nullptr);
    const Arr got = r.run1(y);

    const int f = c.f;
    auto row_of = [&](int64_t i, int64_t j) -> int64_t {
        // i is the query and j the key within the block. The index f - 1 - i + j picks the row for
        // distance i - j: with f = 4, i = 3 and j = 0 it is entry 0, which holds M + 3. The table
        // is laid out query by query.
        return c.rel_rows ? rows[static_cast<size_t>(f - 1 - i + j)] : table[static_cast<size_t>(i * f + j)];
    };
    const Arr want = ref::shaw_block_attn(x, w, H, d, c.f, c.n_blocks, 1e-5, row_of, mask);
    testkit::expect_close(got, want, 1e-4, c.name);
}

INSTANTIATE_TEST_SUITE_P(Forms, ShawBlockAttn,
                         testing::Values(ShawCase{"distance rows, padded", 13, 1, 4, 4, true, true},
                                         ShawCase{"distance rows, two sequences", 10, 2, 4, 3, true, false},
                                         ShawCase{"distance rows, whole blocks", 12, 1, 4, 3, true, true},
                                         ShawCase{"index table, padded", 13, 1, 4, 4, false, true},
                                         ShawCase{"index table, two sequences", 7, 2, 3, 3, false, false}));

class ShawGeometry : public testing::Test {
protected:
    testkit::BuildOnlyContext b;
    granite_conformer::ShawAttnWeights w;
    // Seven blocks of 16 hold 112 frames, so the 100 frames used below need a pad of 12.
    int f = 16, nb = 7;

    void SetUp() override {
        auto t = [&](int64_t n0, int64_t n1 = 1) { return ggml_new_tensor_2d(b.ctx, GGML_TYPE_F32, n0, n1); };
        w.norm_w = t(D);
        w.q_w = t(D, H * d);
        w.kv_w = t(D, 2 * H * d);
        // The 64 rows need not match any index, since these graphs are not computed and just their
        // shapes count.
        w.rel_emb = t(d, 64);
        w.out_w = t(H * d, D);
    }
    ggml_tensor * mask() { return ggml_new_tensor_3d(b.ctx, GGML_TYPE_F32, f, f, nb); }
    ggml_tensor * rows() { return ggml_new_tensor_1d(b.ctx, GGML_TYPE_I32, 2 * f - 1); }
};

TEST_F(ShawGeometry, PaddedBlocksNeedTheZeroPad) {
    ggml_tensor * x = ggml_new_tensor_3d(b.ctx, GGML_TYPE_F32, D, 100, 1);
    ggml_tensor * pad = ggml_new_tensor_3d(b.ctx, GGML_TYPE_F32, D, 12, 1);
    ggml_tensor * y = granite_conformer::shaw_block_attn(b.ctx, x, pad, nullptr, mask(), w, H, d, f, nb, 100, 1e-5f, rows());
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(y->ne[0], D);
    // The padding must be cut off again: 100 frames come out, not 112.
    EXPECT_EQ(y->ne[1], 100);

    ggml_tensor * none = reinterpret_cast<ggml_tensor *>(1);
    const std::string err = testkit::capture_stderr([&] {
        none = granite_conformer::shaw_block_attn(b.ctx, x, nullptr, nullptr, mask(), w, H, d, f, nb, 100, 1e-5f, rows());
    });
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(err, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc\n");

    // a zero pad of the wrong length, no position source, too few distance rows
    ggml_tensor * short_pad = ggml_new_tensor_3d(b.ctx, GGML_TYPE_F32, D, 11, 1);
    // The pad has 11 frames, so 100 + 11 falls one short of the 112 required.
    EXPECT_EQ(granite_conformer::shaw_block_attn(b.ctx, x, short_pad, nullptr, mask(), w, H, d, f, nb, 100, 1e-5f,
                                                 rows()),
              nullptr);
    // With both index arguments null there is no source of positions.
    EXPECT_EQ(granite_conformer::shaw_block_attn(b.ctx, x, pad, nullptr, mask(), w, H, d, f, nb, 100, 1e-5f, nullptr),
              nullptr);
    // 30 entries, where a block of 16 has 2 * 16 - 1 = 31 distances.
    EXPECT_EQ(granite_conformer::shaw_block_attn(b.ctx, x, pad, nullptr, mask(), w, H, d, f, nb, 100, 1e-5f,
                                                 ggml_new_tensor_1d(b.ctx, GGML_TYPE_I32, 2 * f - 2)),
              nullptr);
    // more frames than the blocks hold
    EXPECT_EQ(granite_conformer::shaw_block_attn(b.ctx, ggml_new_tensor_3d(b.ctx, GGML_TYPE_F32, D, 113, 1), nullptr,
                                                 nullptr, mask(), w, H, d, f, nb, 113, 1e-5f, rows()),
              nullptr);
}

}  // namespace
}  // namespace vocrit
