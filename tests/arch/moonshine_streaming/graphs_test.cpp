// The moonshine_streaming graphs on tiny models: sliding-window mask rows, block dump
// selection, the encoder's frame count, the decoder's position bound and the agreement of its
// two outputs, and head padding that changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/fixture.h"
#include "arch/moonshine_streaming/graphs.h"
#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "arch/moonshine_streaming/stream.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "vocrit.h"

namespace vocrit::moonshine_streaming {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::TinyStreaming;

std::vector<float> audio(size_t n, uint32_t seed = 3) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.1f, 0.1f);
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) {
        s[i] = 0.4f * std::sin(2.0f * 3.14159265f * 310.0f * static_cast<float>(i) / 16000.0f) + u(rng);
    }
    return s;
}

struct Open {
    Open(const TinyStreaming & m, const std::string & path) { status = m.open_cpu(path, &s); }
    ~Open() { vocrit_close(s); }
    MoonshineStreamingSession & session() { return *static_cast<MoonshineStreamingSession *>(s); }
    const MoonshineStreamingModel & model() { return *static_cast<const MoonshineStreamingModel *>(s->model); }
    vocrit_status status = VOCRIT_ERR_INVALID_ARG;
    vocrit_session * s = nullptr;
};

TEST(MoonshineStreamingGraphs, SlidingWindowMaskRows) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        int left, right, row;
        std::vector<float> want;  // row `row` of a 5-frame mask
    } cases[] = {
        {1, 1, 2, {-inf, -inf, 0, -inf, -inf}},  // the frame itself only
        {4, 1, 4, {-inf, 0, 0, 0, 0}},           // three earlier frames and itself
        {2, 3, 1, {0, 0, 0, 0, -inf}},           // one earlier, two later
        {5, 0, 0, {0, -inf, -inf, -inf, -inf}},  // right 0 hides the future as right 1 does
        {0, 2, 2, {-inf, -inf, -inf, 0, -inf}},  // left 0 hides the frame itself
    };
    for (const auto & c : cases) {
        std::vector<float> m(25, 7.0f);
        build_sliding_window_mask(5, c.left, c.right, m.data());
        EXPECT_EQ(std::vector<float>(m.begin() + 5 * c.row, m.begin() + 5 * c.row + 5), c.want)
            << c.left << "," << c.right;
    }
    std::vector<float> untouched(4, 7.0f);
    build_sliding_window_mask(0, 3, 3, untouched.data());
    EXPECT_EQ(untouched, std::vector<float>(4, 7.0f));
}

TEST(MoonshineStreamingGraphs, BlockDumpSelection) {
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(dump_block_index(i, 8));
    // 12 blocks: 0, 11 and rint(2.75) = 3, rint(5.5) = 6 (half to even), rint(8.25) = 8.
    std::vector<int> picked;
    for (int i = 0; i < 12; ++i)
        if (dump_block_index(i, 12)) picked.push_back(i);
    EXPECT_EQ(picked, (std::vector<int>{0, 3, 6, 8, 11}));
    // 10 blocks: rint(2.25) = 2, rint(4.5) = 4, rint(6.75) = 7.
    picked.clear();
    for (int i = 0; i < 10; ++i)
        if (dump_block_index(i, 10)) picked.push_back(i);
    EXPECT_EQ(picked, (std::vector<int>{0, 2, 4, 7, 9}));
}

TEST(MoonshineStreamingGraphs, RotaryWidthAndPaddedHeads) {
    MoonshineStreamingHParams hp;
    const struct {
        float factor;
        int head_dim, n_rot;
    } rot[] = {{0.8f, 64, 50}, {0.75f, 8, 6}, {1.0f, 6, 6}, {0.9f, 8, 6}, {0.1f, 8, 0}};
    for (const auto & c : rot) {
        hp.partial_rotary_factor = c.factor;
        hp.dec_head_dim = c.head_dim;
        EXPECT_EQ(decoder_n_rot(hp), c.n_rot) << c.factor << " " << c.head_dim;
    }
    const struct {
        int multiple, head_dim, padded;
    } pad[] = {{0, 6, 6}, {8, 6, 8}, {8, 8, 8}, {8, 9, 16}, {3, 6, 6}};
    for (const auto & c : pad) {
        hp.pad_head_dim_to_multiple_of = c.multiple;
        EXPECT_EQ(padded_head_dim(hp, c.head_dim), c.padded) << c.multiple << " " << c.head_dim;
    }
}

