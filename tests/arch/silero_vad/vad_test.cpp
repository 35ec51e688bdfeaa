// Scoring through the record's voice-activity table: against a plain double-precision
// statement of the network, across calls and blocks, with aborts and bad arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "arch/silero_vad/fixture.h"
#include "arch/silero_vad/helpers.h"
#include "ggml-cpu.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace vocrit::testing {
namespace {

// The network in double precision: padded windows, STFT magnitudes from the file's basis,
// strided convolutions with ReLU, an LSTM with std::exp, the head.
std::vector<double> reference(const SileroGeometry & g, const std::vector<std::vector<float>> & w,
                              const std::vector<float> & pcm, size_t n_frames) {
    // The weights are addressed by catalogue position: w[0] is the basis, w[1 + 2d] and w[2 + 2d]
    // are layer d's weight and bias, w[9] to w[12] the LSTM, w[13] and w[14] the head.
    const int n_fft = g.n_fft, hop = g.hop, F = g.frame, C = g.context, R = g.reflect, H = g.hidden;
    const int n_freq = n_fft / 2 + 1;
    const int W = C + F;
    // For the tiny geometry (36 + 4 - 16) / 8 + 1 = 4.
    const int T0 = (W + R - n_fft) / hop + 1;
    // These live outside the frame loop because they are the stream's state: each frame starts
    // from what the one before left.
    std::vector<double> context(size_t(C), 0.0), h(size_t(H), 0.0), c(size_t(H), 0.0), out;
    auto sigmoid = [](double x) { return 1.0 / (1.0 + std::exp(-x)); };
    for (size_t i = 0; i < n_frames; ++i) {
        std::vector<double> win(context);
        for (int k = 0; k < F; ++k) win.push_back(pcm[i * F + k]);
        // Mirrors around the last sample without repeating it: with W = 36 it appends win[34],
        // win[33], win[32] and win[31].
        for (int k = 0; k < R; ++k) win.push_back(win[W - 2 - k]);
        // Taken from the real samples before W, so the reflected tail never enters the next
        // window.
        context.assign(win.begin() + (W - C), win.begin() + W);
        // x[t][channel]
        std::vector<std::vector<double>> x(static_cast<size_t>(T0), std::vector<double>(static_cast<size_t>(n_freq)));
        for (int t = 0; t < T0; ++t) {
            for (int f = 0; f < n_freq; ++f) {
                double a = 0, b = 0;
                for (int n = 0; n < n_fft; ++n) {
                    a += double(w[0][f * n_fft + n]) * win[t * hop + n];
                    b += double(w[0][(n_freq + f) * n_fft + n]) * win[t * hop + n];
                }
                x[t][f] = std::sqrt(a * a + b * b);
            }
        }
        for (int d = 0; d < 4; ++d) {
            const int Cin = g.channels[d], Cout = g.channels[d + 1], s = g.strides[d];
            // Rounds up: 4 steps with stride 2 give 2, and 1 step stays 1.
            const int Tin = static_cast<int>(x.size()), Tout = (Tin - 1) / s + 1;
            std::vector<std::vector<double>> y(static_cast<size_t>(Tout),
                                               std::vector<double>(static_cast<size_t>(Cout)));
            for (int t = 0; t < Tout; ++t) {
                for (int co = 0; co < Cout; ++co) {
                    double acc = w[2 + 2 * d][co];
                    for (int j = 0; j < 3; ++j) {
                        // The kernel of 3 is centred on t * s. Neighbours outside the signal count
                        // as zeros and are skipped, as for t = 0 and j = 0, where u is -1.
                        const int u = t * s + j - 1;
                        if (u < 0 || u >= Tin) continue;
                        for (int ci = 0; ci < Cin; ++ci) {
                            // Kernel position moves fastest, then input channel, then output
                            // channel, which matches the shape {3, in, out}.
                            acc += double(w[1 + 2 * d][(co * Cin + ci) * 3 + j]) * x[u][ci];
                        }
                    }
                    y[t][co] = std::max(acc, 0.0);
                }
            }
            x = y;
        }
        const int C4 = g.channels[4];
        std::vector<double> gates(size_t(4 * H));
        // All gate sums are finished before h is overwritten below, since each of them reads the
        // whole previous h. The rows come in four groups of H: input, forget, cell and output.
        for (int r = 0; r < 4 * H; ++r) {
            double acc = double(w[11][r]) + w[12][r];
            // Only x[0] is read, which is complete because the encoder ends on a single time step.
            for (int k = 0; k < C4; ++k) acc += double(w[9][r * C4 + k]) * x[0][k];
            for (int k = 0; k < H; ++k) acc += double(w[10][r * H + k]) * h[k];
            gates[r] = acc;
        }
        double z = w[14][0];
        for (int u = 0; u < H; ++u) {
            const double ig = sigmoid(gates[u]), fg = sigmoid(gates[H + u]), gg = std::tanh(gates[2 * H + u]),
                         og = sigmoid(gates[3 * H + u]);
            // The cell is updated first, as h is computed from the new value.
            c[u] = fg * c[u] + ig * gg;
            h[u] = og * std::tanh(c[u]);
        }
        // The head sees h with its negative values cut to zero, while the uncut h is what carries
        // over to the next frame.
        for (int u = 0; u < H; ++u) z += double(w[13][u]) * std::max(h[u], 0.0);
        out.push_back(sigmoid(z));
    }
    return out;
}

// Gives each test a tiny model loaded from a file, together with the weights it was made from, so
// that reference() can compute the same network.
class SileroScore : public ::testing::Test {
protected:
    void SetUp() override {
        model = load_model(silero_gguf(g, w).write(dir.file("m.gguf")));
        // A fatal failure in SetUp keeps the test body from running with a null model.
        ASSERT_NE(model, nullptr);
    }
    TempDir dir;
    SileroGeometry g = SileroGeometry::tiny();
    // Uses g in its initialiser, so it has to be declared after it.
    std::vector<std::vector<float>> w = silero_weights(g);
    ModelPtr model;
    // 300 frames of 32 samples, more than one block of 256.
    std::vector<float> pcm = test_audio(300 * 32);
};

TEST_F(SileroScore, ProbabilitiesFollowTheNetwork) {
    const std::vector<double> want = reference(g, w, pcm, 300);
    VadStream vad(model.get());
    std::vector<float> got;
    ASSERT_EQ(vad.score_into(pcm, 0, 300, got), VOCRIT_OK);
    double spread = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        // The tolerance allows for the difference between the engine's arithmetic and double
        // precision.
        ASSERT_NEAR(got[i], want[i], 2e-5) << "frame " << i;
        spread = std::max(spread, std::fabs(want[i] - want[0]));
    }
    EXPECT_GT(spread, 0.02);  // the signal moves the probability: the comparison means something
    EXPECT_EQ(vad.session().graph_frames, 44);  // blocks of 256 and 44
    EXPECT_GT(vad.session().encode_us + vad.session().decode_us, 0);
    // Continues the same stream and appends to got; it is there for the graph size, and these
    // probabilities are not compared.
    ASSERT_EQ(vad.score_into(pcm, 0, 256, got), VOCRIT_OK);
    EXPECT_EQ(vad.session().graph_frames, 256);

