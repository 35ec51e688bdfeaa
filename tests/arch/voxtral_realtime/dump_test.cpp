// With tensor dumps on, a voxtral_realtime stream keeps every audio embedding it produced: a
// long stream fed in uneven pieces (its encoder ring compacted on the way) must produce the
// audio embeddings of the whole-clip encoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/common.h"
#include "arch/voxtral_realtime/voxtral_realtime.h"

namespace {

using namespace vxrt_test;
using VSession = vocrit::voxtral_realtime::Session;

TEST(VxrtStreamDump, StreamAudioEmbeddingsEqualTheWholeClips) {
    TempDir dir;
    // Before anything in this process asks whether dumps are on.
    ASSERT_EQ(setenv("VOCRIT_DUMP_DIR", dir.path().c_str(), 1), 0);
    TinyVoxtralRealtime m;
    Loaded l(m, dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    auto * vs = static_cast<VSession *>(l.session);
    const std::vector<float> x = tone(56000);  // 3.5 s: 1750 + padding encoder frames
    ASSERT_EQ(vocrit_run(l.session, x.data(), (int) x.size(), nullptr), VOCRIT_OK);
    const std::string offline = vocrit_full_text(l.session);
    const std::vector<float> want = vs->audio;

    vocrit_voxtral_realtime_stream_ext e;
    vocrit_voxtral_realtime_stream_ext_init(&e);
    e.num_delay_tokens = 30;
    e.interval_ms = 0;
    vocrit_stream_params sp;
    vocrit_stream_params_init(&sp);
    sp.ext = &e;
    ASSERT_EQ(vocrit_stream_begin(l.session, nullptr, &sp), VOCRIT_OK);
    const int pieces[] = {3001, 160, 7777, 64, 12000};
    size_t at = 0;
    for (size_t i = 0; at < x.size(); ++i) {
        const int n = (int) std::min<size_t>((size_t) pieces[i % 5], x.size() - at);
        ASSERT_EQ(vocrit_stream_feed(l.session, x.data() + at, n, nullptr), VOCRIT_OK);
        at += (size_t) n;
    }
    ASSERT_EQ(vocrit_stream_finalize(l.session, nullptr), VOCRIT_OK);
    EXPECT_EQ(std::string(vocrit_full_text(l.session)), offline);
    EXPECT_GT(vs->stream.ring_base, 0);
    const std::vector<float> & got = vs->stream.audio;
    ASSERT_EQ(vs->stream.dropped_tokens, 0);
    const size_t h = (size_t) m.hidden;
    ASSERT_EQ(got.size() / h, (size_t) offline_audio_tokens(x.size()));
    ASSERT_LE(got.size(), want.size());
    float worst = 0.0f;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
    EXPECT_LT(worst, 1e-3f);
}

}  // namespace
