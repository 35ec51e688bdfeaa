// moonshine_streaming streams through the public interface: frames committed whatever the
// chunking (and equal to the whole utterance's), partial decodes with their agreement depth,
// the "MSST" block, finalize, reset and the position limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "arch/moonshine_streaming/fixture.h"
#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "arch/moonshine_streaming/stream.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/tiny_session.h"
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
        const float t = static_cast<float>(i) / 16000.0f;
        s[i] = 0.4f * std::sin(2.0f * 3.14159265f * 260.0f * t) * std::sin(2.0f * 3.14159265f * 7.0f * t) + u(rng);
    }
    return s;
}

struct Stream {
    Stream(const TinyStreaming & m, const std::string & path) { status = m.open_cpu(path, &s); }
    ~Stream() { vocrit_close(s); }
    MoonshineStreamingSession & inner() { return *static_cast<MoonshineStreamingSession *>(s); }
    const MoonshineStreamingModel & model() { return *static_cast<const MoonshineStreamingModel *>(s->model); }

    // interval_ms −3 means: no extension block.
    vocrit_status begin(int interval_ms = -3, int depth = 0) {
        vocrit_moonshine_streaming_stream_ext ext;
        vocrit_moonshine_streaming_stream_ext_init(&ext);
        ext.partial_interval_ms = interval_ms;
        vocrit_stream_params sp;
        vocrit_stream_params_init(&sp);
        sp.agreement_depth = depth;
        if (interval_ms != -3) sp.ext = &ext;
        return vocrit_stream_begin(s, nullptr, &sp);
    }
    vocrit_status feed(const float * pcm, int n) {
        vocrit_stream_update_init(&update);
        return vocrit_stream_feed(s, pcm, n, &update);
    }
    // Feeds pcm in pieces of `piece` samples.
    vocrit_status feed_all(const std::vector<float> & pcm, size_t piece) {
        for (size_t at = 0; at < pcm.size(); at += piece) {
            const vocrit_status st = feed(pcm.data() + at, static_cast<int>(std::min(piece, pcm.size() - at)));
            if (st != VOCRIT_OK) return st;
        }
        return VOCRIT_OK;
    }
    vocrit_status finalize() {
        vocrit_stream_update_init(&update);
        return vocrit_stream_finalize(s, &update);
    }
    std::string committed() const {
        vocrit_stream_text t;
        vocrit_stream_text_init(&t);
        EXPECT_EQ(vocrit_stream_get_text(s, &t), VOCRIT_OK);
        return std::string(t.committed, t.committed_len);
    }

    vocrit_status status = VOCRIT_ERR_INVALID_ARG;
    vocrit_session * s = nullptr;
    vocrit_stream_update update{};
};

float max_diff(const std::vector<float> & a, const std::vector<float> & b, size_t n) {
    float d = 0.0f;
    for (size_t i = 0; i < n; ++i) d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
}