    // The shipped geometry too.
    const SileroGeometry sg = SileroGeometry::shipped();
    const auto sw = silero_weights(sg, 4);
    const ModelPtr shipped = load_model(silero_gguf(sg, sw).write(dir.file("s.gguf")));
    ASSERT_NE(shipped, nullptr);
    const std::vector<float> audio = test_audio(30 * 512, 8);
    const std::vector<double> want_s = reference(sg, sw, audio, 30);
    VadStream vs(shipped.get());
    std::vector<float> got_s;
    ASSERT_EQ(vs.score_into(audio, 0, 30, got_s), VOCRIT_OK);
    for (size_t i = 0; i < want_s.size(); ++i) ASSERT_NEAR(got_s[i], want_s[i], 1e-4) << "frame " << i;
}

// Calls of 100 frames split the work into other blocks than 256 + 44, so the results are compared
// within 1e-6. Where the calls and blocks are identical, as for silence and the unreset stream,
// equality is exact.
TEST_F(SileroScore, AStreamInSeveralCallsScoresLikeOneCall) {
    VadStream whole(model.get());
    std::vector<float> once;
    ASSERT_EQ(whole.score_into(pcm, 0, 300, once), VOCRIT_OK);
    VadStream parts(model.get());
    std::vector<float> thirds;
    for (size_t at = 0; at < 300; at += 100) ASSERT_EQ(parts.score_into(pcm, at, 100, thirds), VOCRIT_OK);
    ASSERT_EQ(thirds.size(), once.size());
    for (size_t i = 0; i < once.size(); ++i) ASSERT_NEAR(thirds[i], once[i], 1e-6) << i;

    // A reset starts over: the first frames score as in a fresh stream.
    parts.reset();
    std::vector<float> again;
    ASSERT_EQ(parts.score_into(pcm, 0, 1, again), VOCRIT_OK);  // one frame: a graph of 4
    EXPECT_EQ(parts.session().graph_frames, 4);
    EXPECT_NEAR(again[0], once[0], 1e-6);

    // Silence gives the same sequence after every reset.
    const std::vector<float> silence(10 * 32, 0.0f);
    std::vector<float> s1, s2;
    parts.reset();
    ASSERT_EQ(parts.score_into(silence, 0, 10, s1), VOCRIT_OK);
    // Without this reset the second run would start from the state that ten silent frames had
    // left.
    parts.reset();
    ASSERT_EQ(parts.score_into(silence, 0, 10, s2), VOCRIT_OK);
    EXPECT_EQ(s1, s2);

    // Scoring before any reset starts the stream as a reset would.
    VadStream unreset(model.get(), false);
    std::vector<float> first;
    ASSERT_EQ(unreset.score_into(pcm, 0, 300, first), VOCRIT_OK);
    EXPECT_EQ(first, once);
}

