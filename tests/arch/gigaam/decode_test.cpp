// The gigaam host decoders on hand-made heads: CTC collapse rules and the RNN-T loop's
// symbol limit, blank-run skipping and first predictor input.
#include <gtest/gtest.h>

#include <vector>

#include "arch/gigaam/decode.h"
#include "support/log_capture.h"

namespace vocrit::gigaam {
namespace {

using testing::LogCapture;

// A CTC head whose logits are the frames themselves (D = N, identity weight).
struct IdentityCtc {
    GigaamHParams hp;
    HostDecoderWeights w;
    explicit IdentityCtc(int n) {
        hp.is_ctc = true;
        hp.d_model = n;
        hp.head_num_classes = n;
        w.ctc_w.assign(static_cast<size_t>(n * n), 0.0f);
        for (int i = 0; i < n; ++i) w.ctc_w[static_cast<size_t>(i * n + i)] = 1.0f;
        w.ctc_b.assign(static_cast<size_t>(n), 0.0f);
    }
    // One frame per entry, whose largest logit is at that index.
    std::vector<float> frames(const std::vector<int> & argmax) const {
        const int n = hp.d_model;
        std::vector<float> f(argmax.size() * static_cast<size_t>(n), 0.0f);
        for (size_t t = 0; t < argmax.size(); ++t) f[t * n + static_cast<size_t>(argmax[t])] = 5.0f;
        return f;
    }
};

TEST(GigaamCtcDecoder, CollapsesRepeatsAndKeepsBlankSeparatedTokens) {
    const IdentityCtc head(4);  // blank = 3
    const int a = 1, b = 2, blank = 3;
    const std::vector<float> f = head.frames({a, a, blank, a, b, b});
    std::vector<int32_t> tokens = {99}, frames = {99};
    ASSERT_EQ(decode_ctc_greedy(head.w, head.hp, f.data(), 6, tokens, frames), VOCRIT_OK);
    EXPECT_EQ(tokens, (std::vector<int32_t>{a, a, b}));
    EXPECT_EQ(frames, (std::vector<int32_t>{0, 3, 4}));
}

TEST(GigaamCtcDecoder, EqualLogitsTakeTheFirstMaximum) {
    const IdentityCtc head(4);
    const std::vector<float> f(5 * 4, 0.25f);
    std::vector<int32_t> tokens, frames;
    ASSERT_EQ(decode_ctc_greedy(head.w, head.hp, f.data(), 5, tokens, frames), VOCRIT_OK);
    EXPECT_EQ(tokens, (std::vector<int32_t>{0}));
    EXPECT_EQ(frames, (std::vector<int32_t>{0}));
    // With one class, token 0 is the blank.
    const IdentityCtc single(1);
    ASSERT_EQ(decode_ctc_greedy(single.w, single.hp, f.data(), 5, tokens, frames), VOCRIT_OK);
    EXPECT_TRUE(tokens.empty());
}

TEST(GigaamCtcDecoder, RefusesBadArgumentsAndMisSizedHeads) {
    IdentityCtc head(4);
    const std::vector<float> f = head.frames({0, 1});
    std::vector<int32_t> tokens, frames;
    EXPECT_EQ(decode_ctc_greedy(head.w, head.hp, nullptr, 2, tokens, frames), VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(decode_ctc_greedy(head.w, head.hp, f.data(), 0, tokens, frames), VOCRIT_ERR_INVALID_ARG);
    head.w.ctc_b.pop_back();
    LogCapture log;
    EXPECT_EQ(decode_ctc_greedy(head.w, head.hp, f.data(), 2, tokens, frames), VOCRIT_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(
        "gigaam decoder (ctc): host head shape mismatch (ctc_w=16 expected=16, ctc_b=3 expected=4)", VOCRIT_LOG_ERROR));
}

// A one-unit predictor (P = 1) whose LSTM forgets, always writes and shows its cell: the
// output is 0 for a zero input and tanh(tanh(10)) = 0.76 for an embedding of 10. Tokens 0
// and 1, blank 2; J = 3, D = 1; logits = hidden + out bias.
struct TinyTransducer {
    GigaamHParams hp;
    HostDecoderWeights w;
    TinyTransducer() {
        hp.d_model = 1;
        hp.pred_hidden = 1;
        hp.joint_hidden = 3;
        hp.joint_num_classes = 3;
        hp.pred_vocab = 3;
        w.embed = {0.0f, 10.0f, 0.0f};
        w.lstm_wx = {{0.0f, 0.0f, 1.0f, 0.0f}};
        w.lstm_wh = {{0.0f, 0.0f, 0.0f, 0.0f}};
        w.lstm_bias = {{20.0f, -20.0f, 0.0f, 20.0f}};
        w.joint_enc_w = {0.0f, 10.0f, 0.0f};  // frame value 1 votes for token 1
        w.joint_enc_b = {0.0f, 0.0f, 0.0f};
        w.joint_pred_w = {0.0f, 0.0f, 30.0f};  // a prediction after token 1 votes for blank
        w.joint_pred_b = {0.0f, 0.0f, 0.0f};
        w.joint_out_w = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        w.joint_out_b = {0.0f, 0.0f, 5.0f};
    }
    std::vector<int32_t> tokens, frames;
    vocrit_status decode(const std::vector<float> & enc, int max_symbols = 10) {
        return decode_rnnt_greedy(w, hp, enc.data(), static_cast<int>(enc.size()), max_symbols, tokens, frames);
    }
};

TEST(GigaamRnntDecoder, FindsATokenAfterLongBlankRuns) {
    TinyTransducer d;
    std::vector<float> enc(100, 0.0f);
    enc[40] = 1.0f;  // past the first 32-frame chunk
    enc[75] = 1.0f;  // the prediction after token 1 outvotes it: blank
    ASSERT_EQ(d.decode(enc), VOCRIT_OK);
    EXPECT_EQ(d.tokens, (std::vector<int32_t>{1}));
    EXPECT_EQ(d.frames, (std::vector<int32_t>{40}));
    ASSERT_EQ(d.decode(enc, 1), VOCRIT_OK);
    EXPECT_EQ(d.frames, (std::vector<int32_t>{40}));
}

TEST(GigaamRnntDecoder, FirstPredictorInputIsZeroNotTheBlankEmbedding) {
    TinyTransducer d;
    d.w.embed = {0.0f, 0.0f, 10.0f};        // the blank's embedding would vote for token 0
    d.w.joint_pred_w = {30.0f, 0.0f, 0.0f};
    ASSERT_EQ(d.decode(std::vector<float>(70, 0.0f)), VOCRIT_OK);
    EXPECT_TRUE(d.tokens.empty());
}

TEST(GigaamRnntDecoder, AFrameEmitsAtMostMaxSymbols) {
    TinyTransducer d;
    d.w.joint_out_b = {0.0f, 50.0f, 0.0f};  // token 1 whatever the prediction
    ASSERT_EQ(d.decode(std::vector<float>(3, 0.0f)), VOCRIT_OK);
    ASSERT_EQ(d.tokens.size(), 30u);
    for (size_t i = 0; i < d.frames.size(); ++i) EXPECT_EQ(d.frames[i], static_cast<int32_t>(i / 10)) << i;
    ASSERT_EQ(d.decode(std::vector<float>(3, 0.0f), 1), VOCRIT_OK);
    EXPECT_EQ(d.frames, (std::vector<int32_t>{0, 1, 2}));
}

TEST(GigaamRnntDecoder, RefusesMisSizedHostWeights) {
    TinyTransducer d;
    d.w.joint_out_w.pop_back();
    LogCapture log;
    EXPECT_EQ(d.decode(std::vector<float>(3, 0.0f)), VOCRIT_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains("gigaam decoder (rnnt): host head shape mismatch", VOCRIT_LOG_ERROR));
    TinyTransducer e;
    e.w.lstm_wx.clear();
    EXPECT_EQ(e.decode(std::vector<float>(3, 0.0f)), VOCRIT_ERR_INVALID_ARG);
}

}  // namespace
}  // namespace vocrit::gigaam
