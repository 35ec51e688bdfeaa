// The hyper-parameter rules: every check with its reason, and the geometry derived from
// values that pass.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "arch/silero_vad/fixture.h"
#include "arch/silero_vad/hparams.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace vocrit::testing {
namespace {

using silero_vad::HParams;

// Reads the keys of a fixture (no tensors needed) through read_hparams.
vocrit_status read(const GgufFixture & f, HParams & hp) {
    // The directory is a local, so it outlasts both the parse and the check below.
    TempDir dir;
    const std::string path = f.write(dir.file("m.gguf"));
    gguf_init_params gp = {};
    // With no_alloc the parser sets aside no memory for tensor data; only the keys matter here.
    gp.no_alloc = true;
    gguf_context * g = gguf_init_from_file(path.c_str(), gp);
    EXPECT_NE(g, nullptr);
    const vocrit_status st = silero_vad::read_hparams(g, hp);
    gguf_free(g);
    return st;
}

// Sets the nine keys that silero_gguf sets besides general.architecture, and no tensors. Cases
// then override one of them by setting it again.
GgufFixture keys(const SileroGeometry & g) {
    GgufFixture f;
    f.u32("stt.frontend.sample_rate", g.sample_rate)
        .u32("stt.frontend.n_fft", g.n_fft)
        .u32("stt.frontend.hop_length", g.hop)
        .u32("stt.vad.frame_samples", g.frame)
        .u32("stt.silero_vad.context_samples", g.context)
        .u32("stt.silero_vad.reflect_pad", g.reflect)
        .u32("stt.silero_vad.lstm_hidden", g.hidden)
        .i32s("stt.silero_vad.encoder_channels", g.channels)
        .i32s("stt.silero_vad.encoder_strides", g.strides);
    return f;
}

// One change to a passing set of keys, and the error it must cause.
struct Rejection {
    const char * what;
    std::function<void(GgufFixture &)> change;
    // Sought within the captured error lines, so it may leave out the leading "silero_vad: ".
    const char * message;
};

// One message serves several rules. The upper bound on n_fft is among them although the text does
// not mention it: 4098 is even and positive and is still refused with these words.
const char * const k_fft = "invalid hparams: n_fft must be even and positive, 0 < hop_length <= n_fft";
const char * const k_frame =
    "invalid hparams: 0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples";
// A channel count above the limit, such as 4097, is answered with this text too.
const char * const k_conv = "invalid hparams: encoder channels and strides must be positive";

// Each case starts from the tiny geometry, which passes unchanged, so the refusal comes from the
// one edit. Several edits break more than one rule, and the expected text then fixes the order of
// the checks: n_fft 64 needs 33 channels where there are 9, but the padded frame of 40 samples has
// to be reported first.
TEST(SileroHParams, RejectsEachRuleWithItsReason) {
    // The limits follow from tiny's values: the window is 4 + 32 = 36 samples, so a reflect pad of
    // 36 is the first one refused, and a hop of 17 is the first above n_fft 16. Strides {1, 1, 2,
    // 1} take 4 steps to 4, 4, 2 and 2, which leaves two at the end instead of one.
    const Rejection cases[] = {
        {"channels of 4", [](GgufFixture & f) { f.i32s("stt.silero_vad.encoder_channels", {9, 8, 8, 8}); },
         "silero_vad: KV \"stt.silero_vad.encoder_channels\" missing or not an int32 array of 5"},
        {"channels of 6", [](GgufFixture & f) { f.i32s("stt.silero_vad.encoder_channels", {9, 8, 8, 8, 8, 8}); },
         "KV \"stt.silero_vad.encoder_channels\" missing or not an int32 array of 5"},
        {"channels as u32", [](GgufFixture & f) { f.u32s("stt.silero_vad.encoder_channels", {9, 8, 8, 8, 8}); },
         "KV \"stt.silero_vad.encoder_channels\" missing or not an int32 array of 5"},
        {"strides of 3", [](GgufFixture & f) { f.i32s("stt.silero_vad.encoder_strides", {1, 2, 2}); },
         "KV \"stt.silero_vad.encoder_strides\" missing or not an int32 array of 4"},
        {"n_fft mistyped", [](GgufFixture & f) { f.i32("stt.frontend.n_fft", 16); },
         "required KV \"stt.frontend.n_fft\" missing or wrong type"},
        {"sample rate 8000", [](GgufFixture & f) { f.u32("stt.frontend.sample_rate", 8000); },
         "invalid hparams: stt.frontend.sample_rate must be 16000"},
        {"n_fft odd", [](GgufFixture & f) { f.u32("stt.frontend.n_fft", 15); }, k_fft},
        {"n_fft 255", [](GgufFixture & f) { f.u32("stt.frontend.n_fft", 255); }, k_fft},
        {"n_fft 4098", [](GgufFixture & f) { f.u32("stt.frontend.n_fft", 4098); }, k_fft},
        {"n_fft 0", [](GgufFixture & f) { f.u32("stt.frontend.n_fft", 0); }, k_fft},
        {"hop 0", [](GgufFixture & f) { f.u32("stt.frontend.hop_length", 0); }, k_fft},
        {"hop above n_fft", [](GgufFixture & f) { f.u32("stt.frontend.hop_length", 17); }, k_fft},
        {"frame 0", [](GgufFixture & f) { f.u32("stt.vad.frame_samples", 0); }, k_frame},
        {"frame 16001", [](GgufFixture & f) { f.u32("stt.vad.frame_samples", 16001); }, k_frame},
        {"context above frame", [](GgufFixture & f) { f.u32("stt.silero_vad.context_samples", 33); }, k_frame},
        {"context 2^31 (negative as an int)",
         [](GgufFixture & f) { f.u32("stt.silero_vad.context_samples", 0x80000000u); }, k_frame},
        {"reflect pad equal to the window", [](GgufFixture & f) { f.u32("stt.silero_vad.reflect_pad", 36); },
         "invalid hparams: reflect_pad must be in [0, context + frame)"},
        {"reflect pad 2^32 - 1", [](GgufFixture & f) { f.u32("stt.silero_vad.reflect_pad", 0xFFFFFFFFu); },
         "invalid hparams: reflect_pad must be in [0, context + frame)"},
        {"padded frame shorter than n_fft", [](GgufFixture & f) { f.u32("stt.frontend.n_fft", 64); },
         "invalid hparams: padded frame shorter than n_fft"},
        {"hidden 12", [](GgufFixture & f) { f.u32("stt.silero_vad.lstm_hidden", 12); },
         "invalid hparams: lstm_hidden must be a positive multiple of 8"},
        {"hidden 0", [](GgufFixture & f) { f.u32("stt.silero_vad.lstm_hidden", 0); },
         "invalid hparams: lstm_hidden must be a positive multiple of 8"},
        {"hidden 4104", [](GgufFixture & f) { f.u32("stt.silero_vad.lstm_hidden", 4104); },
         "invalid hparams: lstm_hidden must be a positive multiple of 8"},
        {"channels[0] not n_freq", [](GgufFixture & f) { f.i32s("stt.silero_vad.encoder_channels", {8, 8, 8, 8, 8}); },
         "invalid hparams: encoder_channels[0] must equal n_fft / 2 + 1"},
        {"a channel count 0", [](GgufFixture & f) { f.i32s("stt.silero_vad.encoder_channels", {9, 8, 0, 8, 8}); },
         k_conv},
        {"a channel count 4097",
         [](GgufFixture & f) { f.i32s("stt.silero_vad.encoder_channels", {9, 8, 8, 8, 4097}); }, k_conv},
        {"a stride 0", [](GgufFixture & f) { f.i32s("stt.silero_vad.encoder_strides", {1, 0, 2, 1}); }, k_conv},
        {"a negative stride", [](GgufFixture & f) { f.i32s("stt.silero_vad.encoder_strides", {1, 2, -2, 1}); },
         k_conv},
        {"two steps left after the last layer",
         [](GgufFixture & f) { f.i32s("stt.silero_vad.encoder_strides", {1, 1, 2, 1}); },
         "invalid hparams: the encoder must end on a single time step"},
    };
    for (const Rejection & c : cases) {
        SCOPED_TRACE(c.what);
        GgufFixture f = keys(SileroGeometry::tiny());
        c.change(f);
        // A new capture for each case, in place before the read, so that a line logged by an
        // earlier case cannot satisfy this one.
        LogCapture log;
        HParams hp;
        EXPECT_EQ(read(f, hp), VOCRIT_ERR_GGUF_LOAD);
        // On failure the first captured line is printed, which shows the reason that was given
        // instead.
        EXPECT_TRUE(log.contains(c.message, VOCRIT_LOG_ERROR)) << (log.lines.empty() ? "" : log.lines[0].second);
    }
    // A missing key of every kind.
    for (const char * key : {"stt.frontend.sample_rate", "stt.vad.frame_samples", "stt.silero_vad.lstm_hidden",
                             "stt.silero_vad.encoder_strides"}) {
        SCOPED_TRACE(key);
        // Built key by key because keys() would set all nine. The four names cover scalar keys and
        // an array key.
        GgufFixture f;
        const SileroGeometry g;
        const std::string k = key;
        if (k != "stt.frontend.sample_rate") f.u32("stt.frontend.sample_rate", g.sample_rate);
        f.u32("stt.frontend.n_fft", g.n_fft).u32("stt.frontend.hop_length", g.hop);
        if (k != "stt.vad.frame_samples") f.u32("stt.vad.frame_samples", g.frame);
        f.u32("stt.silero_vad.context_samples", g.context).u32("stt.silero_vad.reflect_pad", g.reflect);
        if (k != "stt.silero_vad.lstm_hidden") f.u32("stt.silero_vad.lstm_hidden", g.hidden);
        f.i32s("stt.silero_vad.encoder_channels", g.channels);
        if (k != "stt.silero_vad.encoder_strides") f.i32s("stt.silero_vad.encoder_strides", g.strides);
        LogCapture log;
        HParams hp;
        EXPECT_EQ(read(f, hp), VOCRIT_ERR_GGUF_LOAD);
        // The message has to name the missing key itself, so that a failed load tells the user
        // which one is absent.
        EXPECT_TRUE(log.contains(key, VOCRIT_LOG_ERROR));
    }
}

// The expected numbers are worked out by hand from these rules: n_freq = n_fft / 2 + 1; n_freq_pad
// is that rounded up to a multiple of 8 (129 gives 136, 8 stays 8); window = context + frame;
// padded = window + reflect. The first step count is (padded - n_fft) / hop + 1 in integers, and
// each layer turns T steps into (T - 1) / stride + 1.
TEST(SileroHParams, DerivesTheGeometryOfValuesThatPass) {
    struct Pass {
        const char * what;
        SileroGeometry g;
        int n_freq, n_freq_pad, window, padded;
        // The first entry counts the STFT steps, the other four the steps after each convolution.
        int steps[5];
    };
    // Applies an edit to a default geometry, which is the tiny one, so a case states just what
    // differs.
    auto with = [](std::function<void(SileroGeometry &)> f) {
        SileroGeometry g;
        f(g);
        return g;
    };
    const Pass cases[] = {
        {"tiny", SileroGeometry::tiny(), 9, 16, 36, 40, {4, 4, 2, 1, 1}},
        {"shipped", SileroGeometry::shipped(), 129, 136, 576, 640, {4, 4, 2, 1, 1}},
        {"hop equal to n_fft", with([](SileroGeometry & g) { g.hop = 16; }), 9, 16, 36, 40, {2, 2, 1, 1, 1}},
        {"context equal to frame",
         with([](SileroGeometry & g) {
             // The padded frame of 68 samples gives (68 - 16) / 8 + 1 = 7 steps. Strides 1, 2, 2
             // bring them to 7, 4 and 2, so the last stride must be 2 as well to end on a single
             // step.
             g.context = 32;
             g.strides = {1, 2, 2, 2};
         }),
         9, 16, 64, 68, {7, 7, 4, 2, 1}},
        {"no context, no reflect pad",
         with([](SileroGeometry & g) {
             g.context = 0;
             g.reflect = 0;
         }),
         9, 16, 32, 32, {3, 3, 2, 1, 1}},
        {"n_fft 14: n_freq 8 padded to 8",
         with([](SileroGeometry & g) {
             g.n_fft = 14;
             // The first channel count has to follow n_fft: 14 / 2 + 1 = 8.
             g.channels[0] = 8;
         }),
         8, 8, 36, 40, {4, 4, 2, 1, 1}},
    };
    for (const Pass & c : cases) {
        SCOPED_TRACE(c.what);
        HParams hp;
        // Fatal, since the fields compared below mean nothing after a failed read.
        ASSERT_EQ(read(keys(c.g), hp), VOCRIT_OK);
        EXPECT_EQ(hp.n_freq, c.n_freq);
        EXPECT_EQ(hp.n_freq_pad, c.n_freq_pad);
        EXPECT_EQ(hp.window_samples, c.window);
        EXPECT_EQ(hp.padded_samples, c.padded);
        for (int k = 0; k < 5; ++k) EXPECT_EQ(hp.n_steps[k], c.steps[k]) << k;
        EXPECT_EQ(hp.lstm_hidden, static_cast<int>(c.g.hidden));
        // The last element of either array shows that the copy ran to its end.
        EXPECT_EQ(hp.encoder_channels[4], c.g.channels[4]);
        EXPECT_EQ(hp.encoder_strides[3], c.g.strides[3]);
    }
}

}  // namespace
}  // namespace vocrit::testing
