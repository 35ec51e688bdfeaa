// The parakeet host decoders on tiny files whose weights are scripted so that the output is
// known to the token: an identity joint turns each encoder frame straight into logits, a
// "chain" predictor makes the next token depend on the last one fed back, and an identity
// CTC head turns frames into class scores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch/parakeet/decode.h"
#include "arch/parakeet/decode_common.h"
#include "arch/parakeet/fixture.h"
#include "support/log_capture.h"
#include "core/backend/backend.h"
#include "core/exec/call_stop.h"
#include "core/exec/vocrit_debug.h"
#include "core/model/weights.h"
#include "gguf.h"
#include "support/files.h"

namespace vocrit::parakeet {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::TinyParakeet;

// One frame is wide enough to hold a whole TDT joint output with the default durations: token
// scores at 0..10 and five duration scores at 11..15. The scripts write at these positions, so kD,
// kV and the default duration list have to change together.
constexpr int kD = 16;      // d_model of the fixture
constexpr int kV = 11;      // ten pieces and the blank
constexpr int kBlank = 10;  // the blank is the last id

// ---- model set-up ---------------------------------------------------------------------

// A fixture written, read, its tensors loaded on a CPU buffer and its decoder head built.
struct Head {
    // A failure is recorded and the constructor returns early with loaded still false, so a test
    // has to check loaded before it uses the weights. The object counts as constructed even then
    // and its destructor runs, which is why the raw handles below start out null.
    explicit Head(const TinyParakeet & m, bool load_data = true) {
        path = m.write(dir.file("m.gguf"));
        gguf_init_params gp = {};
        // With no_alloc the context receives only tensor descriptions. Hyperparameters and weight
        // pointers can be resolved from those, and the data is a separate step that load_data =
        // false leaves out.
        gp.no_alloc = true;
        gp.ctx = &ctx;
        gguf = gguf_init_from_file(path.c_str(), gp);
        if (gguf == nullptr || read_parakeet_hparams(gguf, hp) != VOCRIT_OK ||
            build_parakeet_weights(ctx, hp, w) != VOCRIT_OK) {
            ADD_FAILURE() << "fixture rejected";
            return;
        }
        if (load_data) {
            if (load_common::init_backends(VOCRIT_BACKEND_CPU, nullptr, "parakeet", plan) != VOCRIT_OK) {
                ADD_FAILURE() << "no CPU backend";
                return;
            }
            // The tensors need backend memory before their data can be streamed into it, so the
            // allocation comes first.
            buf = ggml_backend_alloc_ctx_tensors(ctx, plan.primary);
            if (buf == nullptr || load_common::stream_tensor_data(path, gguf, ctx, "parakeet") != VOCRIT_OK) {
                ADD_FAILURE() << "tensor data not loaded";
                return;
            }
        }
        loaded = true;
    }
    // Members are destroyed only after this body has run, so host is reset by hand to go before
    // the buffer and the contexts. The null checks cover a constructor that stopped half way.
    ~Head() {
        host.reset();
        safe_buffer_free(buf);
        if (ctx != nullptr) ggml_free(ctx);
        if (gguf != nullptr) gguf_free(gguf);
    }
    // Building is kept apart from loading so that a test can alter w in between. Each call starts
    // from a fresh HostDecoderWeights, and the object stays in place after a failed build so that
    // its state can still be inspected.
    vocrit_status build() {
        host = std::make_unique<HostDecoderWeights>();
        return build_host_decoder_weights(hp, w, *host);
    }

    // Declared first and therefore destroyed last, after the destructor body has released the
    // handles opened from the file inside it.
    TempDir dir;
    std::string path;
    gguf_context * gguf = nullptr;
    ggml_context * ctx = nullptr;
    ParakeetHParams hp;
    ParakeetWeights w;
    BackendPlan plan;
    ggml_backend_buffer_t buf = nullptr;
    // Covers the file, the weight pointers and, if asked for, the tensor data. It says nothing
    // about build().
    bool loaded = false;
    std::unique_ptr<HostDecoderWeights> host;
};

// A Head is returned even when loading failed, and a failed build is recorded as a test failure
// without ending the test. The Head sits on the heap because it owns raw handles and should not be
// copied.
std::unique_ptr<Head> built(const TinyParakeet & m) {
    auto h = std::make_unique<Head>(m);
    if (h->loaded) {
        EXPECT_EQ(h->build(), VOCRIT_OK);
    }
    return h;
}

// A ggml matrix [in, out] (out rows of `in` floats) with ones on the diagonal.
std::vector<float> identity(int in, int out) {
    // Row i starts at i * in, so the one for output i lies at i * in + i. For identity(16, 11) the
    // last one is at 10 * 16 + 10 = 170, and inputs 11..15 reach no output.
    std::vector<float> v(static_cast<size_t>(in) * out, 0.0f);
    for (int i = 0; i < std::min(in, out); ++i) {
        v[static_cast<size_t>(i) * in + i] = 1.0f;
    }
    return v;
}

std::vector<float> zeros(int n) { return std::vector<float>(static_cast<size_t>(n), 0.0f); }

// A TDT joint scores tokens and durations in one vector: 11 + 5 = 16 outputs by default and 12
// with a single duration. For another head it is just the 11 token scores.
int n_out_of(const TinyParakeet & m) {
    return kV + (m.head == "tdt" ? static_cast<int>(m.durations.size()) : 0);
}

// Joint logits = relu(encoder frame): the prediction does not reach them.
TinyParakeet identity_joint(const std::string & head, std::vector<int32_t> durations = {0, 1, 2, 3, 4}) {
    TinyParakeet m;
    m.head = head;
    m.durations = durations;
    // The hidden width has to equal the frame width for the encoder projection to be a full
    // identity. Because of the relu, a negative value in a frame would come out as 0, so scripts
    // that compare logits keep to values of zero or more.
    m.joint_hidden = kD;
    // N is computed after head and durations are set, since it depends on both. P is the predictor
    // width at this point; a caller that changes pred_hidden later has to replace
    // joint.pred.weight as well.
    const int J = kD, P = m.pred_hidden, N = n_out_of(m);
    m.set_values("joint.enc.weight", identity(kD, J));
    m.set_values("joint.enc.bias", zeros(J));
    m.set_values("joint.pred.weight", zeros(P * J));
    m.set_values("joint.pred.bias", zeros(J));
    m.set_values("joint.out.weight", identity(J, N));
    m.set_values("joint.out.bias", zeros(N));
    return m;
}

// The identity joint plus a predictor that, after token k, adds about 7.6 to the logit of
// token k + 1 (a one-layer LSTM whose cell copies a one-hot embedding; the joint shifts it by
// one place). Each token thus asks for its successor, and only a decoder that feeds every
// emitted token back (and keeps the prediction across blanks) reproduces the chain.
TinyParakeet chain(const std::string & head, std::vector<int32_t> durations = {0, 1, 2, 3, 4}) {
    TinyParakeet m = identity_joint(head, durations);
    const int P = 16, J = kD;
    // Widening the predictor gives each of the 11 token ids a hidden unit of its own. The pred
    // weight from identity_joint was sized for the former width, so it is replaced next; its bias
    // depends only on J and stays.
    m.pred_hidden = P;
    m.set_values("joint.pred.weight", [&] {
        std::vector<float> v = zeros(P * J);
        // Row k + 1 reads hidden unit k, which is the shift by one place. After token 9 the push
        // lands on index 10, the blank, and that is how the chain comes to an end.
        for (int k = 0; k + 1 < J; ++k) v[static_cast<size_t>(k + 1) * P + k] = 10.0f;
        return v;
    }());
    m.set_values("pred.embed.weight", [&] {
        std::vector<float> v = zeros(P * kV);
        // Token k becomes 10 at position k and 0 elsewhere, large enough for the cell's tanh to
        // saturate near 1.
        for (int k = 0; k < kV; ++k) v[static_cast<size_t>(k) * P + k] = 10.0f;
        return v;
    }());
    m.set_values("pred.lstm.0.Wx", [&] {
        std::vector<float> v = zeros(P * 4 * P);
        // The four gates are stacked as blocks of P rows in the order input, forget, cell, output,
        // so the cell block starts at row 2 * P. The input drives only that block; the other gates
        // depend on their bias alone.
        for (int j = 0; j < P; ++j) v[static_cast<size_t>(2 * P + j) * P + j] = 1.0f;  // cell input gate block
        return v;
    }());
    m.set_values("pred.lstm.0.Wh", zeros(P * 4 * P));
    m.set_values("pred.lstm.0.bias", [&] {
        std::vector<float> v = zeros(4 * P);
        for (int j = 0; j < P; ++j) {
            // With a bias of 10 a gate is sigmoid(10), about 0.99995, and with -10 about 0.00005.
            // The cell is then close to tanh(10) = 1 and the hidden unit close to tanh(1) = 0.76,
            // which the joint weight of 10 turns into the push of 7.6.
            v[static_cast<size_t>(j)] = 10.0f;           // input gate open
            // Shutting the forget gate drops the older tokens from the cell, so the push depends
            // on the last token fed in and not on the whole history.
            v[static_cast<size_t>(P + j)] = -10.0f;      // forget gate shut
            v[static_cast<size_t>(3 * P + j)] = 10.0f;   // output gate open
        }
        return v;
    }());
    return m;
}

// Encoder frames: T rows of kD floats.
struct Frames {
    explicit Frames(int T) : T(T), v(static_cast<size_t>(T) * kD, 0.0f) {}
    // The value is assigned, not added, so the last write to a position wins. Returning the frames
    // lets a script chain its calls, for instance a tdt() call followed by a set() that raises the
    // same blank from 5 to 20.
    Frames & set(int t, int i, float x) {
        v[static_cast<size_t>(t) * kD + i] = x;
        return *this;
    }
    // Logit 5 for a token (or the blank) and for a duration (by its index among durations).
    Frames & tdt(int t, int token, int dur_index) { return set(t, token, 5.0f).set(t, kV + dur_index, 5.0f); }
    // Only the first kV values are returned. The duration scores stay out because token confidence
    // is taken over the tokens alone.
    std::vector<float> logits(int t) const {
        return std::vector<float>(v.begin() + static_cast<std::ptrdiff_t>(t) * kD,
                                  v.begin() + static_cast<std::ptrdiff_t>(t) * kD + kV);
    }
    int T;
    std::vector<float> v;
};

// 1 - H(softmax) / ln V, in double precision.
double ref_confidence(const std::vector<float> & logits) {
    // Subtracting the maximum keeps each exponential at or below 1, so large logits cannot
    // overflow.
    const double m = *std::max_element(logits.begin(), logits.end());
    double s = 0.0;
    for (float x : logits) s += std::exp(x - m);
    double H = 0.0;
    for (float x : logits) {
        const double p = std::exp(x - m) / s;
        // The small constant keeps the logarithm finite when a probability underflows to zero.
        H -= p * std::log(p + 1e-10);
    }
    // Uniform logits give about 0 and one dominating logit gives about 1. At least two logits are
    // needed, since ln 1 = 0 would make the divisor zero.
    return 1.0 - H / std::log(static_cast<double>(logits.size()));
}

// The expected part of a TdtToken. Confidence is left out because it needs a tolerance and is
// checked separately by the tests that care about it.
struct Tok {
    int id, frame, duration;
};

std::vector<Tok> repeat(Tok t, int n) { return std::vector<Tok>(static_cast<size_t>(n), t); }

// ASSERT_EQ leaves only this helper, not the calling test, so a caller that goes on to index the
// tokens has to bound its loop by both sizes.
void expect_tokens(const std::vector<TdtToken> & got, const std::vector<Tok> & want, const std::string & what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << what << " token " << i;
        EXPECT_EQ(got[i].frame, want[i].frame) << what << " token " << i;
        EXPECT_EQ(got[i].duration, want[i].duration) << what << " token " << i;
    }
}

