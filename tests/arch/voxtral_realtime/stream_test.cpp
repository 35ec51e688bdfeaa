// voxtral_realtime streaming through the public stream interface: the "VRST" extension rules,
// chunked feeding that reproduces the offline transcript, bounded memory and the position cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/common.h"
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "support/log_capture.h"

namespace {

using vocrit::testing::LogCapture;
using namespace vxrt_test;
using VSession = vocrit::voxtral_realtime::Session;

// Init runs first to fill in the size, the kind and the reserved field; only the two settings
// under test are then replaced.
vocrit_voxtral_realtime_stream_ext ext(int delay, int interval) {
    vocrit_voxtral_realtime_stream_ext e;
    vocrit_voxtral_realtime_stream_ext_init(&e);
    e.num_delay_tokens = delay;
    e.interval_ms = interval;
    return e;
}

// Opens a stream with default run parameters. A null e means no extension at all, which is a
// different case from an extension holding its default values.
vocrit_status begin(vocrit_session * s, const void * e) {
    vocrit_stream_params sp;
    vocrit_stream_params_init(&sp);
    sp.ext = e;
    return vocrit_stream_begin(s, nullptr, &sp);
}

// Feeds x in pieces of the given sizes (cycled) and finalizes; the published text.
std::string stream(vocrit_session * s, const std::vector<float> & x, const std::vector<int> & pieces,
                   vocrit_stream_update * last = nullptr) {
    size_t at = 0;
    size_t i = 0;
    while (at < x.size()) {
        // The last piece is cut to what remains. With pieces of 1000, 37, 4003 and 640 and 24000
        // samples, four full rounds take 22720, then 1000 and 37 follow, and the next piece
        // shrinks from 4003 to 243.
        const int n = (int) std::min<size_t>((size_t) pieces[i++ % pieces.size()], x.size() - at);
        vocrit_stream_update u;
        vocrit_stream_update_init(&u);
        // EXPECT is used because ASSERT can't return from a function that yields a value. A failed
        // feed is recorded and the loop goes on.
        EXPECT_EQ(vocrit_stream_feed(s, x.data() + at, n, &u), VOCRIT_OK);
        at += (size_t) n;
        // The time comes from the running total, not from a sum of rounded pieces. Pieces of 333
        // and 2500 samples last 20 and 156 ms when rounded down one by one, but their total of
        // 2833 gives 177 ms.
        EXPECT_EQ(u.received_ms, (int64_t) at * 1000 / 16000);
    }
    vocrit_stream_update u;
    vocrit_stream_update_init(&u);
    EXPECT_EQ(vocrit_stream_finalize(s, &u), VOCRIT_OK);
    if (last != nullptr) *last = u;
    return vocrit_full_text(s);
}

TEST(VxrtStream, ExtensionDefaultsAndRules) {
    vocrit_voxtral_realtime_stream_ext e;
    // The block is filled with junk first, so a field that init forgot would show up as a wrong
    // value instead of passing as a lucky zero.
    std::memset(&e, 0x5a, sizeof e);
    vocrit_voxtral_realtime_stream_ext_init(&e);
    EXPECT_EQ(e.struct_size, 24u);
    EXPECT_EQ(e.kind, VOCRIT_EXT_KIND('V', 'R', 'S', 'T'));
    EXPECT_EQ(e.reserved, 0u);
    EXPECT_EQ(e.num_delay_tokens, -1);
    EXPECT_EQ(e.interval_ms, -1);
    vocrit_voxtral_realtime_stream_ext_init(nullptr);

    TempDir dir;
    TinyVoxtralRealtime m;
    m.default_delay = 20;  // outside 1..15, still the default
    Loaded l(m, dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    auto * vs = static_cast<VSession *>(l.session);
    // An explicit delay of 15 or 30 is taken, while 0, 16 and 29 are refused. A delay of -1
    // selects the model's default, which isn't held to that range, so 20 works here although a
    // caller could not ask for a value such as 16. For the interval, -1 becomes 1000 ms, 0 is kept
    // as given and -2 is refused.
    const struct {
        int delay, interval;
        vocrit_status want;
        int delay_used, interval_used;
    } rows[] = {
        {-1, -1, VOCRIT_OK, 20, 1000}, {0, -1, VOCRIT_ERR_INVALID_ARG, 0, 0}, {15, 0, VOCRIT_OK, 15, 0},
        {16, -1, VOCRIT_ERR_INVALID_ARG, 0, 0}, {29, -1, VOCRIT_ERR_INVALID_ARG, 0, 0}, {30, 250, VOCRIT_OK, 30, 250},
        {1, -2, VOCRIT_ERR_INVALID_ARG, 0, 0},
    };
    for (const auto & r : rows) {
        const vocrit_voxtral_realtime_stream_ext x = ext(r.delay, r.interval);
        EXPECT_EQ(begin(l.session, &x), r.want) << r.delay << " " << r.interval;
        // A refused begin leaves nothing to reset, and the next row can begin straight away.
        if (r.want == VOCRIT_OK) {
            EXPECT_EQ(vs->stream.delay, r.delay_used);
            EXPECT_EQ(vs->stream.interval_ms, r.interval_used);
            // The session also records which delay its scales were computed for. A later run with
            // another delay depends on this to know that they are out of date.
            EXPECT_EQ(vs->ada_delay, r.delay_used);
            vocrit_stream_reset(l.session);
            EXPECT_EQ(vs->stream.delay, -1);
        }
    }
    // No extension: the model's delay, one second between steps.
    ASSERT_EQ(begin(l.session, nullptr), VOCRIT_OK);
    EXPECT_EQ(vs->stream.delay, 20);
    EXPECT_EQ(vs->stream.interval_ms, 1000);
    vocrit_stream_reset(l.session);
    // Another kind, a short block, and the block hung from the run parameters.
    vocrit_voxtral_realtime_stream_ext other = ext(-1, -1);
    other.kind = VOCRIT_EXT_KIND('P', 'K', 'S', 'T');
    EXPECT_EQ(begin(l.session, &other), VOCRIT_ERR_INVALID_ARG);
    vocrit_voxtral_realtime_stream_ext shortb = ext(-1, -1);
    // The block has 24 bytes, so 20 is too short. This has its own status, distinct from the
    // invalid argument returned for a wrong kind.
    shortb.struct_size = 20;
    EXPECT_EQ(begin(l.session, &shortb), VOCRIT_ERR_STRUCT_SIZE);
    vocrit_voxtral_realtime_stream_ext ok = ext(-1, -1);
    vocrit_run_params rp;
    vocrit_run_params_init(&rp);
    rp.ext = &ok;
    const std::vector<float> x = tone(1600);
    // The block itself is valid and the clip is ordinary. The run fails because this kind belongs
    // to the stream slot only.
    EXPECT_EQ(vocrit_run(l.session, x.data(), (int) x.size(), &rp), VOCRIT_ERR_INVALID_ARG);
}

TEST(VxrtStream, ChunkedFeedingReproducesTheOfflineTranscript) {
    TempDir dir;
    TinyVoxtralRealtime m;
    Loaded l(m, dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<float> x = tone(24000);
    ASSERT_EQ(vocrit_run(l.session, x.data(), (int) x.size(), nullptr), VOCRIT_OK);
    const std::string offline = vocrit_full_text(l.session);
    ASSERT_EQ(offline, expected_text(m, x.size()));
    // The rows vary the step interval and the way the audio is cut: uneven pieces, the whole clip
    // at once, and pieces of 64 samples, which last 4 ms each against a 40 ms interval. None of
    // this may alter the text.
    const struct {
        int interval;
        std::vector<int> pieces;
    } rows[] = {{0, {1000, 37, 4003, 640}}, {100, {333, 2500, 17}}, {-1, {24000}}, {40, {64}}};
    for (const auto & r : rows) {
        // The delay has to be 30 for the stream to match the offline run. Each row begins a new
        // stream right after the previous one was finalized, without a reset in between.
        const vocrit_voxtral_realtime_stream_ext e = ext(30, r.interval);
        ASSERT_EQ(begin(l.session, &e), VOCRIT_OK);
        vocrit_stream_update u;
        EXPECT_EQ(stream(l.session, x, r.pieces, &u), offline) << r.interval;
        EXPECT_TRUE(u.final);
        EXPECT_EQ(u.received_ms, 1500);
        EXPECT_EQ(vocrit_n_segments(l.session), 1);
    }
    // The offline run after a stream with another delay recomputes its scales.
    const vocrit_voxtral_realtime_stream_ext e = ext(4, 0);
    ASSERT_EQ(begin(l.session, &e), VOCRIT_OK);
    // The text is ignored. This stream only leaves the session with scales for a delay of 4, which
    // would spoil the next offline run if they were reused.
    stream(l.session, x, {8000});
    ASSERT_EQ(vocrit_run(l.session, x.data(), (int) x.size(), nullptr), VOCRIT_OK);
    EXPECT_EQ(std::string(vocrit_full_text(l.session)), offline);
}

TEST(VxrtStream, NothingIsDecodedBeforeThePromptsAudioExists) {
    TempDir dir;
    TinyVoxtralRealtime m;
    Loaded l(m, dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const vocrit_voxtral_realtime_stream_ext e = ext(30, 0);
    ASSERT_EQ(begin(l.session, &e), VOCRIT_OK);
    // 32 tokens of left padding and 10 tokens of audio: below the 63-token prompt.
    const std::vector<float> x = tone(640);
    vocrit_stream_update u;
    vocrit_stream_update_init(&u);
    ASSERT_EQ(vocrit_stream_feed(l.session, x.data(), (int) x.size(), &u), VOCRIT_OK);
    // 32 and 10 make 42 tokens, too few to run the prompt, so the decoder has not started and the
    // text is empty, yet the feed itself succeeds.
    EXPECT_FALSE(static_cast<VSession *>(l.session)->stream.prefilled);
    EXPECT_STREQ(vocrit_full_text(l.session), "");
    // The final step completes the stream with silence and decodes it as the offline run does.
    ASSERT_EQ(vocrit_stream_finalize(l.session, &u), VOCRIT_OK);
    EXPECT_EQ(std::string(vocrit_full_text(l.session)), expected_text(m, x.size()));
    // 640 samples are 40 ms. The silence added by the final step counts neither as received nor as
    // committed audio.
    EXPECT_EQ(u.received_ms, 40);
    EXPECT_EQ(u.committed_ms, 40);
}

TEST(VxrtStream, LongStreamKeepsItsBuffersBounded) {
    TempDir dir;
    TinyVoxtralRealtime m;
    Loaded l(m, dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    auto * vs = static_cast<VSession *>(l.session);
    const vocrit_voxtral_realtime_stream_ext e = ext(30, 0);
    ASSERT_EQ(begin(l.session, &e), VOCRIT_OK);
    // 4 s: 2000 encoder frames, past the 1536-row ring.
    const std::vector<float> x = tone(64000);
    size_t max_pcm = 0, max_audio = 0;
    // 64000 samples split into exactly 40 feeds of 1600, so no feed reads past the end. The buffer
    // sizes are sampled after each feed, when consumed data should be gone.
    for (size_t at = 0; at < x.size(); at += 1600) {
        ASSERT_EQ(vocrit_stream_feed(l.session, x.data() + at, 1600, nullptr), VOCRIT_OK);
        max_pcm = std::max(max_pcm, vs->stream.pcm.size());
        max_audio = std::max(max_audio, vs->stream.audio.size());
    }
    EXPECT_GT(vs->stream.ring_base, 0);  // the ring was compacted
    // The limit is one feed plus eight tokens' worth of samples, 2112 in all, however long the
    // stream runs.
    EXPECT_LT(max_pcm, 1600u + 64u * 8);
    // Fewer than 80 rows of the decoder's width may wait here, although 64000 samples make 1000
    // audio tokens. The text check at the end shows that nothing still needed was dropped.
    EXPECT_LT(max_audio, (size_t) m.hidden * 80);
    vocrit_stream_update u;
    vocrit_stream_update_init(&u);
    ASSERT_EQ(vocrit_stream_finalize(l.session, &u), VOCRIT_OK);
    EXPECT_EQ(u.received_ms, 4000);
    EXPECT_EQ(std::string(vocrit_full_text(l.session)), expected_text(m, x.size()));
}

TEST(VxrtStream, PositionCapStopsDecodingAndWarnsOnce) {
    TempDir dir;
    TinyVoxtralRealtime m;
    m.max_positions = 100;
    Loaded l(m, dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    auto * vs = static_cast<VSession *>(l.session);
    const vocrit_voxtral_realtime_stream_ext e = ext(30, 0);
    ASSERT_EQ(begin(l.session, &e), VOCRIT_OK);
    LogCapture logs;
    const std::vector<float> x = tone(64 * 150);
    stream(l.session, x, {640});
    // Decoding stops exactly at the cap, and the tokens produced up to there are the ones expected
    // for 100 audio tokens.
    EXPECT_EQ(vs->stream.pos, 100);
    EXPECT_TRUE(vs->truncated);
    EXPECT_EQ(vocrit::testing::expected_tokens(m, 100).size(), vs->stream.generated.size());
    // The lines are counted because a plain search could not tell one warning from several. The
    // 9600 samples arrive in 15 feeds, and those after the cap must stay silent.
    int warnings = 0;
    for (const auto & line : logs.lines) {
        if (line.second.find("output truncated at the 100-token context cap") != std::string::npos) ++warnings;
    }
    EXPECT_EQ(warnings, 1);
    // Audio tokens past the cap are not kept.
    EXPECT_TRUE(vs->stream.audio.empty());
}

// A first token of end-of-sequence (the prompt's pad leads to it) does not end the stream: the
// step loop decodes on from it, hi there hi there ... The offline run stops there (no text).
TEST(VxrtStream, FirstEndOfSequenceKeepsTheStreamDecoding) {
    TempDir dir;
    TinyVoxtralRealtime m;
    // The pad leads to end-of-sequence, which leads to hi, and then hi and there alternate. The
    // steered decoder follows this table, so the first token after the prompt is end-of-sequence.
    m.next = {{m.pad_id, TinyVoxtralRealtime::k_eos},
              {TinyVoxtralRealtime::k_eos, m.hi()},
              {m.hi(), m.there()},
              {m.there(), m.hi()}};
    Loaded l(m, dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    auto * vs = static_cast<VSession *>(l.session);
    const std::vector<float> x = tone(24000);
    ASSERT_EQ(vocrit_run(l.session, x.data(), (int) x.size(), nullptr), VOCRIT_OK);
    EXPECT_STREQ(vocrit_full_text(l.session), "");

    // One token per audio token after the 63-token prompt, hi first.
    std::vector<int> want = {TinyVoxtralRealtime::k_eos};
    // 24000 samples give 375 + 73 = 448 audio tokens, so 385 tokens follow the first one. Even
    // distances from 63 are hi and odd ones are there.
    for (int p = 63; p < offline_audio_tokens(x.size()); ++p) want.push_back((p - 63) % 2 == 0 ? m.hi() : m.there());
    // 3840 samples are exactly 60 tokens of audio, while 1000 is no multiple of 64 and leaves a
    // partial token between feeds.
    for (const std::vector<int> & pieces : {std::vector<int>{3840}, std::vector<int>{1000}}) {
        const vocrit_voxtral_realtime_stream_ext e = ext(30, 0);
        ASSERT_EQ(begin(l.session, &e), VOCRIT_OK);
        EXPECT_EQ(stream(l.session, x, pieces), text_of(m, want)) << pieces[0];
        EXPECT_EQ(vs->stream.generated, want);
        // The end-of-sequence token is kept in the generated list without marking the stream as
        // ended.
        EXPECT_FALSE(vs->stream.ended);
    }
    // The default delay: text while the audio is still arriving.
    const vocrit_voxtral_realtime_stream_ext e = ext(-1, 0);
    ASSERT_EQ(begin(l.session, &e), VOCRIT_OK);
    // Five feeds stop at 19200 of the 24000 samples, and finalize is not called, so any text must
    // come from the feeds alone.
    for (size_t at = 0; at < 19200; at += 3840) {
        ASSERT_EQ(vocrit_stream_feed(l.session, x.data() + at, 3840, nullptr), VOCRIT_OK);
    }
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The text opens with hi because the end-of-sequence token adds nothing to it.
    EXPECT_EQ(std::string(vocrit_full_text(l.session)).rfind("hi therehi there", 0), 0u) << vocrit_full_text(l.session);
    vocrit_stream_reset(l.session);
}

TEST(VxrtStream, TimingReportOnlyWhenAsked) {
    TempDir dir;
    TinyVoxtralRealtime m;
    Loaded l(m, dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<float> x = tone(3200);
    for (bool asked : {false, true}) {
        if (asked) {
            setenv("VOCRIT_VOXTRAL_REALTIME_STREAM_TIMING", "1", 1);
        } else {
            // Cleared explicitly, since the variable could be inherited from the environment the
            // tests run in.
            unsetenv("VOCRIT_VOXTRAL_REALTIME_STREAM_TIMING");
        }
        const vocrit_voxtral_realtime_stream_ext e = ext(30, 0);
        ASSERT_EQ(begin(l.session, &e), VOCRIT_OK);
        LogCapture logs;
        stream(l.session, x, {1000});
        EXPECT_EQ(logs.contains("[stream-timing] mel=", VOCRIT_LOG_DEBUG), asked);
        EXPECT_EQ(logs.contains("[stream-mem] retained PCM=", VOCRIT_LOG_DEBUG), asked);
    }
    // The environment belongs to the whole process, so the setting would otherwise reach later
    // tests.
    unsetenv("VOCRIT_VOXTRAL_REALTIME_STREAM_TIMING");
}

// Lets the given number of polls pass and then asks for an abort on each later one. With 3 the
// counter goes 2, 1, 0 and then -1, so the fourth poll aborts.
bool abort_after(void * user) { return --*static_cast<int *>(user) < 0; }

TEST(VxrtStream, AbortFailsTheStreamAndTheRun) {
    TempDir dir;
    TinyVoxtralRealtime m;
    Loaded l(m, dir);
    ASSERT_EQ(l.status, VOCRIT_OK);
    const std::vector<float> x = tone(16000);
    int left = 3;
    vocrit_set_abort_callback(l.session, &abort_after, &left);
    EXPECT_EQ(vocrit_run(l.session, x.data(), (int) x.size(), nullptr), VOCRIT_ERR_ABORTED);
    EXPECT_TRUE(vocrit_was_aborted(l.session));
    // The run left the counter below zero, which would abort the stream at its first poll. Setting
    // it to 5 lets work start, and the successful begin shows that the earlier abort doesn't stick
    // to the session.
    left = 5;
    const vocrit_voxtral_realtime_stream_ext e = ext(30, 0);
    ASSERT_EQ(begin(l.session, &e), VOCRIT_OK);
    vocrit_status st = VOCRIT_OK;
    for (size_t at = 0; at < x.size() && st == VOCRIT_OK; at += 2000) {
        st = vocrit_stream_feed(l.session, x.data() + at, 2000, nullptr);
    }
    // The abort may surface in a feed or only in the final step, depending on how often the
    // callback is polled. The test accepts either place.
    if (st == VOCRIT_OK) st = vocrit_stream_finalize(l.session, nullptr);
    EXPECT_EQ(st, VOCRIT_ERR_ABORTED);
    // The callback points at the local counter, which is destroyed before the session, so it is
    // removed while both still exist.
    vocrit_set_abort_callback(l.session, nullptr, nullptr);
}

}  // namespace