// The model's windows give a left context of 3 and a look-ahead of 1 encoder frame; a frame
// is 64 samples. Whatever the piece sizes, the committed frames are max(0, ⌊N / 64⌋ − 1) and
// their cross keys and values are those of the whole utterance.
TEST(MoonshineStreamingStream, ChunkingCommitsTheWholeUtterancesFrames) {
    TempDir dir;
    TinyStreaming m;
    m.seed = 6;
    m.script([](int t) { return t == 2 ? 3 : t == 3 ? 4 : t == 4 ? 5 : t == 5 ? 6 : 1; }, 0.2f);
    Stream st(m, dir.file("m.gguf"));
    ASSERT_EQ(st.status, VOCRIT_OK);
    const int N = 64 * 37 + 23;
    const std::vector<float> pcm = audio(N);
    const int D = 16;

    // The whole utterance's cross keys and values.
    MoonshineStreamingSession & s = st.inner();
    const std::vector<float> padded = right_pad_pcm(pcm.data(), N, 16);
    std::vector<float> frames, adapted;
    int T = 0;
    ASSERT_EQ(encode_window_to_host(s, st.model(), padded.data(), static_cast<int>(padded.size()), false, frames, T),
              VOCRIT_OK);
    ASSERT_EQ(apply_adapter_window(s, st.model(), frames.data(), T, 0, false, adapted), VOCRIT_OK);
    std::vector<std::vector<float>> whole_k(1), whole_v(1);
    ASSERT_EQ(project_cross_kv_window(s, st.model(), adapted.data(), T, whole_k, whole_v), VOCRIT_OK);

    std::vector<std::vector<float>> one_k;
    std::string one_text;
    for (size_t piece : {size_t{N}, size_t{1000}, size_t{333}, size_t{64}, size_t{17}}) {
        SCOPED_TRACE(piece);
        ASSERT_EQ(st.begin(100000), VOCRIT_OK);  // no partial decodes while feeding
        ASSERT_EQ(st.feed_all(pcm, piece), VOCRIT_OK);
        EXPECT_EQ(s.committed_frames, N / 64 - 1);
        EXPECT_EQ(st.update.committed_ms, 64 * (N / 64 - 1) / 16);
        EXPECT_EQ(st.update.received_ms, static_cast<int64_t>(0) + st.update.committed_ms + st.update.pending_ms);
        const size_t n = static_cast<size_t>(s.committed_frames) * D;
        ASSERT_EQ(s.host_cross_k.size(), 1u);
        ASSERT_EQ(s.host_cross_k[0].size(), n);
        EXPECT_LT(max_diff(s.host_cross_k[0], whole_k[0], n), 2e-3f);
        EXPECT_LT(max_diff(s.host_cross_v[0], whole_v[0], n), 2e-3f);
        if (piece == size_t{N}) {
            one_k = s.host_cross_k;
        } else {
            EXPECT_LT(max_diff(s.host_cross_k[0], one_k[0], n), 1e-4f);
        }
        // Only what a later window can still need stays pending.
        EXPECT_LE(s.pending_pcm.size(), static_cast<size_t>(64 * (3 + 4 + 1) + piece + 64));

        ASSERT_EQ(st.finalize(), VOCRIT_OK);
        EXPECT_EQ(s.committed_frames, (N + 16 - N % 16) / 64);  // padded to whole raw frames
        EXPECT_TRUE(st.update.final);
        EXPECT_EQ(st.update.committed_ms, st.update.received_ms);
        const std::string text = vocrit_full_text(st.s);
        if (piece == size_t{N}) {
            one_text = text;
            EXPECT_FALSE(text.empty());
        } else {
            EXPECT_EQ(text, one_text);
        }
        EXPECT_EQ(st.committed(), text);
    }
}

TEST(MoonshineStreamingStream, ShortFeedCommitsNothing) {
    TempDir dir;
    TinyStreaming m;
    m.script_hello_world();
    Stream st(m, dir.file("m.gguf"));
    ASSERT_EQ(st.status, VOCRIT_OK);
    ASSERT_EQ(st.begin(0), VOCRIT_OK);
    const std::vector<float> pcm = audio(127);  // less than R + 1 = 2 frames
    ASSERT_EQ(st.feed(pcm.data(), 127), VOCRIT_OK);
    EXPECT_EQ(st.update.committed_ms, 0);
    EXPECT_FALSE(st.update.changed);
    EXPECT_EQ(st.update.received_ms, 7);  // 127 samples: 7.9 ms
    EXPECT_EQ(st.inner().committed_frames, 0);
}

// A scripted decoder says "hello world" at every partial decode (one per committed frame with
// interval 0): with K = 1 each hypothesis is committed at once, with K = 3 (depth 0) only once
// three decodes agree.
TEST(MoonshineStreamingStream, AgreementDepthCommitsTokens) {
    TempDir dir;
    TinyStreaming m;
    m.script_hello_world();
    Stream st(m, dir.file("m.gguf"));
    ASSERT_EQ(st.status, VOCRIT_OK);
    const std::vector<float> frame = audio(64);
    const struct {
        int depth;
        std::vector<int> committed;  // after feeds 2, 3, 4 (the first commits nothing)
    } cases[] = {{1, {2, 2, 2}}, {0, {0, 0, 2}}, {2, {0, 2, 2}}};
    for (const auto & c : cases) {
        SCOPED_TRACE(c.depth);
        ASSERT_EQ(st.begin(0, c.depth), VOCRIT_OK);
        ASSERT_EQ(st.feed(frame.data(), 64), VOCRIT_OK);
        const int rev0 = st.update.revision;
        for (size_t i = 0; i < c.committed.size(); ++i) {
            ASSERT_EQ(st.feed(frame.data(), 64), VOCRIT_OK);
            EXPECT_EQ(vocrit_stream_n_committed_tokens(st.s), c.committed[i]) << i;
            EXPECT_EQ(st.inner().decoded_frames, static_cast<int>(i) + 1);
        }
        EXPECT_EQ(std::string(vocrit_full_text(st.s)), "hello world");
        EXPECT_EQ(st.committed(), c.committed.back() == 2 ? "hello world" : "");
        EXPECT_GT(st.update.revision, rev0);
        ASSERT_EQ(st.finalize(), VOCRIT_OK);
        EXPECT_EQ(vocrit_stream_n_committed_tokens(st.s), 2);
        vocrit_stream_reset(st.s);
    }
}