// The iteration count from the decoder's debug line ("decoder: %d iters, ...").
int iterations(const LogCapture & log, const std::string & prefix) {
    for (const auto & [level, text] : log.lines) {
        int n = 0;
        // The prefix has to stand at the start of the line, which keeps "decoder: " from matching
        // a "decoder (rnnt): " line. The number is then parsed from just behind it, and the first
        // line that fits wins.
        if (text.rfind(prefix, 0) == 0 && std::sscanf(text.c_str() + prefix.size(), "%d iters", &n) == 1) {
            return n;
        }
    }
    // A missing line gives -1, which differs from any real count, so an expectation of 0 steps
    // still needs the line to be there.
    return -1;
}

// ---- TDT ------------------------------------------------------------------------------

struct TdtCase {
    const char * what;
    std::function<void(Frames &)> script;
    int T;
    // The step limit for one frame when global is false, where 0 means no limit. With global true
    // it is multiplied by the number of frames to give one budget for the whole decode, and 0 then
    // means no steps at all.
    int max_symbols;
    bool global;
    std::vector<Tok> want;
    vocrit_status status;
    int iters;  // -1: not checked
    // The start of the last logged error. With nullptr the row expects that no error was logged.
    const char * error;
};

TEST(ParakeetDecodeTdt, ScriptedFramesTable) {
    // In the first row frame 2 emits token 2 with duration 2, so the search lands on frame 4 and
    // the token scripted on frame 3 is not seen: frames 0, 1, 2 and 4 make 4 steps. In the global
    // row with limit 2, three frames give 3 * 2 = 6 steps, all spent on the zero-duration token of
    // frame 0. The two cap rows differ in their tokens: repeated blanks leave none, while repeated
    // tokens are kept although the call fails.
    const std::vector<TdtCase> rows = {
        {"tokens, blanks and skipped frames",
         [](Frames & f) { f.tdt(0, 1, 1).tdt(1, kBlank, 1).tdt(2, 2, 2).tdt(3, 5, 1).tdt(4, 3, 1); }, 5, 10, false,
         {{1, 0, 1}, {2, 2, 2}, {3, 4, 1}}, VOCRIT_OK, 4, nullptr},
        {"a zero-duration token stops at the per-frame limit",
         [](Frames & f) { f.tdt(0, 4, 0).tdt(1, kBlank, 1); }, 2, 10, false, repeat({4, 0, 0}, 10), VOCRIT_OK, 11,
         nullptr},
        {"a zero-duration blank costs as many steps as its repeats",
         [](Frames & f) { f.tdt(0, kBlank, 0).tdt(1, 6, 1); }, 2, 10, false, {{6, 1, 1}}, VOCRIT_OK, 11, nullptr},
        {"without a limit a zero-duration blank runs into the cap",
         [](Frames & f) { f.tdt(0, kBlank, 0); }, 1, 0, false, {}, VOCRIT_ERR_BACKEND, 1040,
         "parakeet decoder: hit iteration cap (1040) \xE2\x80\x94 pathological logits or loop bug"},
        {"without a limit zero-duration tokens repeat until the cap and stay",
         [](Frames & f) { f.tdt(0, 3, 0); }, 1, 0, false, repeat({3, 0, 0}, 1040), VOCRIT_ERR_BACKEND, 1040,
         "parakeet decoder: hit iteration cap (1040)"},
        {"a global budget of zero decodes nothing", [](Frames & f) { f.tdt(0, 2, 1).tdt(1, 3, 1); }, 2, 0, true, {},
         VOCRIT_OK, 0, nullptr},
        {"a global budget counts every step",
         [](Frames & f) { f.tdt(0, 5, 0).tdt(1, kBlank, 1).tdt(2, kBlank, 1); }, 3, 2, true, repeat({5, 0, 0}, 6),
         VOCRIT_OK, 6, nullptr},
        {"in global mode a zero-duration blank moves one frame",
         [](Frames & f) { f.tdt(0, kBlank, 0).tdt(1, 7, 2); }, 2, 10, true, {{7, 1, 2}}, VOCRIT_OK, 2, nullptr},
        {"equal logits: the lowest token and duration win",
         [](Frames & f) { f.set(0, 2, 5).set(0, 5, 5).set(0, kV + 1, 3).set(0, kV + 3, 3).tdt(1, kBlank, 1); }, 2,
         10, false, {{2, 0, 1}}, VOCRIT_OK, 2, nullptr},
    };
    // One head serves the whole table, since only the two limits vary and each row sets both
    // before decoding.
    auto head = built(identity_joint("tdt"));
    ASSERT_TRUE(head->loaded);
    for (const TdtCase & row : rows) {
        Frames f(row.T);
        row.script(f);
        head->host->max_symbols = row.max_symbols;
        head->host->global_budget = row.global;
        std::vector<TdtToken> tokens;
        // A new capture for each row, installed before the decode, so that the step count and the
        // errors belong to this row alone.
        LogCapture log;
        EXPECT_EQ(decode_tdt_greedy(*head->host, f.v.data(), row.T, kD, 1, tokens), row.status) << row.what;
        expect_tokens(tokens, row.want, row.what);
        if (row.iters >= 0) {
            EXPECT_EQ(iterations(log, "decoder: "), row.iters) << row.what;
        }
        if (row.error != nullptr) {
            ASSERT_FALSE(log.errors().empty()) << row.what;
            // Only the beginning is compared, so a row may give a shortened message, as the second
            // cap row does.
            EXPECT_EQ(log.errors().back().rfind(row.error, 0), 0u) << row.what << ": " << log.errors().back();
        } else {
            EXPECT_TRUE(log.errors().empty()) << row.what;
        }
        // The prediction does not reach the logits here, so the reference can be computed straight
        // from the frame on which the token was emitted. The double bound covers a token count
        // that did not match.
        for (size_t i = 0; i < tokens.size() && i < row.want.size(); ++i) {
            EXPECT_NEAR(tokens[i].confidence, ref_confidence(f.logits(tokens[i].frame)), 1e-6) << row.what;
        }
    }
}

