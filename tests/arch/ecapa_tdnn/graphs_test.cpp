// The ECAPA-TDNN graph against a plain double-precision network on random weights, the
// host-built inputs (im2col rows, reflect indices), the graph's room, and Q8_0 matrices
// widened at load against the same matrices stored as F16.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "arch/ecapa_tdnn/fixture.h"
#include "arch/ecapa_tdnn/graphs.h"
#include "arch/ecapa_tdnn/helpers.h"
#include "arch/ecapa_tdnn/reference.h"
#include "core/exec/vocrit_debug.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace vocrit::testing {
namespace {

// The result has T + 2 * pad entries: for 5 frames and a padding of 2, nine indices with the edges
// 0 and 4 appearing once each.
TEST(EcapaInputs, ReflectIndicesMirrorWithoutRepeatingTheEdge) {
    std::vector<int32_t> idx;
    ecapa_tdnn::build_reflect_indices(5, 2, idx);
    EXPECT_EQ(idx, (std::vector<int32_t>{2, 1, 0, 1, 2, 3, 4, 3, 2}));
    ecapa_tdnn::build_reflect_indices(3, 0, idx);
    EXPECT_EQ(idx, (std::vector<int32_t>{0, 1, 2}));
    // A padding of T − 1 = 3 is the most a single mirror can serve: the first index is already the
    // last frame.
    ecapa_tdnn::build_reflect_indices(4, 3, idx);
    EXPECT_EQ(idx, (std::vector<int32_t>{3, 2, 1, 0, 1, 2, 3, 2, 1, 0}));
}

// Checks the layout of the unfolded block 0 input: one row per frame, 5 taps of 60 bands each,
// then 20 zeros that bring 300 values up to the width of 320.
TEST(EcapaInputs, Block0RowsHoldTheReflectedTapsThenZeros) {
    ecapa_tdnn::HParams hp;
    hp.n_mels = 60;
    hp.kernel_sizes = {5, 3, 3, 3, 1};
    // The padding is dilation * (kernel − 1) / 2 = 2 * 4 / 2 = 4, below T = 6, so one mirror at
    // either end is enough.
    hp.dilations = {2, 1, 1, 1, 1};  // P_0 = 4
    const int T = 6;
    // Each value encodes its frame and band, 3007 being frame 3, band 7, so a wrong tap and a
    // wrong band both show. The numbers are small enough to be exact in a float.
    std::vector<float> frames(T * 60);
    for (int t = 0; t < T; ++t)
        for (int b = 0; b < 60; ++b) frames[t * 60 + b] = static_cast<float>(t * 1000 + b);
    std::vector<float> rows;
    ecapa_tdnn::build_blk0_im2col(hp, frames, T, rows);
    ASSERT_EQ(hp.im2col_width(), 320);
    ASSERT_EQ(rows.size(), static_cast<size_t>(320 * T));
    // Frame t, tap j reads frame t − 4 + 2j mirrored at 0 and at T − 1 = 5.
    const int expect[T][5] = {{4, 2, 0, 2, 4}, {3, 1, 1, 3, 5}, {2, 0, 2, 4, 4}, {1, 1, 3, 5, 3},
                              {0, 2, 4, 4, 2}, {1, 3, 5, 3, 1}};
    for (int t = 0; t < T; ++t) {
        for (int j = 0; j < 5; ++j)
            for (int b = 0; b < 60; ++b) ASSERT_EQ(rows[t * 320 + j * 60 + b], expect[t][j] * 1000 + b) << t << j;
        for (int k = 300; k < 320; ++k) ASSERT_EQ(rows[t * 320 + k], 0.0f);
    }
}

// The room counted at load is the graph's node and leaf count (without dumping, its two
// extra nodes and one leaf are not built).
TEST(EcapaGraph, RoomCountedAtLoadIsTheBuiltGraph) {
    // Has to run before debug::enabled() is asked below, as the expected count depends on it.
    debug::init();
    // The sets vary the paddings: with the dilations below, blocks 0 to 3 get 2, 1, 2, 1, then 1,
    // 0, 6, 2, then none at all. All stay below the 40 frames used.
    const std::vector<std::vector<int32_t>> kernel_sets = {{5, 3, 3, 3, 1}, {3, 1, 7, 5, 1}, {1, 1, 1, 1, 1}};
    for (const auto & k : kernel_sets) {
        TempDir dir;
        TinyEcapa m;
        m.kernels = k;
        m.dilations = {1, 1, 2, 1, 1};
        LoadedModel loaded(m.write(dir.file("m.gguf")));
        ASSERT_EQ(loaded.status, VOCRIT_OK);
        // The last field is no_alloc: the context holds only tensor descriptions, which is enough
        // to count a graph that is never computed.
        ggml_init_params ip = {ecapa_tdnn::k_compute_ctx_bytes, nullptr, true};
        ggml_context * ctx = ggml_init(ip);
        const ecapa_tdnn::GraphTensors g = ecapa_tdnn::build_graph(ctx, loaded.ecapa(), 40);
        ASSERT_NE(g.graph, nullptr);
        // Leaves are the operation-less tensors the nodes read.
        std::set<const ggml_tensor *> leaves;
        // A set, because one weight or input may feed several nodes and has to count once. Unused
        // source slots are null.
        for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) {
            for (const ggml_tensor * src : ggml_graph_node(g.graph, i)->src) {
                if (src != nullptr && src->op == GGML_OP_NONE) leaves.insert(src);
            }
        }
        const int64_t built = ggml_graph_n_nodes(g.graph) + static_cast<int64_t>(leaves.size());
        const int64_t unbuilt = debug::enabled() ? 0 : 3;
        EXPECT_EQ(built, ecapa_tdnn::graph_room_needed(loaded.ecapa().hparams) - unbuilt) << k[1] << k[2] << k[3];
        ggml_free(ctx);
    }
}