TEST(MoonshineStreamingGraphs, EncoderFramesFollowTheLengthRule) {
    TempDir dir;
    TinyStreaming m;
    Open o(m, dir.file("m.gguf"));
    ASSERT_EQ(o.status, VOCRIT_OK);
    // frame_len 16: r raw frames give ⌈⌈r / 2⌉ / 2⌉ encoder frames.
    const struct {
        int raw, frames;
    } cases[] = {{1, 1}, {4, 1}, {5, 2}, {8, 2}, {9, 3}, {13, 4}, {40, 10}};
    for (const auto & c : cases) {
        const std::vector<float> pcm = audio(static_cast<size_t>(16 * c.raw));
        std::vector<float> frames;
        int T = 0;
        ASSERT_EQ(encode_window_to_host(o.session(), o.model(), pcm.data(), static_cast<int>(pcm.size()), false,
                                        frames, T),
                  VOCRIT_OK);
        EXPECT_EQ(T, c.frames) << c.raw;
        EXPECT_EQ(T, encoder_t_enc(o.model().hparams, static_cast<int>(pcm.size())));
        EXPECT_EQ(frames.size(), static_cast<size_t>(T) * 16u);
        EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), [](float v) { return std::isfinite(v); }));
    }
    // Not a multiple of frame_len: refused before any graph.
    LogCapture logs;
    const std::vector<float> pcm = audio(40);
    std::vector<float> frames;
    int T = 0;
    EXPECT_EQ(encode_window_to_host(o.session(), o.model(), pcm.data(), 40, false, frames, T), VOCRIT_ERR_INVALID_ARG);
    EXPECT_TRUE(logs.contains("moonshine_streaming encode_window: invalid n_samples=40 (frame_len=16)"));
}

TEST(MoonshineStreamingGraphs, EncoderIsCausalAcrossItsConvolutions) {
    TempDir dir;
    TinyStreaming m;
    m.windows = {1, 1, 1, 1};  // attention sees the frame itself only
    Open o(m, dir.file("m.gguf"));
    ASSERT_EQ(o.status, VOCRIT_OK);
    // Frame t depends on raw frames 4t − 12 .. 4t only: changing samples after raw frame 4t
    // leaves frames 0 .. t alone.
    std::vector<float> a = audio(16 * 40), b = a;
    for (size_t i = 16 * 21; i < b.size(); ++i) b[i] = -b[i] * 0.5f;  // raw frames 21 onward
    std::vector<float> fa, fb;
    int Ta = 0, Tb = 0;
    ASSERT_EQ(encode_window_to_host(o.session(), o.model(), a.data(), 640, false, fa, Ta), VOCRIT_OK);
    ASSERT_EQ(encode_window_to_host(o.session(), o.model(), b.data(), 640, false, fb, Tb), VOCRIT_OK);
    ASSERT_EQ(Ta, 10);
    for (int t = 0; t < 10; ++t) {
        float diff = 0.0f;
        for (int j = 0; j < 16; ++j) diff = std::max(diff, std::fabs(fa[t * 16 + j] - fb[t * 16 + j]));
        if (t <= 5) {
            EXPECT_LT(diff, 1e-5f) << t;
        } else {
            EXPECT_GT(diff, 1e-4f) << t;
        }
    }
}