struct AbortAt {
    int calls = 0;
    int at = 1;  // answers yes on this call (1-based)
    static bool cb(void * user) {
        auto * a = static_cast<AbortAt *>(user);
        // Once the count is reached, later calls answer yes as well.
        return ++a->calls >= a->at;
    }
};

TEST_F(SileroScore, AbortLeavesTheStreamAtABlockBoundary) {
    VadStream plain(model.get());
    std::vector<float> want;
    ASSERT_EQ(plain.score_into(pcm, 0, 300, want), VOCRIT_OK);

    // A yes to the first question stops before anything is scored; a yes to the second comes after
    // the first block of 256 frames.
    for (int at : {1, 2}) {
        SCOPED_TRACE(at);
        VadStream vad(model.get());
        AbortAt abort;
        abort.at = at;
        vad.session().abort_cb = &AbortAt::cb;
        vad.session().abort_user = &abort;
        // No probability is -1, so entries that still hold it were not written.
        std::vector<float> probs(300, -1.0f);
        EXPECT_EQ(vad.score(pcm.data(), 300, probs.data()), VOCRIT_ERR_ABORTED);
        EXPECT_TRUE(vad.session().aborted);
        const size_t scored = at == 1 ? 0 : 256;
        for (size_t i = 0; i < 300; ++i) {
            if (i < scored) {
                // The first block is the same size in both runs, hence exact equality.
                ASSERT_EQ(probs[i], want[i]) << i;
            } else {
                ASSERT_EQ(probs[i], -1.0f) << i;
            }
        }
        // The stream stands after the scored frames: the rest continues it exactly.
        vad.session().abort_cb = nullptr;
        std::vector<float> rest;
        ASSERT_EQ(vad.score_into(pcm, scored, 300 - scored, rest), VOCRIT_OK);
        for (size_t i = 0; i < rest.size(); ++i) ASSERT_NEAR(rest[i], want[scored + i], 1e-6) << i;
    }
}