TEST(ParakeetDecodeTdt, OneDurationValueIsAlwaysTaken) {
    // A single duration leaves the joint with 12 outputs, and duration index 0 now stands for 3
    // frames.
    auto head = built(identity_joint("tdt", {3}));
    ASSERT_TRUE(head->loaded);
    Frames f(5);
    // Token 1 moves the search from frame 0 to 3, and token 2 from 3 to 6, past the end. Token 9
    // on frame 4 must therefore not appear.
    f.tdt(0, 1, 0).tdt(3, 2, 0).tdt(4, 9, 0);
    std::vector<TdtToken> tokens;
    ASSERT_EQ(decode_tdt_greedy(*head->host, f.v.data(), f.T, kD, 1, tokens), VOCRIT_OK);
    expect_tokens(tokens, {{1, 0, 3}, {2, 3, 3}}, "one duration");
}

TEST(ParakeetDecodeTdt, EveryTokenIsFedBackAndBlanksKeepThePrediction) {
    auto head = built(chain("tdt"));
    ASSERT_TRUE(head->loaded);
    // Frame 0 starts the chain with token 1; frame 1's blank dominates (20 beats the 7.6 push);
    // frames 2 and 3 continue the chain from the prediction kept across that blank.
    Frames f(4);
    // On frame 0 nothing has been fed back yet, so token 1 wins with 6 against the blank's 5. On
    // frame 2 token 2 has only its push of 7.6, which still beats 5. A decoder that fed the blank
    // back or cleared its state on it would lose the chain there.
    f.set(0, 1, 6).tdt(0, kBlank, 1).tdt(1, kBlank, 1).set(1, kBlank, 20).tdt(2, kBlank, 1).tdt(3, kBlank, 1);
    // The thread count may change the speed of a decode but not its tokens.
    for (int threads : {1, 3}) {
        std::vector<TdtToken> tokens;
        ASSERT_EQ(decode_tdt_greedy(*head->host, f.v.data(), f.T, kD, threads, tokens), VOCRIT_OK);
        expect_tokens(tokens, {{1, 0, 1}, {2, 2, 1}, {3, 3, 1}}, "chain, threads " + std::to_string(threads));
    }
}

TEST(ParakeetDecodeTdt, BlankSkipAfterTokensOnTheSameFrame) {
    // Tokens 1..9 with duration 0 on frame 0, then the chain asks for the blank (duration 0):
    // with a limit of 20 the remaining 11 steps of the frame are counted in one go.
    auto head = built(chain("tdt"));
    ASSERT_TRUE(head->loaded);
    head->host->max_symbols = 20;
    Frames f(2);
    // Token 1 keeps its 6 on frame 0 through all the steps, but from the second step on the push
    // of 7.6 for the successor outbids it. After token 9 the blank has 5 + 7.6 = 12.6 and wins.
    f.set(0, 1, 6).tdt(0, kBlank, 0).tdt(1, kBlank, 1);
    std::vector<TdtToken> tokens;
    LogCapture log;
    ASSERT_EQ(decode_tdt_greedy(*head->host, f.v.data(), f.T, kD, 1, tokens), VOCRIT_OK);
    std::vector<Tok> want;
    for (int k = 1; k <= 9; ++k) want.push_back({k, 0, 0});
    expect_tokens(tokens, want, "blank skip");
    EXPECT_EQ(iterations(log, "decoder: "), 21);  // 9 tokens + 11 blank steps on frame 0, 1 on frame 1
}

// An hour's frames take seconds of steps: both searches ask the session's stop every few dozen
// steps, and once it says stop they end with 13 and ask no more; a stop that never says so
// leaves the tokens as they are without one. 300 frames of one token each (TDT, duration 1) or
// one blank each (RNN-T): 300 steps, asked at steps 0, 64, ..., 256.
TEST(ParakeetDecode, TheSearchesAskTheStopEveryFewDozenSteps) {
    // Counts the polls and says stop from number stop_at on. The counter keeps running after that,
    // so a search that polled again after being told to stop would show up as n > stop_at.
    struct Asks {
        int n = 0;
        int stop_at = 0;  // 0: never
        // Static because the poll is handed over as a plain function pointer, with the object
        // passed along as the untyped user argument.
        static bool ask(void * user) {
            auto * a = static_cast<Asks *>(user);
            ++a->n;
            return a->stop_at > 0 && a->n >= a->stop_at;
        }
    };
    for (const char * kind : {"tdt", "rnnt"}) {
        const bool tdt = std::string(kind) == "tdt";
        auto head = built(identity_joint(kind));
        ASSERT_TRUE(head->loaded);
        Frames f(300);
        for (int t = 0; t < f.T; ++t) {
            // The tokens cycle through 1..5, so none is the blank. Duration 1 gives one step per
            // frame.
            if (tdt) f.tdt(t, 1 + t % 5, 1);
            else f.set(t, kBlank, 5);
        }
        auto decode = [&](std::vector<TdtToken> & tokens, vocrit::CallStop * stop) {
            return tdt ? decode_tdt_greedy(*head->host, f.v.data(), f.T, kD, 1, tokens, stop)
                       : decode_rnnt_greedy(*head->host, f.v.data(), f.T, kD, 1, tokens, stop);
        };
        std::vector<TdtToken> plain;
        ASSERT_EQ(decode(plain, nullptr), VOCRIT_OK);
        // Stopping at ask 1 ends the search at step 0, and at ask 3 at step 128. The 0 lets it run
        // through all five asks.
        for (int stop_at : {1, 3, 0}) {
            SCOPED_TRACE(std::string(kind) + ", stop at ask " + std::to_string(stop_at));
            Asks asks;
            asks.stop_at = stop_at;
            vocrit::CallStop stop(0);
            stop.set_poll(&Asks::ask, &asks);
            std::vector<TdtToken> tokens;
            const vocrit_status st = decode(tokens, &stop);
            if (stop_at > 0) {
                EXPECT_EQ(st, VOCRIT_ERR_ABORTED);
                EXPECT_EQ(asks.n, stop_at);
            } else {
                ASSERT_EQ(st, VOCRIT_OK);
                // 300 steps with an ask at each multiple of 64 give asks at 0, 64, 128, 192 and
                // 256. Another polling interval or another number of frames changes this count.
                EXPECT_EQ(asks.n, 5);
                // For "tdt" this compares 300 tokens. For "rnnt" both lists are empty, as each
                // frame is a blank.
                ASSERT_EQ(tokens.size(), plain.size());
                for (size_t i = 0; i < tokens.size(); ++i) EXPECT_EQ(tokens[i].id, plain[i].id);
            }
        }
    }
}