TEST(MoonshineStreamingGraphs, DecoderStepBoundAndOutputs) {
    TempDir dir;
    TinyStreaming m;
    m.max_pos = 8;
    Open o(m, dir.file("m.gguf"));
    ASSERT_EQ(o.status, VOCRIT_OK);
    MoonshineStreamingSession & s = o.session();
    ASSERT_EQ(ensure_kv_cache_for_T(&s, const_cast<MoonshineStreamingModel *>(&o.model()), 3), VOCRIT_OK);
    ASSERT_EQ(s.kv.n_ctx, 8);
    ASSERT_TRUE(moonshine::ensure_compute_ctx(s, 8u << 20));
    // The last position of the cache is accepted, one past it is refused.
    DecoderBuild ok = build_decoder_graph_kv(s.ctx, o.model().weights, o.model().hparams, s.kv, 1, 7, 3, true, true);
    EXPECT_NE(ok.graph, nullptr);
    LogCapture logs;
    DecoderBuild bad = build_decoder_graph_kv(s.ctx, o.model().weights, o.model().hparams, s.kv, 1, 8, 3, true, true);
    EXPECT_EQ(bad.graph, nullptr);
    EXPECT_TRUE(logs.contains("moonshine_streaming decoder_kv: n_kv=9 exceeds n_ctx=8"));

    // Log-probabilities and raw logits of one step agree on the best token.
    ASSERT_EQ(ensure_sched(s, o.model()), VOCRIT_OK);
    int best[2] = {-1, -1};
    for (int with_argmax = 0; with_argmax < 2; ++with_argmax) {
        ASSERT_TRUE(moonshine::ensure_compute_ctx(s, 8u << 20));
        DecoderBuild g =
            build_decoder_graph_kv(s.ctx, o.model().weights, o.model().hparams, s.kv, 1, 0, 3, with_argmax, true);
        ASSERT_NE(g.graph, nullptr);
        ggml_backend_sched_reset(s.sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(s.sched, g.graph));
        const int32_t tok = 2, pos = 0;
        ggml_backend_tensor_set(g.token_ids, &tok, 0, 4);
        ggml_backend_tensor_set(g.pos_ids, &pos, 0, 4);
        ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
        std::vector<float> row(static_cast<size_t>(g.out->ne[0]));
        ggml_backend_tensor_get(g.out, row.data(), 0, row.size() * sizeof(float));
        best[with_argmax] = static_cast<int>(std::max_element(row.begin(), row.end()) - row.begin());
        if (with_argmax) {
            int32_t id = -1;
            ggml_backend_tensor_get(g.argmax, &id, 0, 4);
            EXPECT_EQ(id, best[1]);
        } else {
            float sum = 0.0f;
            for (float v : row) sum += std::exp(v);
            EXPECT_NEAR(sum, 1.0f, 1e-4f);
        }
    }
    EXPECT_EQ(best[0], best[1]);
}

// Zero padding of the heads leaves attention unchanged: the cross keys and values of a window
// and the transcript of a run are those of the unpadded model.
TEST(MoonshineStreamingGraphs, HeadPaddingChangesNothing) {
    TempDir dir;
    std::vector<float> pcm = audio(16 * 64);
    std::string texts[2];
    std::vector<float> enc[2];
    for (int padded = 0; padded < 2; ++padded) {
        TinyStreaming m;
        m.d = 12;  // heads of 6, padded to 8
        m.enc_ffn = 16;
        m.pad_head_multiple = padded ? 8 : 0;
        m.pieces.resize(6);  // the scripted embeddings need V <= d / 2
        m.script([](int t) { return t == 2 ? 3 : t == 3 ? 4 : t == 4 ? 5 : 1; }, 0.3f);
        Open o(m, dir.file("m" + std::to_string(padded) + ".gguf"));
        ASSERT_EQ(o.status, VOCRIT_OK);
        int T = 0;
        ASSERT_EQ(encode_window_to_host(o.session(), o.model(), pcm.data(), static_cast<int>(pcm.size()), false,
                                        enc[padded], T),
                  VOCRIT_OK);
        vocrit_status st = vocrit_run(o.s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
        EXPECT_EQ(st, VOCRIT_OK);
        texts[padded] = vocrit_full_text(o.s);
    }
    ASSERT_EQ(enc[0].size(), enc[1].size());
    for (size_t i = 0; i < enc[0].size(); ++i) ASSERT_NEAR(enc[0][i], enc[1][i], 1e-4f) << i;
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_EQ(texts[0], "hello worldb");  // "b" carries no word mark
}

}  // namespace
}  // namespace vocrit::moonshine_streaming
