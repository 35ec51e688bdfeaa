// The speaker cache on hand-made matrices, and the resolution of the streaming settings from
// the model, the caller's preset and the environment (each environment in a child process).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "nn/diarizer/stream_params.h"
#include "support/child_case.h"

namespace vocrit::sortformer {
namespace {

constexpr int k_D = 2;

// A cache of N frames whose embedding row t is {t, t} and whose prediction rows come from
// `pred(t, s)`; the silence mean is {-1, -1}, so silence slots show in the new cache.
SortformerStreamState cache_of(int N, int S, float (*pred)(int, int)) {
    SortformerStreamState st;
    st.reset(k_D);
    st.silence_emb_mean.assign(k_D, -1.0f);
    st.n_spkcache = N;
    st.spkcache_preds_valid = true;
    for (int t = 0; t < N; ++t) {
        for (int d = 0; d < k_D; ++d) st.spkcache_emb.push_back(static_cast<float>(t));
        for (int s = 0; s < S; ++s) st.spkcache_preds.push_back(pred(t, s));
    }
    return st;
}

// The new cache read back as speaker groups: the frames chosen for each speaker (in cache
// order) up to that speaker's silence slots; `rows` counts every row.
struct Groups {
    std::vector<std::vector<int>> frames;
    int silence_rows = 0;
};

Groups groups_of(const SortformerStreamState & st, int S, int slots) {
    Groups g;
    g.frames.resize(static_cast<size_t>(S));
    int spk = 0;
    int run = 0;
    for (int i = 0; i < st.n_spkcache; ++i) {
        const float e = st.spkcache_emb[static_cast<size_t>(i) * k_D];
        if (e < 0.0f) {
            ++g.silence_rows;
            if (++run == slots) {
                ++spk;
                run = 0;
            }
            continue;
        }
        if (spk < S) g.frames[static_cast<size_t>(spk)].push_back(static_cast<int>(e));
    }
    return g;
}

SortformerStreamParams params_188() {
    SortformerStreamParams sp;
    sp.spkcache_len = 188;
    return sp;
}

TEST(SortformerCompress, QuotaAndBoostsSplitTheCacheAsTheNumbersSay) {
    // 400 frames, speaker t % 4 alone at 0.9: equal scores, the frames past 188 a little better.
    // Quota 44: the 33 best of each speaker get two boosts, the 66 best one; the 176 places
    // beside the 12 silence slots go to every speaker's 33 twice-boosted frames, then to the
    // once-boosted late frames in speaker order (20 for speakers 0 and 1, 4 for speaker 2).
    SortformerStreamState st = cache_of(400, 4, [](int t, int s) { return t % 4 == s ? 0.9f : 0.0f; });
    compress_spkcache(st, params_188(), 4, k_D);
    ASSERT_EQ(st.n_spkcache, 188);
    EXPECT_EQ(st.compress_count, 1);
    const Groups g = groups_of(st, 4, 3);
    EXPECT_EQ(g.silence_rows, 12);
    ASSERT_EQ(g.frames.size(), 4u);
    EXPECT_EQ(g.frames[0].size(), 53u);
    EXPECT_EQ(g.frames[1].size(), 53u);
    EXPECT_EQ(g.frames[2].size(), 37u);
    EXPECT_EQ(g.frames[3].size(), 33u);
    for (const std::vector<int> & f : g.frames) {
        for (size_t i = 1; i < f.size(); ++i) EXPECT_LT(f[i - 1], f[i]);  // time order
        for (int t : f) EXPECT_GE(t, 188);                                  // the recent frames win
    }
    // Silence slots carry zero predictions.
    for (int i = 0; i < st.n_spkcache; ++i) {
        if (st.spkcache_emb[static_cast<size_t>(i) * k_D] < 0.0f) {
            for (int s = 0; s < 4; ++s) EXPECT_EQ(st.spkcache_preds[static_cast<size_t>(i) * 4 + s], 0.0f);
        }
    }
}

float pruning_pred(int t, int s, int positives) {
    if (t < positives) return s == 0 ? 0.9f : 0.0f;
    if (t >= 100 && t < 110) return s == 0 ? 0.6f : (s == 1 ? 0.9f : 0.0f);
    return 0.0f;
}

TEST(SortformerCompress, NonPositiveFramesArePrunedFromTwentyTwoPositiveFramesOn) {
    struct Case {
        int positives;
        size_t kept;
    };
    // Quota 44, pruning from floor(0.5 x 44) = 22 positive frames: below, the ten shared frames
    // (score ln 0.3 < 0) stay eligible.
    for (const Case c : {Case{21, 31u}, Case{22, 22u}}) {
        SortformerStreamState st;
        if (c.positives == 21) {
            st = cache_of(200, 4, [](int t, int s) { return pruning_pred(t, s, 21); });
        } else {
            st = cache_of(200, 4, [](int t, int s) { return pruning_pred(t, s, 22); });
        }
        compress_spkcache(st, params_188(), 4, k_D);
        const Groups g = groups_of(st, 4, 3);
        EXPECT_EQ(g.frames[0].size(), c.kept) << c.positives << " positive frames";
        // Speakers 2 and 3 never speak: three silence slots each, nothing else.
        EXPECT_TRUE(g.frames[2].empty());
        EXPECT_TRUE(g.frames[3].empty());
        EXPECT_EQ(st.n_spkcache, 188);
    }
}

TEST(SortformerCompress, EmptySlotsFillTheEndAsSilence) {
    // Only speaker 1 speaks, on 5 frames: 5 frames + 12 silence slots; the rest stays empty
    // (silence embeddings, zero predictions).
    SortformerStreamState st = cache_of(190, 4, [](int t, int s) { return s == 1 && t < 5 ? 0.9f : 0.0f; });
    compress_spkcache(st, params_188(), 4, k_D);
    ASSERT_EQ(st.n_spkcache, 188);
    const Groups g = groups_of(st, 4, 3);
    EXPECT_TRUE(g.frames[0].empty());
    EXPECT_EQ(g.frames[1], (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(g.silence_rows, 188 - 5);
}

TEST(SortformerCompress, AFlattenedIndexEqualToTheEmptyMarkerIsStillAFrame) {
    // S x N' beyond 99999: speaker 3's only frame flattens to exactly 99999.
    const int N = 25000;  // N' = 25003, 3 x 25003 + 24990 = 99999
    SortformerStreamState st = cache_of(N, 4, [](int t, int s) { return s == 3 && t == 24990 ? 0.9f : 0.0f; });
    SortformerStreamParams sp = params_188();
    compress_spkcache(st, sp, 4, k_D);
    const Groups g = groups_of(st, 4, 3);
    EXPECT_EQ(g.frames[3], (std::vector<int>{24990}));
}

TEST(SortformerCompress, NotANumberPredictionsKeepTheSelectionWellFormed) {
    SortformerStreamState st = cache_of(250, 4, [](int t, int s) {
        return t % 7 == 0 ? std::numeric_limits<float>::quiet_NaN() : (t % 4 == s ? 0.8f : 0.1f);
    });
    compress_spkcache(st, params_188(), 4, k_D);
    EXPECT_EQ(st.n_spkcache, 188);
    EXPECT_EQ(st.spkcache_emb.size(), 188u * k_D);
    EXPECT_EQ(st.spkcache_preds.size(), 188u * 4);
}

TEST(SortformerBoost, BoostsTheBestFramesOfEachSpeakerEarlierFirstOnTies) {
    // 3 frames x 2 speakers, frame-major.
    std::vector<float> scores = {1.0f, 0.0f, 1.0f, 5.0f, 0.5f, -std::numeric_limits<float>::infinity()};
    boost_topk_scores(scores, 3, 2, 2, 1.0f);
    const float b = 0.6931472f;
    EXPECT_FLOAT_EQ(scores[0], 1.0f + b);  // speaker 0: frames 0 and 1 tie, both taken
    EXPECT_FLOAT_EQ(scores[2], 1.0f + b);
    EXPECT_FLOAT_EQ(scores[4], 0.5f);
    EXPECT_FLOAT_EQ(scores[1], 0.0f + b);  // speaker 1: 5 and 0
    EXPECT_FLOAT_EQ(scores[3], 5.0f + b);
    EXPECT_TRUE(std::isinf(scores[5]) && scores[5] < 0);
    std::vector<float> same = scores;
    boost_topk_scores(scores, 3, 2, 0, 2.0f);
    EXPECT_EQ(scores, same);
}

// Chunk rows: embedding row j of a chunk is {base + j}; prediction rows from `p`.
void feed(SortformerStreamState & st, const SortformerStreamParams & sp, int base, int n_chunk, int lc, int rc,
          float p) {
    const int S = 2;
    std::vector<float> emb;
    for (int j = 0; j < n_chunk; ++j) {
        for (int d = 0; d < k_D; ++d) emb.push_back(static_cast<float>(base + j));
    }
    const int n_total = st.n_spkcache + st.n_fifo + n_chunk;
    std::vector<float> preds(static_cast<size_t>(n_total) * S, p);
    streaming_update_sync(st, sp, S, k_D, emb, n_chunk, preds, n_total, lc, rc);
}

TEST(SortformerUpdate, AnEmptyFifoMovesEveryCoreFrameToTheCache) {
    SortformerStreamParams sp;
    sp.fifo_len = 0;
    sp.spkcache_update_period = 4;
    sp.spkcache_len = 100;
    SortformerStreamState st;
    st.reset(k_D);
    feed(st, sp, 0, 5, 1, 1, 0.9f);  // core of 3
    EXPECT_EQ(st.n_fifo, 0);
    EXPECT_EQ(st.n_spkcache, 3);
    EXPECT_EQ(st.spkcache_emb[0], 1.0f);  // the left context row is not kept
    EXPECT_EQ(st.n_out_frames, 3);
    EXPECT_FALSE(st.spkcache_preds_valid);
}

TEST(SortformerUpdate, FifoSpillsByThePeriodAndSilenceIsAveraged) {
    SortformerStreamParams sp;
    sp.fifo_len = 4;
    sp.spkcache_update_period = 3;
    sp.spkcache_len = 100;
    SortformerStreamState st;
    st.reset(k_D);
    feed(st, sp, 0, 3, 0, 0, 0.05f);  // 3 silent frames: stay in the FIFO
    EXPECT_EQ(st.n_fifo, 3);
    EXPECT_EQ(st.n_spkcache, 0);
    feed(st, sp, 3, 3, 0, 0, 0.05f);  // 6 > 4: pop max(3, 2) = 3
    EXPECT_EQ(st.n_fifo, 3);
    EXPECT_EQ(st.n_spkcache, 3);
    EXPECT_EQ(st.n_silence_frames, 3);
    EXPECT_FLOAT_EQ(st.silence_emb_mean[0], 1.0f);  // mean of 0, 1, 2
    EXPECT_EQ(st.n_out_frames, 6);
}

TEST(SortformerUpdate, OverflowCollectsCachePredictionsAndCompressesToTheLength) {
    SortformerStreamParams sp;
    sp.fifo_len = 0;
    sp.spkcache_update_period = 1;
    sp.spkcache_len = 8;
    sp.silence_slots_per_speaker = 1;
    SortformerStreamState st;
    st.reset(k_D);
    for (int c = 0; c < 4; ++c) feed(st, sp, c * 3, 3, 0, 0, 0.9f);
    EXPECT_TRUE(st.spkcache_preds_valid);
    EXPECT_EQ(st.n_spkcache, 8);
    EXPECT_EQ(st.spkcache_preds.size(), 8u * 2);
    EXPECT_GE(st.compress_count, 1);
    EXPECT_EQ(st.n_out_frames, 12);
}

// ---- resolution ---------------------------------------------------------------------

SortformerHParams model_settings() {
    SortformerHParams hp;
    hp.stream_chunk_len = 50;
    hp.stream_fifo_len = 30;
    hp.stream_spkcache_len = 0;  // the default 188
    hp.stream_spkcache_update_period = 70;
    return hp;
}

std::string describe(const SortformerStreamParams & p) {
    std::ostringstream o;
    o << p.chunk_len << ' ' << p.lc << ' ' << p.rc << ' ' << p.fifo_len << ' ' << p.spkcache_len << ' '
      << p.spkcache_update_period;
    return o.str();
}

// Run in a child: resolves with the preset in VOCRIT_TEST_PRESET and compares with
// VOCRIT_TEST_EXPECT ("chunk lc rc fifo spkcache period").
TEST(SortformerResolveChild, Check) {
    const char * expect = std::getenv("VOCRIT_TEST_EXPECT");
    if (expect == nullptr) GTEST_SKIP() << "runs as a child case";
    const char * preset = std::getenv("VOCRIT_TEST_PRESET");
    const SortformerStreamParams p = resolve_stream_params(model_settings(), preset ? std::atoi(preset) : 0);
    EXPECT_EQ(describe(p), expect);
    EXPECT_EQ(p.silence_slots_per_speaker, 3);
    EXPECT_EQ(p.empty_slot_index, 99999);
    EXPECT_EQ(p.first_chunk_mel_frames, 0);
}

TEST(SortformerResolve, ModelPresetAndEnvironmentInThatOrder) {
    struct Case {
        const char * preset;
        std::vector<std::string> env;
        const char * expect;
    };
    const Case cases[] = {
        {"0", {}, "50 1 1 30 188 70"},
        {"1", {}, "340 1 40 40 188 300"},
        {"2", {}, "124 1 1 124 188 124"},
        {"3", {}, "6 1 7 188 188 144"},
        {"4", {}, "50 1 1 30 188 70"},  // refused earlier; changes nothing here
        {"2", {"VOCRIT_SORTFORMER_STREAM_PRESET=small"}, "20 1 1 10 24 20"},
        {"0", {"VOCRIT_SORTFORMER_STREAM_PRESET=Small"}, "50 1 1 30 188 70"},
        {"0", {"VOCRIT_SORTFORMER_STREAM_PRESET="}, "50 1 1 30 188 70"},
        {"2", {"VOCRIT_SORTFORMER_STREAM_PRESET=small", "VOCRIT_SORTFORMER_STREAM_CHUNK_LEN=12abc"},
         "12 1 1 10 24 20"},
        {"0", {"VOCRIT_SORTFORMER_STREAM_CHUNK_LEN=abc"}, "50 1 1 30 188 70"},
        {"0", {"VOCRIT_SORTFORMER_STREAM_CHUNK_LEN=-5"}, "-5 1 1 30 188 70"},
        {"0", {"VOCRIT_SORTFORMER_STREAM_CHUNK_LEN=  +7"}, "7 1 1 30 188 70"},
        {"1", {"VOCRIT_SORTFORMER_STREAM_LC=3", "VOCRIT_SORTFORMER_STREAM_RC=2"}, "340 3 2 40 188 300"},
        {"0",
         {"VOCRIT_SORTFORMER_STREAM_FIFO_LEN=0", "VOCRIT_SORTFORMER_STREAM_SPKCACHE_LEN=99",
          "VOCRIT_SORTFORMER_STREAM_UPDATE_PERIOD=5"},
         "50 1 1 0 99 5"},
    };
    for (const Case & c : cases) {
        std::vector<std::string> env = c.env;
        env.push_back(std::string("VOCRIT_TEST_PRESET=") + c.preset);
        env.push_back(std::string("VOCRIT_TEST_EXPECT=") + c.expect);
        EXPECT_EQ(testing::run_child_case("SortformerResolveChild.Check", env, {"VOCRIT_SORTFORMER_"}), 0)
            << "preset " << c.preset << ", expected " << c.expect;
    }
}

}  // namespace
}  // namespace vocrit::sortformer