// The shortest run the paddings allow (T one above the largest), a short one and 30 s.
TEST(EcapaGraph, LogitsMatchThePlainNetwork) {
    struct Case {
        ggml_type matrices;
        ggml_type kernels;
        double tolerance;
    };
    // F16 weights get a tolerance a hundred times wider than F32.
    const Case cases[] = {{GGML_TYPE_F32, GGML_TYPE_F32, 2e-4}, {GGML_TYPE_F16, GGML_TYPE_F16, 2e-2}};
    for (const Case & c : cases) {
        TempDir dir;
        TinyEcapa m;
        m.matrix_type = c.matrices;
        m.kernel_type = c.kernels;
        LoadedModel loaded(m.write(dir.file("m.gguf")));
        ASSERT_EQ(loaded.status, VOCRIT_OK);
        const auto & fe = *loaded.ecapa().frontend;
        // Reflection needs more frames than padding. Block 3 pads most, with 4 * (3 − 1) / 2 = 4,
        // so the search stops at the first sample count that gives 5 frames.
        size_t shortest = 1;
        while (fe.n_frames_for(shortest) < 5) ++shortest;  // largest padding: 4
        for (size_t n : {shortest, size_t{8000}, size_t{480000}}) {
            SCOPED_TRACE(std::string(ggml_type_name(c.matrices)) + " " + std::to_string(n));
            const std::vector<float> pcm = test_audio(n, static_cast<uint32_t>(n));
            int T = 0;
            const std::vector<float> frames = frame_features(loaded, pcm, T);
            if (n == shortest) ASSERT_EQ(T, 5);
            // The plain network gets the frames of the model's own frontend, so a difference here
            // comes from the graph and not from the features.
            const std::vector<double> want = reference_logits(m, frames, T);
            std::vector<float> got;
            ASSERT_EQ(run_logits(loaded.model, pcm, got), VOCRIT_OK);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) {
                // The margin grows with the logit: at 2e-4, a wanted value of −3 allows 2e-4 * 4 =
                // 8e-4.
                EXPECT_NEAR(got[i], want[i], c.tolerance * (1.0 + std::fabs(want[i]))) << i;
            }
        }
    }
}

TEST(EcapaGraph, Q8_0MatricesComputeAsTheirF16Values) {
    TempDir dir;
    TinyEcapa q;
    q.matrix_type = GGML_TYPE_Q8_0;
    TinyEcapa h;
    h.matrix_type = GGML_TYPE_F16;
    // Both models share the default seed, so their other tensors already agree. The matrices of h
    // take the values q has after Q8_0 rounding, which makes both sides round the same floats to
    // F16.
    for (const auto & t : q.tensors()) {
        if (t.type == GGML_TYPE_Q8_0) h.set_values(t.name, q.stored_values(t.name));
    }
    LogCapture log;
    LoadedModel widened(q.write(dir.file("q8.gguf")));
    ASSERT_EQ(widened.status, VOCRIT_OK);
    // The 22 are four matrices in each of three blocks (12), three for mfa, four for asp, one for
    // fc and two for cls.
    EXPECT_TRUE(log.contains("ecapa_tdnn: 22 Q8_0 weights widened to F16 at load", VOCRIT_LOG_INFO));
    EXPECT_EQ(widened.ecapa().weights.fc_weight->type, GGML_TYPE_F16);
    LoadedModel half(h.write(dir.file("f16.gguf")));
    ASSERT_EQ(half.status, VOCRIT_OK);
    for (size_t n : {size_t{8000}, size_t{40000}}) {
        const std::vector<float> pcm = test_audio(n, 3);
        std::vector<float> a, b;
        ASSERT_EQ(run_logits(widened.model, pcm, a), VOCRIT_OK);
        ASSERT_EQ(run_logits(half.model, pcm, b), VOCRIT_OK);
        // Exact equality is meant: the same F16 weights and the same audio have to give the same
        // logits, with no tolerance.
        EXPECT_EQ(a, b);
    }
}

}  // namespace
}  // namespace vocrit::testing