// A block whose graph computation fails has moved neither the LSTM state nor the context:
// the stream stays at the block's start, and scoring the same frames again continues it.
TEST_F(SileroScore, AFailedBlockLeavesTheStreamAtItsStart) {
    VadStream plain(model.get());
    std::vector<float> want;
    ASSERT_EQ(plain.score_into(pcm, 0, 300, want), VOCRIT_OK);

    VadStream vad(model.get());
    std::vector<float> got;
    // Gives the stream some history, so that a lost or half-updated state would show in the frames
    // that follow.
    ASSERT_EQ(vad.score_into(pcm, 0, 100, got), VOCRIT_OK);
    // back() on an empty list would be undefined, so the test has to stop here.
    ASSERT_FALSE(vad.session().backends.empty());
    bool fail = true;
    // The callback reads the flag through its pointer on each call, so clearing the variable lets
    // the computation run again with the callback still installed.
    ggml_backend_cpu_set_abort_callback(
        vad.session().backends.back(), [](void * user) { return *static_cast<bool *>(user); }, &fail);
    std::vector<float> probs(100, -1.0f);
    {
        LogCapture log;
        EXPECT_EQ(vad.score(pcm.data() + 100 * 32, 100, probs.data()), VOCRIT_ERR_BACKEND);
        EXPECT_TRUE(log.contains("silero_vad: graph compute failed", VOCRIT_LOG_ERROR));
    }
    EXPECT_EQ(probs, std::vector<float>(100, -1.0f));
    fail = false;
    // Takes up at frame 100, the start of the failed call. got already holds frames 0 to 99, so
    // afterwards it lines up with want.
    ASSERT_EQ(vad.score_into(pcm, 100, 200, got), VOCRIT_OK);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-6) << i;
}

// Calls build_windows directly, with samples numbered 1 to 32 so that each position can be
// recognised. The window is 4 zeros of context, the 32 samples and 4 reflected ones: 40 values,
// cut into 4 rows of 16 that start 8 apart.
TEST_F(SileroScore, FirstWindowAfterAResetIsContextFrameAndReflection) {
    VadStream vad(model.get());
    silero_vad::Session & s = vad.session();
    const silero_vad::HParams & hp = silero(model).hparams;
    std::vector<float> frame(32);
    for (int i = 0; i < 32; ++i) frame[i] = float(i + 1);  // x0..x31 = 1..32
    std::vector<float> rows(size_t(4 * 16), -1.0f);
    silero_vad::build_windows(s, hp, frame.data(), 1, rows.data());
    std::vector<float> window = {0, 0, 0, 0};
    for (int i = 0; i < 32; ++i) window.push_back(float(i + 1));
    // Starts at 31, since the last sample, 32, is not repeated.
    for (int k = 0; k < 4; ++k) window.push_back(float(31 - k));  // x30, x29, x28, x27
    EXPECT_EQ(s.window, window);
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(std::vector<float>(rows.begin() + t * 16, rows.begin() + (t + 1) * 16),
                  std::vector<float>(window.begin() + t * 8, window.begin() + t * 8 + 16))
            << t;
    }
    EXPECT_EQ(s.context, std::vector<float>({29, 30, 31, 32}));
    // The next window starts with those.
    silero_vad::build_windows(s, hp, frame.data(), 1, rows.data());
    EXPECT_EQ(std::vector<float>(rows.begin(), rows.begin() + 4), std::vector<float>({29, 30, 31, 32}));
}

TEST_F(SileroScore, ExtremeAudioStillGivesProbabilities) {
    VadStream vad(model.get());
    std::vector<float> loud(20 * 32);
    // Close to the largest float, about 3.4e38, so sums over several samples can overflow to
    // infinity.
    for (size_t i = 0; i < loud.size(); ++i) loud[i] = (i % 2 ? 1.0f : -1.0f) * 3e38f;
    loud[7] = std::numeric_limits<float>::infinity();
    std::vector<float> probs;
    ASSERT_EQ(vad.score_into(loud, 0, 20, probs), VOCRIT_OK);
    // A NaN fails both comparisons, so this rules it out along with values outside the range.
    for (float p : probs) EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << p;
}