// ---- RNN-T ----------------------------------------------------------------------------

TEST(ParakeetDecodeRnnt, IdentityJointTokensAndConfidences) {
    auto head = built(identity_joint("rnnt"));
    ASSERT_TRUE(head->loaded);
    EXPECT_EQ(head->host->max_symbols, 10);
    EXPECT_EQ(head->host->blank_id, kBlank);
    // A frame whose token wins is decoded ten times (the prediction does not reach the
    // logits) before the limit moves on; a blank frame moves on at once.
    Frames f(3);
    // Token 8 at 4 is a runner-up that lowers the confidence without changing the choice. The
    // steps are one blank, ten for token 7 and one more blank, which makes the 12 expected below.
    f.set(0, kBlank, 5).set(1, 7, 5).set(1, 8, 4).set(2, kBlank, 5);
    std::vector<TdtToken> tokens;
    LogCapture log;
    ASSERT_EQ(decode_rnnt_greedy(*head->host, f.v.data(), f.T, kD, 1, tokens), VOCRIT_OK);
    // An RNN-T head predicts no durations, and each of its tokens is reported with duration 1.
    expect_tokens(tokens, repeat({7, 1, 1}, 10), "rnnt identity");
    EXPECT_EQ(iterations(log, "decoder (rnnt): "), 12);
    for (const TdtToken & t : tokens) {
        EXPECT_NEAR(t.confidence, ref_confidence(f.logits(1)), 1e-6);
    }
}