TEST(MoonshineStreamingStream, ExtensionBlockAndInterval) {
    TempDir dir;
    TinyStreaming m;
    m.script_hello_world();
    Stream st(m, dir.file("m.gguf"));
    ASSERT_EQ(st.status, VOCRIT_OK);

    vocrit_moonshine_streaming_stream_ext ext;
    std::memset(&ext, 0x5A, sizeof ext);
    vocrit_moonshine_streaming_stream_ext_init(&ext);
    EXPECT_EQ(ext.struct_size, 24u);
    EXPECT_EQ(ext.kind, 0x5453534Du);
    EXPECT_EQ(ext.reserved, 0u);
    EXPECT_EQ(ext.partial_interval_ms, -1);
    EXPECT_EQ(ext.reserved2, 0);
    vocrit_moonshine_streaming_stream_ext_init(nullptr);

    // Interval in encoder frames of 4 ms: −1 is 240 ms, 0 one frame.
    const struct {
        int ms, frames;
    } intervals[] = {{-3, 60}, {-1, 60}, {0, 1}, {1, 1}, {100, 25}, {101, 26}};
    for (const auto & c : intervals) {
        ASSERT_EQ(st.begin(c.ms), VOCRIT_OK) << c.ms;
        EXPECT_EQ(st.inner().partial_interval, c.frames) << c.ms;
        EXPECT_EQ(st.inner().left_context, 3);
        EXPECT_EQ(st.inner().right_lookahead, 1);
        EXPECT_EQ(st.inner().samples_per_frame, 64);
        vocrit_stream_reset(st.s);
    }
    EXPECT_EQ(st.begin(-2), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(st.begin(-100), VOCRIT_ERR_INVALID_ARG);

    // Header rows: size below 24 (the hook's minimum) or below 16 (the core's), another kind.
    const struct {
        uint64_t size;
        uint32_t kind;
        vocrit_status want;
    } rows[] = {{16, 0x5453534Du, VOCRIT_ERR_STRUCT_SIZE},
                {23, 0x5453534Du, VOCRIT_ERR_STRUCT_SIZE},
                {8, 0x5453534Du, VOCRIT_ERR_STRUCT_SIZE},
                {24, VOCRIT_EXT_KIND('P', 'K', 'S', 'T'), VOCRIT_ERR_INVALID_ARG},
                {32, 0x5453534Du, VOCRIT_OK}};
    for (const auto & r : rows) {
        vocrit_moonshine_streaming_stream_ext e;
        vocrit_moonshine_streaming_stream_ext_init(&e);
        e.struct_size = r.size;
        e.kind = r.kind;
        vocrit_stream_params sp;
        vocrit_stream_params_init(&sp);
        sp.ext = &e;
        EXPECT_EQ(vocrit_stream_begin(st.s, nullptr, &sp), r.want) << r.size;
        vocrit_stream_reset(st.s);
    }
}

TEST(MoonshineStreamingStream, FinalizeRightAfterBegin) {
    TempDir dir;
    TinyStreaming m;
    m.script_hello_world();
    Stream st(m, dir.file("m.gguf"));
    ASSERT_EQ(st.status, VOCRIT_OK);
    ASSERT_EQ(st.begin(), VOCRIT_OK);
    const int rev = vocrit_stream_revision(st.s);
    ASSERT_EQ(st.finalize(), VOCRIT_OK);
    EXPECT_TRUE(st.update.final);
    EXPECT_TRUE(st.update.changed);  // the revision moved
    EXPECT_GT(st.update.revision, rev);
    EXPECT_EQ(st.update.received_ms, 0);
    EXPECT_EQ(st.update.committed_ms, 0);
    EXPECT_EQ(st.update.pending_ms, 0);
    EXPECT_STREQ(vocrit_full_text(st.s), "");
}

// Audio shorter than a frame: the remainder is padded to whole raw frames at finalize.
TEST(MoonshineStreamingStream, TinyStreamDecodesAtFinalize) {
    TempDir dir;
    TinyStreaming m;
    m.script_hello_world();
    Stream st(m, dir.file("m.gguf"));
    ASSERT_EQ(st.status, VOCRIT_OK);
    ASSERT_EQ(st.begin(), VOCRIT_OK);
    const std::vector<float> pcm = audio(70);
    ASSERT_EQ(st.feed(pcm.data(), 70), VOCRIT_OK);
    ASSERT_EQ(st.finalize(), VOCRIT_OK);
    EXPECT_EQ(st.inner().committed_frames, 1);  // 70 samples padded to 80: one frame
    EXPECT_STREQ(vocrit_full_text(st.s), "hello world");
    EXPECT_TRUE(st.update.changed);
    // An offline run on the same session afterwards.
    const std::vector<float> more = audio(3000);
    EXPECT_EQ(vocrit_run(st.s, more.data(), 3000, nullptr), VOCRIT_OK);
    EXPECT_STREQ(vocrit_full_text(st.s), "hello world");
}

// The step graph built once per decode and fed every token gives the text of a graph built
// for each token (the form runs with tensor dumps take): random weights, plain and padded
// heads, both cache types; an offline run (its first step takes its own graph) and a stream
// (every step on the one graph), twice a session.
TEST(MoonshineStreamingStream, StepGraphDecodesLikeAGraphPerToken) {
    struct Case {
        int pad;
        int precision;
    };
    for (const Case c : {Case{0, 0}, Case{16, 0}, Case{0, 2}, Case{16, 2}}) {
        TempDir dir;
        TinyStreaming m;
        m.max_pos = 96;
        m.pad_head_multiple = c.pad;
        for (int i = 0; i < 24; ++i) m.pieces.push_back("\xE2\x96\x81w" + std::to_string(i));  // rarer end token
        Stream a(m, dir.file("a.gguf")), b(m, dir.file("b.gguf"));
        ASSERT_EQ(a.status, VOCRIT_OK);
        ASSERT_EQ(b.status, VOCRIT_OK);
        for (Stream * x : {&a, &b}) x->inner().kv_precision = c.precision;
        b.inner().graph_per_token = true;
        for (uint32_t seed : {3u, 8u}) {
            const std::vector<float> pcm = audio(6000, seed);
            std::string texts[2][2];
            int k = 0;
            for (Stream * x : {&a, &b}) {
                vocrit_run(x->s, pcm.data(), static_cast<int>(pcm.size()), nullptr);
                texts[k][0] = vocrit_raw_text(x->s);
                ASSERT_EQ(x->begin(), VOCRIT_OK);
                ASSERT_EQ(x->feed_all(pcm, 1000), VOCRIT_OK);
                ASSERT_EQ(x->finalize(), VOCRIT_OK);
                texts[k++][1] = vocrit_raw_text(x->s);
            }
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(texts[0][i], texts[1][i]) << c.pad << " " << c.precision << " " << seed << " " << i;
                EXPECT_GT(texts[1][i].size(), 20u) << texts[1][i];  // long enough to use many positions
            }
        }
    }
}