TEST_F(SileroScore, BadArgumentsAnswerOneAndWriteNothing) {
    const VadOps & ops = *model->arch->vad_ops;
    float p[2] = {-1.0f, -1.0f};
    VadStream vad(model.get());
    // A count of zero or less means there is nothing to do and answers OK, even with null
    // pointers; the pointers matter once there is a frame to score.
    EXPECT_EQ(vad.score(pcm.data(), 0, p), VOCRIT_OK);
    EXPECT_EQ(vad.score(pcm.data(), -5, p), VOCRIT_OK);
    EXPECT_EQ(vad.score(nullptr, 0, nullptr), VOCRIT_OK);
    EXPECT_EQ(vad.score(nullptr, 1, p), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(vad.score(pcm.data(), 1, nullptr), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(p[0], -1.0f);
    EXPECT_GT(vad.session().n_threads, 0);

    EXPECT_EQ(ops.score(nullptr, pcm.data(), 1, p), VOCRIT_ERR_INVALID_ARG);
    // Has no status to check; the test is that it returns.
    ops.reset(nullptr);
    EXPECT_EQ(ops.frame_samples(nullptr), 0);

    // Made directly from the table, without the step in which VadStream sets the model.
    std::unique_ptr<vocrit_vad_session> unbound(ops.new_session());
    ops.reset(unbound.get());
    EXPECT_EQ(ops.score(unbound.get(), pcm.data(), 1, p), VOCRIT_ERR_INVALID_ARG);

    // A model of another record.
    struct Other : vocrit_model {};
    Other other;
    EXPECT_EQ(ops.frame_samples(&other), 0);
    // Now a model is set, but not a Silero one, so neither reset nor score may treat it as such.
    unbound->model = &other;
    ops.reset(unbound.get());
    EXPECT_EQ(ops.score(unbound.get(), pcm.data(), 1, p), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(p[0], -1.0f);

    // A session of another kind.
    struct OtherSession : vocrit_vad_session {};
    OtherSession foreign;
    // The reverse mismatch: the model is right, but the session was not made by new_session and
    // lacks the Silero session's fields.
    foreign.model = model.get();
    ops.reset(&foreign);
    EXPECT_EQ(ops.score(&foreign, pcm.data(), 1, p), VOCRIT_ERR_INVALID_ARG);
}

// A session moved to another model starts over on it rather than using the first model's graph.
TEST_F(SileroScore, ASessionHandedAnotherModelStartsOver) {
    const SileroGeometry g2 = [] {
        SileroGeometry x;
        // Hidden size and one channel count differ, so the first model's graph and state do not
        // fit. The frame length stays at 32, which lets the same audio serve both models.
        x.hidden = 16;
        x.channels = {9, 8, 16, 8, 8};
        return x;
    }();
    const auto w2 = silero_weights(g2, 3);
    const ModelPtr second = load_model(silero_gguf(g2, w2).write(dir.file("b.gguf")));
    ASSERT_NE(second, nullptr);
    VadStream vad(model.get());
    std::vector<float> first;
    ASSERT_EQ(vad.score_into(pcm, 0, 10, first), VOCRIT_OK);
    // Changes the model with no reset, straight after ten scored frames.
    vad.session().model = second.get();
    std::vector<float> got;
    ASSERT_EQ(vad.score_into(pcm, 0, 10, got), VOCRIT_OK);
    // The reference starts from zero state and zero context, so agreement shows that nothing of
    // the first model's stream was carried over.
    const std::vector<double> want = reference(g2, w2, pcm, 10);
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 2e-5) << i;
}

}  // namespace
}  // namespace vocrit::testing