TEST(ParakeetDecodeRnnt, ChainAcrossTheSymbolLimit) {
    auto head = built(chain("rnnt"));
    ASSERT_TRUE(head->loaded);
    Frames f(3);
    f.set(0, 1, 6);
    // Only the blank is written, so token 1 keeps the 6 that starts the chain on frame 0. On later
    // frames the successor's push of 7.6 beats the blank's 5 until token 9 has been emitted.
    for (int t = 0; t < 3; ++t) f.set(t, kBlank, 5);
    struct Row {
        int max_symbols;
        std::vector<Tok> want;
    };
    const std::vector<Row> rows = {
        // After token 9 the chain asks for the blank, which ends frame 0.
        {10, {{1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {8, 0, 1}, {9, 0, 1}}},
        // Four per frame; the chain carries on from the state committed on the frame before.
        {4, {{1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {5, 1, 1}, {6, 1, 1}, {7, 1, 1}, {8, 1, 1}, {9, 2, 1}}},
    };
    for (const Row & row : rows) {
        head->host->max_symbols = row.max_symbols;
        std::vector<TdtToken> tokens;
        ASSERT_EQ(decode_rnnt_greedy(*head->host, f.v.data(), f.T, kD, 2, tokens), VOCRIT_OK);
        expect_tokens(tokens, row.want, "limit " + std::to_string(row.max_symbols));
    }
}

TEST(ParakeetDecodeRnnt, StreamingChunksEqualOneWholeDecode) {
    auto head = built(chain("rnnt"));
    ASSERT_TRUE(head->loaded);
    head->host->max_symbols = 3;
    Frames f(5);
    f.set(0, 1, 6);
    for (int t = 0; t < 5; ++t) f.set(t, kBlank, 5);
    std::vector<TdtToken> whole;
    ASSERT_EQ(decode_rnnt_greedy(*head->host, f.v.data(), f.T, kD, 1, whole), VOCRIT_OK);
    // With three symbols per frame the chain puts tokens 1..3, 4..6 and 7..9 on frames 0, 1 and 2,
    // and frames 3 and 4 are blank. The count is checked so that the comparison with the chunks
    // cannot pass on two short lists.
    ASSERT_EQ(whole.size(), 9u);

    LstmState state;  // empty: a fresh stream
    LstmState predicted;
    // -1 means that no token has been emitted yet. The decoder updates this together with the two
    // states, so all three have to be passed on from chunk to chunk.
    int32_t last = -1;
    int handed_on = 0;
    std::vector<TdtToken> streamed;
    // The chunks have different lengths and the chain crosses both borders between them. The first
    // two end at the symbol limit on a token, the last one on a blank.
    const std::vector<std::pair<int, int>> chunks = {{0, 2}, {2, 1}, {3, 2}};
    for (const auto & [first, n] : chunks) {
        // The data pointer moves to the chunk's first frame, and first is passed as the frame
        // offset as well, so that the reported frames count from the start of the stream. The
        // tokens are appended to those of the earlier chunks.
        ASSERT_EQ(decode_rnnt_greedy_streaming(*head->host, f.v.data() + static_cast<size_t>(first) * kD, n, kD,
                                               state, last, predicted, first, 1, streamed),
                  VOCRIT_OK);
        ASSERT_FALSE(streamed.empty());
        // This also holds for the last chunk, which emits nothing: last stays at 9, the final
        // token of the chunk before.
        EXPECT_EQ(last, streamed.back().id);
        handed_on += predicted.h.empty() ? 0 : 1;
    }
    // A chunk that ended on a blank handed its step on to the next, which used it.
    EXPECT_GT(handed_on, 0);
    ASSERT_EQ(streamed.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(streamed[i].id, whole[i].id);
        EXPECT_EQ(streamed[i].frame, whole[i].frame);
        EXPECT_FLOAT_EQ(streamed[i].confidence, whole[i].confidence);
    }
}

TEST(ParakeetDecodeRnnt, StreamingCarriedStateRules) {
    auto head = built(chain("rnnt"));
    ASSERT_TRUE(head->loaded);
    // Two symbols per frame: a one-frame chunk ends after two tokens of the chain.
    head->host->max_symbols = 2;
    // These frames show what the decoder remembers. With the chain alive the push of 7.6 beats the
    // blank's 5 on plain but not the 20 on silent; with the state forgotten plain yields only a
    // blank.
    Frames plain(1);
    plain.set(0, kBlank, 5);
    Frames silent(1);
    silent.set(0, kBlank, 20);
    Frames start(1);
    start.set(0, 1, 6).set(0, kBlank, 5);

    // The start chunk and the silent chunk bring these to a known point: token 2 emitted last and
    // the step on it already computed. The blocks below work on copies, so each begins from that
    // same point.
    LstmState state, predicted;
    int32_t last = -1;
    std::vector<TdtToken> tokens;
    ASSERT_EQ(decode_rnnt_greedy_streaming(*head->host, start.v.data(), 1, kD, state, last, predicted, 0, 1, tokens),
              VOCRIT_OK);
    expect_tokens(tokens, {{1, 0, 1}, {2, 0, 1}}, "start");
    ASSERT_EQ(last, 2);
    // The chunk ended at the symbol limit, before a step on its last token.
    EXPECT_TRUE(predicted.h.empty());

    // A chunk that emits nothing leaves the carried token as it was, and hands on its step.
    tokens.clear();
    ASSERT_EQ(decode_rnnt_greedy_streaming(*head->host, silent.v.data(), 1, kD, state, last, predicted, 1, 1, tokens),
              VOCRIT_OK);
    EXPECT_TRUE(tokens.empty());
    EXPECT_EQ(last, 2);
    // One entry per predictor layer, and the fixture has one layer. It holds the step on token 2,
    // which the next chunk can use instead of computing it again.
    EXPECT_EQ(predicted.h.size(), 1u);

    // The carried state continues the chain, with the step handed on and without it.
    for (const bool hand_on : {true, false}) {
        // The handed-on step only saves work, so both runs have to give tokens 3 and 4.
        LstmState s = state;
        LstmState p = hand_on ? predicted : LstmState{};
        int32_t l = last;
        tokens.clear();
        ASSERT_EQ(decode_rnnt_greedy_streaming(*head->host, plain.v.data(), 1, kD, s, l, p, 2, 1, tokens), VOCRIT_OK);
        expect_tokens(tokens, {{3, 2, 1}, {4, 2, 1}}, hand_on ? "carried with its step" : "carried");
        EXPECT_EQ(l, 4);
    }
    // A state of the wrong shape is reset and the carried token and step forgotten: nothing
    // follows.
    {
        LstmState s;
        // Two layers where the model has one. The carried token 5 would ask for token 6 if it were
        // still used, so an empty result shows that it was dropped along with the state.
        s.reset(2, 16);
        LstmState p = predicted;
        int32_t l = 5;
        tokens.clear();
        ASSERT_EQ(decode_rnnt_greedy_streaming(*head->host, plain.v.data(), 1, kD, s, l, p, 2, 1, tokens), VOCRIT_OK);
        EXPECT_TRUE(tokens.empty());
        EXPECT_EQ(l, -1);
        // The state comes back in the model's own shape, one layer of 16 units, ready for the next
        // chunk.
        EXPECT_EQ(s.h.size(), 1u);
        EXPECT_EQ(s.h[0].size(), 16u);
    }
    // A step of the wrong shape is not used: the chunk takes its own.
    {
        LstmState s = state;
        LstmState p;
        // Only the step has the wrong shape here. State and token are valid, so the chain must go
        // on exactly as it does without a step.
        p.reset(2, 16);
        int32_t l = last;
        tokens.clear();
        ASSERT_EQ(decode_rnnt_greedy_streaming(*head->host, plain.v.data(), 1, kD, s, l, p, 2, 1, tokens), VOCRIT_OK);
        expect_tokens(tokens, {{3, 2, 1}, {4, 2, 1}}, "a misshapen step");
    }
    // A failed chunk leaves the caller's state, token and step untouched.
    {
        LstmState s = state;
        LstmState p = predicted;
        int32_t l = last;
        tokens.clear();
        // The width is off by one and frame 2 would otherwise emit tokens 3 and 4, so any early
        // write to the caller's values would show in the checks that follow.
        EXPECT_EQ(decode_rnnt_greedy_streaming(*head->host, plain.v.data(), 1, kD + 1, s, l, p, 2, 1, tokens),
                  VOCRIT_ERR_INVALID_ARG);
        EXPECT_EQ(l, 2);
        EXPECT_EQ(s.h, state.h);
        EXPECT_EQ(s.c, state.c);
        EXPECT_EQ(p.h, predicted.h);
    }
}

// ---- argument checks, all decoders ------------------------------------------------------

TEST(ParakeetDecode, ArgumentChecks) {
    // One model per kind of head, because each decoder needs the matching one. The CTC model keeps
    // the fixture's own weights, since no row gets as far as a result.
    auto tdt = built(identity_joint("tdt"));
    auto rnnt = built(identity_joint("rnnt"));
    TinyParakeet c;
    c.head = "ctc";
    auto ctc = built(c);
    ASSERT_TRUE(tdt->loaded && rnnt->loaded && ctc->loaded);
    Frames f(2);
    // Shared by both streaming wrappers. This is enough because each row is meant to be rejected.
    LstmState state, predicted;
    int32_t last = -1;
    using Decode = std::function<vocrit_status(const float *, int, int, std::vector<TdtToken> &)>;
    // One row is one call. Frames, count and width are passed separately so that each can be wrong
    // alone, and a null error means that only the status is checked.
    struct Row {
        const char * what;
        Decode decode;
        const float * enc;
        int T;
        int d_enc;
        vocrit_status status;
        const char * error;
    };
    // The wrappers bring the decoders' different parameter lists to one signature, so that a
    // single loop can run the whole table.
    const Decode d_tdt = [&](const float * e, int T, int d, std::vector<TdtToken> & t) {
        return decode_tdt_greedy(*tdt->host, e, T, d, 1, t);
    };
    const Decode d_rnnt = [&](const float * e, int T, int d, std::vector<TdtToken> & t) {
        return decode_rnnt_greedy(*rnnt->host, e, T, d, 1, t);
    };
    const Decode d_stream = [&](const float * e, int T, int d, std::vector<TdtToken> & t) {
        return decode_rnnt_greedy_streaming(*rnnt->host, e, T, d, state, last, predicted, 0, 1, t);
    };
    const Decode d_stream_tdt = [&](const float * e, int T, int d, std::vector<TdtToken> & t) {
        return decode_rnnt_greedy_streaming(*tdt->host, e, T, d, state, last, predicted, 0, 1, t);
    };
    const Decode d_ctc = [&](const float * e, int T, int d, std::vector<TdtToken> & t) {
        return decode_ctc_greedy(*ctc->host, e, T, d, 1, t);
    };
    const float * e = f.v.data();
    const std::vector<Row> rows = {
        {"tdt: no frames", d_tdt, e, 0, kD, VOCRIT_ERR_INVALID_ARG, nullptr},
        {"tdt: null frames", d_tdt, nullptr, 2, kD, VOCRIT_ERR_INVALID_ARG, nullptr},
        {"tdt: width", d_tdt, e, 2, 8, VOCRIT_ERR_INVALID_ARG,
         "parakeet decoder: enc d_model mismatch (got 8, expected 16)"},
        {"rnnt: width", d_rnnt, e, 2, 8, VOCRIT_ERR_INVALID_ARG,
         "parakeet decoder (rnnt): enc d_model mismatch (got 8, expected 16)"},
        {"rnnt: no width", d_rnnt, e, 2, 0, VOCRIT_ERR_INVALID_ARG, nullptr},
        {"stream: width", d_stream, e, 2, 8, VOCRIT_ERR_INVALID_ARG,
         "parakeet decoder (rnnt-stream): enc d_model mismatch (got 8, expected 16)"},
        {"stream: TDT head", d_stream_tdt, e, 2, kD, VOCRIT_ERR_NOT_IMPLEMENTED,
         "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is not RNN-T"},
        {"ctc: width", d_ctc, e, 2, 8, VOCRIT_ERR_INVALID_ARG,
         "parakeet decoder (ctc): enc d_model mismatch (got 8, expected 16)"},
        {"ctc: no frames", d_ctc, e, -1, kD, VOCRIT_ERR_INVALID_ARG, nullptr},
        {"ctc: null frames", d_ctc, nullptr, 2, kD, VOCRIT_ERR_INVALID_ARG, nullptr},
    };
    for (const Row & row : rows) {
        std::vector<TdtToken> tokens;
        LogCapture log;
        EXPECT_EQ(row.decode(row.enc, row.T, row.d_enc, tokens), row.status) << row.what;
        // A rejected argument leaves the output empty, unlike the iteration cap of the TDT search,
        // which fails but keeps the tokens found so far.
        EXPECT_TRUE(tokens.empty()) << row.what;
        if (row.error != nullptr) {
            EXPECT_TRUE(log.contains(row.error)) << row.what;
        }
    }
}

// ---- CTC ------------------------------------------------------------------------------

// Class scores = the first 11 values of each frame.
TinyParakeet identity_ctc() {
    TinyParakeet m;
    m.head = "ctc";
    // The matrix is 16 wide and 11 high, so the last five values of a frame have no influence on
    // the scores.
    m.set_values("head.ctc.weight", identity(kD, kV));
    m.set_values("head.ctc.bias", zeros(kV));
    return m;
}

TEST(ParakeetDecodeCtc, CollapsesRepeatsAndDropsBlanks) {
    auto head = built(identity_ctc());
    ASSERT_TRUE(head->loaded);
    EXPECT_EQ(head->host->n_classes, kV);
    EXPECT_EQ(head->host->blank_id, kBlank);
    struct Row {
        const char * what;
        std::vector<int> classes;  // per frame, logit 5; -1: two classes (4 and 7) tie
        std::vector<Tok> want;
    };
    // In the first row the second 2 falls into the run of the first, while the blank on frame 2
    // lets the 2 on frame 3 count as new. A token carries the frame on which its run starts, and
    // its duration is 1 however long the run is.
    const std::vector<Row> rows = {
        {"a a blank a b b", {2, 2, kBlank, 2, 3, 3}, {{2, 0, 1}, {2, 3, 1}, {3, 4, 1}}},
        {"all blank", {kBlank, kBlank}, {}},
        {"a tie takes the lower class", {-1, -1, 9}, {{4, 0, 1}, {9, 2, 1}}},
    };
    for (const Row & row : rows) {
        Frames f(static_cast<int>(row.classes.size()));
        for (int t = 0; t < f.T; ++t) {
            // Giving 4 and 7 the same score tests the tie rule. It has to choose 4 on both frames,
            // or the two would not collapse into one token.
            if (row.classes[static_cast<size_t>(t)] < 0) {
                f.set(t, 4, 5).set(t, 7, 5);
            } else {
                f.set(t, row.classes[static_cast<size_t>(t)], 5);
            }
        }
        std::vector<TdtToken> tokens;
        // A thread count of 0 is passed on purpose here, and the decode has to succeed with it.
        ASSERT_EQ(decode_ctc_greedy(*head->host, f.v.data(), f.T, kD, 0, tokens), VOCRIT_OK) << row.what;
        expect_tokens(tokens, row.want, row.what);
        for (const TdtToken & t : tokens) {
            // The class posterior: e^5 over e^5 plus the other classes' e^0 (two at e^5 on a tie).
            const bool tie = row.classes[static_cast<size_t>(t.frame)] < 0;
            // CTC confidence is the probability of the winning class, not the entropy measure of
            // the other decoders. With e^5 = 148.4 it is 148.4 / 158.4 = 0.937, and on a tie 148.4
            // / 305.8 = 0.485.
            const double want = tie ? std::exp(5.0) / (2 * std::exp(5.0) + 9) : std::exp(5.0) / (std::exp(5.0) + 10);
            EXPECT_NEAR(t.confidence, want, 1e-6) << row.what;
        }
    }
}

TEST(ParakeetDecodeCtc, DominatingBiasGivesOneCertainToken) {
    TinyParakeet m;
    m.head = "ctc";
    std::vector<float> bias = zeros(kV);
    // Inputs and weights are small next to a bias of 100, so class 6 wins on all six frames. The
    // repeats collapse into one token on frame 0, and its probability rounds to 1 in single
    // precision.
    bias[6] = 100.0f;
    m.set_values("head.ctc.bias", bias);  // the weights stay random
    auto head = built(m);
    ASSERT_TRUE(head->loaded);
    // A fixed seed makes each run see the same frames.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Frames f(6);
    for (float & x : f.v) x = u(rng);
    std::vector<TdtToken> tokens;
    ASSERT_EQ(decode_ctc_greedy(*head->host, f.v.data(), f.T, kD, 1, tokens), VOCRIT_OK);
    expect_tokens(tokens, {{6, 0, 1}}, "dominating bias");
    EXPECT_FLOAT_EQ(tokens[0].confidence, 1.0f);
}

// ---- the steps against a double-precision reference -----------------------------------

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

TEST(ParakeetDecodeSteps, PredictorMatchesTheLstmEquations) {
    TinyParakeet m;
    // Two layers, so that the passing of one layer's output to the next is covered as well.
    m.pred_layers = 2;
    auto head = built(m);
    ASSERT_TRUE(head->loaded);
    const int H = m.pred_hidden, L = m.pred_layers;
    const std::vector<float> emb = m.values("pred.embed.weight");
    std::vector<std::vector<float>> Wx, Wh, b;
    for (int l = 0; l < L; ++l) {
        const std::string p = "pred.lstm." + std::to_string(l) + ".";
        Wx.push_back(m.values(p + "Wx"));
        Wh.push_back(m.values(p + "Wh"));
        b.push_back(m.values(p + "bias"));
    }
    // Gates in the order input, forget, cell, output.
    auto ref_step = [&](int token, std::vector<std::vector<double>> & h, std::vector<std::vector<double>> & c) {
        std::vector<double> x(static_cast<size_t>(H), 0.0);
        // -1 stands for the start, where nothing has been emitted; the predictor then gets an
        // all-zero input instead of an embedding row.
        if (token >= 0) {
            for (int i = 0; i < H; ++i) x[static_cast<size_t>(i)] = emb[static_cast<size_t>(token * H + i)];
        }
        for (int l = 0; l < L; ++l) {
            // All gates are computed before h and c change, because each of them reads the hidden
            // state of the step before. Writing h inside this loop would mix old and new values.
            std::vector<double> gates(static_cast<size_t>(4 * H));
            for (int r = 0; r < 4 * H; ++r) {
                double s = b[l][static_cast<size_t>(r)];
                for (int i = 0; i < H; ++i) {
                    s += Wx[l][static_cast<size_t>(r * H + i)] * x[static_cast<size_t>(i)] +
                         Wh[l][static_cast<size_t>(r * H + i)] * h[l][static_cast<size_t>(i)];
                }
                gates[static_cast<size_t>(r)] = s;
            }
            for (int j = 0; j < H; ++j) {
                const double ig = sigmoid(gates[static_cast<size_t>(j)]);
                const double fg = sigmoid(gates[static_cast<size_t>(H + j)]);
                const double gg = std::tanh(gates[static_cast<size_t>(2 * H + j)]);
                const double og = sigmoid(gates[static_cast<size_t>(3 * H + j)]);
                // The cell is updated first, as the hidden state in the next line is taken from
                // the new cell.
                c[l][static_cast<size_t>(j)] = fg * c[l][static_cast<size_t>(j)] + ig * gg;
                h[l][static_cast<size_t>(j)] = og * std::tanh(c[l][static_cast<size_t>(j)]);
            }
            // The next layer takes this layer's new hidden state as its input.
            x = h[l];
        }
    };

    PredGraph g;
    ASSERT_TRUE(build_pred_graph(g, head->host->predictor, 2));
    // a is the state committed so far, and the step writes its result into bst. Only a gets its
    // shape here; bst starts empty and is sized by the first step.
    LstmState a, bst;
    a.reset(L, H);
    std::vector<std::vector<double>> rh(static_cast<size_t>(L), std::vector<double>(static_cast<size_t>(H), 0.0));
    std::vector<std::vector<double>> rc = rh;
    std::vector<float> embed;
    // The start, two pieces and the blank id 10, the last row of the table. The states carry over,
    // so from the second token on the recurrent weights and the forget gate matter too.
    for (int token : {-1, 3, 7, 10}) {
        const float * top = predictor_step_ggml(head->host->predictor, g, token, a, bst, embed);
        ASSERT_NE(top, nullptr);
        ref_step(token, rh, rc);
        for (int l = 0; l < L; ++l) {
            for (int j = 0; j < H; ++j) {
                EXPECT_NEAR(bst.h[static_cast<size_t>(l)][static_cast<size_t>(j)], rh[l][static_cast<size_t>(j)],
                            1e-5)
                    << "token " << token << " layer " << l;
                EXPECT_NEAR(bst.c[static_cast<size_t>(l)][static_cast<size_t>(j)], rc[l][static_cast<size_t>(j)],
                            1e-5)
                    << "token " << token << " layer " << l;
            }
        }
        // The returned pointer is not a copy: it points into bst at the hidden state of the top
        // layer.
        EXPECT_EQ(top, bst.h.back().data());
        // Swapping commits the step, so the next token continues from it, and the old state
        // becomes the output buffer.
        std::swap(a, bst);
    }
    // A token outside the vocabulary never reaches the embedding table.
    LogCapture log;
    // Valid ids run from 0 to 10, so 11 is the first one past the end.
    EXPECT_EQ(predictor_step_ggml(head->host->predictor, g, kV, a, bst, embed), nullptr);
    EXPECT_TRUE(log.contains("outside the predictor vocabulary"));
}

TEST(ParakeetDecodeSteps, JointMatchesTheEquationsForEachActivation) {
    TinyParakeet m;  // random joint weights, d_model 16, joint 8, predictor 8, 16 outputs
    auto head = built(m);
    ASSERT_TRUE(head->loaded);
    HostJoint & joint = head->host->joint;
    const int D = kD, J = m.joint_hidden, H = m.pred_hidden, N = joint.n_out;
    const std::vector<float> enc_w = m.values("joint.enc.weight"), enc_b = m.values("joint.enc.bias");
    const std::vector<float> pred_w = m.values("joint.pred.weight"), pred_b = m.values("joint.pred.bias");
    const std::vector<float> out_w = m.values("joint.out.weight"), out_b = m.values("joint.out.bias");

    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const int T = 3;
    std::vector<float> enc(static_cast<size_t>(T * D)), g(static_cast<size_t>(H));
    for (float & x : enc) x = u(rng);
    for (float & x : g) x = u(rng);

    PredGraph pg;
    // Only the backend of this graph is used here; the joint needs one to run on.
    ASSERT_TRUE(build_pred_graph(pg, head->host->predictor, 1));
    std::vector<float> proj;
    // The encoder half of the joint is projected once for all frames, with its bias included.
    // Later steps only pick the row of their frame.
    ASSERT_TRUE(precompute_enc_proj_ggml(joint, pg.backend, enc.data(), T, D, proj));
    ASSERT_EQ(proj.size(), static_cast<size_t>(T * J));
    std::vector<double> ref_proj(static_cast<size_t>(T * J));
    for (int t = 0; t < T; ++t) {
        for (int j = 0; j < J; ++j) {
            double s = enc_b[static_cast<size_t>(j)];
            for (int d = 0; d < D; ++d) s += enc_w[static_cast<size_t>(j * D + d)] * enc[static_cast<size_t>(t * D + d)];
            ref_proj[static_cast<size_t>(t * J + j)] = s;
            EXPECT_NEAR(proj[static_cast<size_t>(t * J + j)], s, 1e-5);
        }
    }

    const std::string saved = joint.activation;
    for (const char * act : {"relu", "sigmoid", "tanh"}) {
        // The activation becomes part of the graph when it is built, so it is changed first and
        // the graph is built anew for each value.
        joint.activation = act;
        JointGraph jg;
        ASSERT_TRUE(build_joint_graph(jg, joint, pg.backend));
        std::vector<float> logits;
        // A middle frame is taken so that a step reading from the wrong row offset would give
        // other logits.
        const int t = 1;
        ASSERT_TRUE(joint_step(joint, jg, proj.data() + t * J, g.data(), logits));
        for (int o = 0; o < N; ++o) {
            double s = out_b[static_cast<size_t>(o)];
            for (int j = 0; j < J; ++j) {
                // The encoder bias is already inside the projection, so only the predictor's bias
                // is added. Both halves are summed before the activation is applied.
                double z = ref_proj[static_cast<size_t>(t * J + j)] + pred_b[static_cast<size_t>(j)];
                for (int i = 0; i < H; ++i) z += pred_w[static_cast<size_t>(j * H + i)] * g[static_cast<size_t>(i)];
                const double a = std::string(act) == "relu" ? std::max(0.0, z)
                                 : std::string(act) == "sigmoid" ? sigmoid(z)
                                                                 : std::tanh(z);
                s += out_w[static_cast<size_t>(o * J + j)] * a;
            }
            EXPECT_NEAR(logits[static_cast<size_t>(o)], s, 1e-5) << act << " output " << o;
        }
    }
    // The test writes to the head's own joint, so the activation is put back once the loop is
    // done.
    joint.activation = saved;
}

TEST(ParakeetDecodeSteps, TokenConfidence) {
    // One buffer is reused for 11, 4 and 1 logits, so left-over contents of a longer call must not
    // affect a shorter one.
    std::vector<float> scratch;
    const std::vector<float> equal(11, 0.3f);
    EXPECT_NEAR(token_confidence(equal.data(), 11, scratch), 0.0f, 1e-6);
    std::vector<float> dominant(11, 0.0f);
    dominant[4] = 40.0f;
    EXPECT_NEAR(token_confidence(dominant.data(), 11, scratch), 1.0f, 1e-6);
    const std::vector<float> mixed = {1.0f, 2.0f, -1.0f, 0.5f};
    EXPECT_NEAR(token_confidence(mixed.data(), 4, scratch), ref_confidence(mixed), 1e-6);
    const float one = 7.0f;
    // With one class the entropy and ln 1 are both zero, and the formula would divide zero by
    // zero. The value 1 is therefore a case of its own and is compared exactly.
    EXPECT_EQ(token_confidence(&one, 1, scratch), 1.0f);
}

// ---- building the head ------------------------------------------------------------------

TEST(ParakeetDecodeWeights, SixteenBitWeightsAreConvertedAndUploaded) {
    TinyParakeet m;
    m.matrix_type = GGML_TYPE_F16;
    auto head = built(m);
    ASSERT_TRUE(head->loaded);
    const HostPredictor & p = head->host->predictor;
    ASSERT_TRUE(p.ready);
    // The expected values go through half precision and back. Widening to 32 bits loses nothing,
    // so the comparisons below can be exact.
    auto as_f16 = [](const std::vector<float> & v) {
        std::vector<float> r;
        for (float x : v) r.push_back(ggml_fp16_to_fp32(ggml_fp32_to_fp16(x)));
        return r;
    };
    EXPECT_EQ(p.embedding, as_f16(m.values("pred.embed.weight")));
    // The layer weights live on the predictor's buffer; the staging copies are gone.
    ASSERT_EQ(p.layers.size(), 1u);
    EXPECT_TRUE(p.layers[0].Wx.empty());
    std::vector<float> wx(static_cast<size_t>(ggml_nelements(p.layers[0].Wx_t)));
    // The size is given in bytes and counts four per element, so this relies on the uploaded
    // tensor being 32-bit float although the file holds F16.
    ggml_backend_tensor_get(p.layers[0].Wx_t, wx.data(), 0, wx.size() * sizeof(float));
    EXPECT_EQ(wx, as_f16(m.values("pred.lstm.0.Wx")));
    const HostJoint & j = head->host->joint;
    ASSERT_TRUE(j.ready);
    std::vector<float> ow(static_cast<size_t>(ggml_nelements(j.out_w_t)));
    ggml_backend_tensor_get(j.out_w_t, ow.data(), 0, ow.size() * sizeof(float));
    EXPECT_EQ(ow, as_f16(m.values("joint.out.weight")));
    EXPECT_EQ(head->host->durations, m.durations);
    EXPECT_EQ(head->host->blank_id, kBlank);
    EXPECT_EQ(j.n_out, 16);
}

TEST(ParakeetDecodeWeights, RejectionTable) {
    struct Row {
        const char * what;
        const char * head;
        // Changes the resolved tensor pointers after loading. The tensors belong to the ggml
        // context, so replacing or clearing a pointer here frees nothing and leaks nothing.
        std::function<void(ParakeetWeights &)> mutate;
        vocrit_status status;
        const char * message;
    };
    // Most replacements have a different element count, such as 16 * 8 = 128 against 11 * 8 = 88
    // for the embedding. The joint output row is different: [16, 8] and [8, 16] both hold 128
    // values, so a check of the count alone would let the transposed shape through.
    const std::vector<Row> rows = {
        {"no embedding", "tdt", [](ParakeetWeights & w) { w.predictor.embedding = nullptr; }, VOCRIT_ERR_GGUF_LOAD,
         "parakeet decoder: read_tensor_to_f32: null tensor"},
        {"embedding of another size", "tdt", [](ParakeetWeights & w) { w.predictor.embedding = w.joint_enc_w; },
         VOCRIT_ERR_GGUF_LOAD, "parakeet decoder: pred.embed.weight size 128 != pred_vocab*pred_hidden 88"},
        {"LSTM bias of another size", "rnnt", [](ParakeetWeights & w) { w.predictor.layers[0].bias = w.joint_enc_b; },
         VOCRIT_ERR_GGUF_LOAD, "parakeet decoder: pred.lstm.0 bias wrong size"},
        {"LSTM weight of another size", "rnnt", [](ParakeetWeights & w) { w.predictor.layers[0].Wh = w.joint_enc_w; },
         VOCRIT_ERR_GGUF_LOAD, "parakeet decoder: pred.lstm.0 Wx/Wh wrong size"},
        {"no joint output weight", "tdt", [](ParakeetWeights & w) { w.joint_out_w = nullptr; }, VOCRIT_ERR_GGUF_LOAD,
         "parakeet decoder: joint out_w missing"},
        {"joint output weight of another shape", "tdt", [](ParakeetWeights & w) { w.joint_out_w = w.joint_enc_w; },
         VOCRIT_ERR_GGUF_LOAD, "parakeet decoder: out_w ne [16,8] != [joint_h=8, joint_n=16]"},
        {"CTC bias of another size", "ctc", [](ParakeetWeights & w) { w.ctc_b = w.pre_out_b; }, VOCRIT_ERR_GGUF_LOAD,
         "parakeet decoder: head.ctc.bias size 16 != n_classes 11"},
        {"CTC weight of another size", "ctc", [](ParakeetWeights & w) { w.ctc_w = w.blocks[0].attn_q_w; },
         VOCRIT_ERR_GGUF_LOAD, "parakeet decoder: head.ctc.weight size 256 != n_classes*d_enc 176"},
    };
    for (const Row & row : rows) {
        TinyParakeet m;
        m.head = row.head;
        // Built by hand instead of through built(), because the change has to fall between loading
        // and building.
        Head head(m);
        ASSERT_TRUE(head.loaded) << row.what;
        row.mutate(head.w);
        LogCapture log;
        EXPECT_EQ(head.build(), row.status) << row.what;
        ASSERT_FALSE(log.errors().empty()) << row.what;
        // The first error is compared in full, so the check that names the bad tensor has to be
        // the first to report.
        EXPECT_EQ(log.errors().front(), row.message) << row.what;
    }
}

TEST(ParakeetDecodeWeights, TensorsWithoutDataAreRefusedNotRead) {
    TinyParakeet m;
    // The tensors have a shape and a type but no memory, so reading them would go through a null
    // pointer. The embedding is the one named in the error.
    Head head(m, /*load_data=*/false);
    ASSERT_TRUE(head.loaded);
    LogCapture log;
    EXPECT_EQ(head.build(), VOCRIT_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("parakeet decoder: tensor \"pred.embed.weight\" has no data"));
    // The partly built object must not look usable, so ready stays false after the failure.
    EXPECT_FALSE(head.host->predictor.ready);
}

// ---- dumps (a process of its own with VOCRIT_DUMP_DIR set) ------------------------------

TEST(ParakeetDecodeDumps, FirstStepsAreDumpedAndDecisionsStay) {
    if (!debug::init()) {
        // The skip also leaves the test body, so nothing below runs without a dump directory.
        GTEST_SKIP() << "VOCRIT_DUMP_DIR not set";
    }
    namespace fs = std::filesystem;
    const fs::path dir = debug::dump_dir();
    fs::create_directories(dir);

    auto tdt = built(identity_joint("tdt"));
    ASSERT_TRUE(tdt->loaded);
    Frames f(5);
    // The same script as the first row of the TDT table, so dumping must leave its three tokens as
    // they are there.
    f.tdt(0, 1, 1).tdt(1, kBlank, 1).tdt(2, 2, 2).tdt(3, 5, 1).tdt(4, 3, 1);
    std::vector<TdtToken> tokens;
    ASSERT_EQ(decode_tdt_greedy(*tdt->host, f.v.data(), f.T, kD, 1, tokens), VOCRIT_OK);
    expect_tokens(tokens, {{1, 0, 1}, {2, 2, 2}, {3, 4, 1}}, "tdt with dumps");
    for (const TdtToken & t : tokens) {
        EXPECT_NEAR(t.confidence, ref_confidence(f.logits(t.frame)), 1e-5);
    }
    for (const char * name : {"dec.embed.0", "dec.lstm.0.h.0", "dec.lstm.0.c.0", "dec.joint.0"}) {
        EXPECT_TRUE(fs::exists(dir / (std::string(name) + ".f32"))) << name;
    }
    // The joint output is dumped as log-probabilities.
    std::vector<unsigned char> raw = testing::read_bytes((dir / "dec.joint.0.f32").string());
    // One step of the joint gives 11 token and 5 duration scores. The sum checked below runs over
    // all 16, so they are normalised together and not as two groups.
    ASSERT_EQ(raw.size(), 16 * sizeof(float));
    std::vector<float> joint(16);
    std::memcpy(joint.data(), raw.data(), raw.size());
    double s = 0.0;
    for (float x : joint) s += std::exp(static_cast<double>(x));
    EXPECT_NEAR(s, 1.0, 1e-5);

    auto ctc = built(identity_ctc());
    ASSERT_TRUE(ctc->loaded);
    Frames c(3);
    c.set(0, 2, 5).set(1, kBlank, 5).set(2, 2, 5);
    // The decoders append to the list they are given, so the TDT tokens have to go before it is
    // used again.
    tokens.clear();
    ASSERT_EQ(decode_ctc_greedy(*ctc->host, c.v.data(), c.T, kD, 1, tokens), VOCRIT_OK);
    expect_tokens(tokens, {{2, 0, 1}, {2, 2, 1}}, "ctc with dumps");
    // One file holds all three frames with 11 log-probabilities each, and the file checked next
    // holds a single frame.
    EXPECT_EQ(testing::file_size((dir / "dec.ctc.logprobs.f32").string()), 3 * kV * sizeof(float));
    EXPECT_EQ(testing::file_size((dir / "dec.ctc.logprobs.0.f32").string()), kV * sizeof(float));
}

}  // namespace
}  // namespace vocrit::parakeet