// Past the adapter's positions a stream is refused with 17 and keeps what it committed.
TEST(MoonshineStreamingStream, PositionLimit) {
    TempDir dir;
    TinyStreaming m;
    m.max_pos = 40;
    m.script_hello_world();
    Stream st(m, dir.file("m.gguf"));
    ASSERT_EQ(st.status, VOCRIT_OK);
    ASSERT_EQ(st.begin(100000), VOCRIT_OK);
    const std::vector<float> pcm = audio(64 * 60);
    ASSERT_EQ(st.feed(pcm.data(), 64 * 30), VOCRIT_OK);
    EXPECT_EQ(st.inner().committed_frames, 29);
    LogCapture logs;
    EXPECT_EQ(st.feed(pcm.data() + 64 * 30, 64 * 12), VOCRIT_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(logs.contains("See vocrit_capabilities.max_audio_ms."));
    EXPECT_EQ(st.inner().committed_frames, 29);
    // The stream is failed; a new one starts over.
    vocrit_stream_reset(st.s);
    ASSERT_EQ(st.begin(100000), VOCRIT_OK);
    ASSERT_EQ(st.feed(pcm.data(), 64 * 40), VOCRIT_OK);
    EXPECT_EQ(st.finalize(), VOCRIT_OK);
    EXPECT_EQ(st.inner().committed_frames, 40);
    EXPECT_STREQ(vocrit_full_text(st.s), "hello world");
    // A finalize that would pass the table is refused too.
    ASSERT_EQ(st.begin(100000), VOCRIT_OK);
    ASSERT_EQ(st.feed(pcm.data(), 64 * 41), VOCRIT_OK);
    EXPECT_EQ(st.finalize(), VOCRIT_ERR_AUDIO_TOO_LONG);
}

TEST(MoonshineStreamingStream, AbortStopsAFeed) {
    TempDir dir;
    TinyStreaming m;
    m.script_hello_world();
    Stream st(m, dir.file("m.gguf"));
    ASSERT_EQ(st.status, VOCRIT_OK);
    ASSERT_EQ(st.begin(0), VOCRIT_OK);
    const std::vector<float> pcm = audio(64 * 8);
    ASSERT_EQ(st.feed(pcm.data(), 64 * 4), VOCRIT_OK);
    const int committed = st.inner().committed_frames;
    EXPECT_EQ(committed, 3);
    static bool stop = false;
    vocrit_set_abort_callback(st.s, [](void *) { return stop; }, nullptr);
    stop = true;
    EXPECT_EQ(st.feed(pcm.data() + 64 * 4, 64 * 4), VOCRIT_ERR_ABORTED);
    EXPECT_EQ(st.inner().committed_frames, committed);
    stop = false;
    vocrit_stream_reset(st.s);
    ASSERT_EQ(st.begin(0), VOCRIT_OK);
    ASSERT_EQ(st.feed(pcm.data(), 64 * 8), VOCRIT_OK);
    ASSERT_EQ(st.finalize(), VOCRIT_OK);
    EXPECT_STREQ(vocrit_full_text(st.s), "hello world");
}

// One model, two sessions on two threads: one streams while the other runs offline; each
// gets what it gets alone.
TEST(MoonshineStreamingStream, SessionsOnThreadsShareOneModel) {
    TempDir dir;
    TinyStreaming m;
    m.seed = 9;
    m.script([](int t) { return t == 2 ? 3 : t == 3 ? 4 : t == 4 ? 5 : t == 5 ? 6 : 1; }, 0.2f);
    testing::SharedModelSessions shared(m.write(dir.file("m.gguf")));
    ASSERT_TRUE(shared.ok);
    vocrit_session * const * s = shared.s;
    const std::vector<float> pcm = audio(64 * 30 + 5, 11);

    auto stream_text = [&](vocrit_session * x) {
        vocrit_stream_params p;
        vocrit_stream_params_init(&p);
        EXPECT_EQ(vocrit_stream_begin(x, nullptr, &p), VOCRIT_OK);
        vocrit_stream_update u;
        for (size_t at = 0; at < pcm.size(); at += 200) {
            vocrit_stream_update_init(&u);
            EXPECT_EQ(vocrit_stream_feed(x, pcm.data() + at, static_cast<int>(std::min<size_t>(200, pcm.size() - at)), &u),
                      VOCRIT_OK);
        }
        vocrit_stream_update_init(&u);
        EXPECT_EQ(vocrit_stream_finalize(x, &u), VOCRIT_OK);
        std::string t = vocrit_full_text(x);
        vocrit_stream_reset(x);
        return t;
    };
    auto run_text = [&](vocrit_session * x) {
        EXPECT_EQ(vocrit_run(x, pcm.data(), static_cast<int>(pcm.size()), nullptr), VOCRIT_OK);
        return std::string(vocrit_full_text(x));
    };
    const std::string want_stream = stream_text(s[0]);
    const std::string want_run = run_text(s[1]);
    EXPECT_FALSE(want_stream.empty());
    std::string got[2];
    std::thread a([&] {
        for (int r = 0; r < 3; ++r) got[0] = stream_text(s[0]);
    });
    std::thread b([&] {
        for (int r = 0; r < 3; ++r) got[1] = run_text(s[1]);
    });
    a.join();
    b.join();
    EXPECT_EQ(got[0], want_stream);
    EXPECT_EQ(got[1], want_run);
}

TEST(MoonshineStreamingStream, StreamingOffInTheFileRefusesStreams) {
    TempDir dir;
    TinyStreaming m;
    m.script_hello_world();
    m.extra_keys = [](testing::GgufFixture & f) { f.boolean("stt.capability.streaming", false); };
    Stream st(m, dir.file("m.gguf"));
    ASSERT_EQ(st.status, VOCRIT_OK);
    EXPECT_EQ(st.begin(), VOCRIT_ERR_NOT_IMPLEMENTED);
    const std::vector<float> pcm = audio(1000);
    EXPECT_EQ(vocrit_run(st.s, pcm.data(), 1000, nullptr), VOCRIT_OK);
}

}  // namespace
}  // namespace vocrit::moonshine_streaming
