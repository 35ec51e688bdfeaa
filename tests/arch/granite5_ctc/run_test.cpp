// granite5_ctc decoding and runs: the greedy collapse and result tables, then runs and
// batches end to end through the public interface with a head forced to one token.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/granite5_ctc/decode.h"
#include "arch/granite/fixture.h"
#include "arch/granite5_ctc/fixture.h"
#include "arch/granite5_ctc/granite5_ctc.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/tiny_session.h"
#include "vocrit.h"

namespace vocrit::granite5_ctc {
namespace {

using testing::TempDir;
using testing::TinyGranite5Ctc;

// One row per frame with its maximum at the given id.
std::vector<float> rows(const std::vector<int> & argmax, int V) {
    // Every entry starts at 0, so a row's softmax is known in closed form: the peak of 3 gets
    // exp(3) / (exp(3) + V - 1).
    std::vector<float> l(argmax.size() * static_cast<size_t>(V), 0.0f);
    // Each id must lie in [0, V); a larger one would land in a later row or past the end of the
    // buffer.
    for (size_t t = 0; t < argmax.size(); ++t) l[t * static_cast<size_t>(V) + static_cast<size_t>(argmax[t])] = 3.0f;
    return l;
}

// In the first row, frame 0 emits 5, frame 1 repeats it and is dropped, frame 2 is blank, frame 3
// emits 5 again because the blank ended the run, and frame 4 emits 7. That gives ids 5, 5, 7 at
// frames 0, 3, 4.
TEST(Granite5CtcDecode, GreedyCollapse) {
    struct Case {
        const char * name;
        std::vector<int> argmax;
        int blank;
        std::vector<int> ids;
        // The frame expected for a token is the first one of its run, not the last or the middle.
        std::vector<int> frames;
    } cases[] = {
        {"repeats across a blank stay", {5, 5, 0, 5, 7, 7}, 0, {5, 5, 7}, {0, 3, 4}},
        {"all blank", {0, 0, 0}, 0, {}, {}},
        {"blank elsewhere", {3, 9, 9, 3}, 9, {3, 3}, {0, 3}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> l = rows(c.argmax, 10);
        std::vector<CtcToken> out;
        ctc_greedy_collapse(l.data(), static_cast<int>(c.argmax.size()), 10, c.blank, out);
        // The sizes must agree before the loop indexes c.ids and c.frames by the output's length.
        ASSERT_EQ(out.size(), c.ids.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].id, c.ids[i]);
            EXPECT_EQ(out[i].frame, c.frames[i]);
            // exp(3) against nine entries of exp(0).
            EXPECT_NEAR(out[i].p, std::exp(3.0) / (std::exp(3.0) + 9.0), 1e-6);
        }
    }
    // Equal maxima: the first wins.
    std::vector<float> tie(10, 0.0f);
    // Ids 3 and 9 share the maximum, so a scan that replaced its best on equality would return 9.
    tie[3] = tie[9] = 1.0f;
    std::vector<CtcToken> out;
    ctc_greedy_collapse(tie.data(), 1, 10, 0, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 3);
    // Width 1: every argmax is 0, the blank.
    const float one[3] = {1.0f, 2.0f, 3.0f};
    // out still holds the token from the tie case, so an empty result also shows that the function
    // clears its output.
    ctc_greedy_collapse(one, 3, 1, 0, out);
    EXPECT_TRUE(out.empty());
    // Blank 5 lies outside the width of 1, so id 0 is now an ordinary token. Three equal frames
    // collapse to one, and a softmax over one entry is exactly 1.
    ctc_greedy_collapse(one, 3, 1, 5, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FLOAT_EQ(out[0].p, 1.0f);
    // Null logits give an empty result even with a positive frame count, and the token left by the
    // previous call is removed.
    ctc_greedy_collapse(nullptr, 3, 4, 0, out);
    EXPECT_TRUE(out.empty());
}

// With no subsampling a frame spans 160 * 2 = 320 samples, which is 20 ms at 16 kHz. Each distinct
// subsampling layer doubles that, so layers 1 and 3 give 80 ms.
TEST(Granite5CtcDecode, MillisecondsPerEncoderFrame) {
    Granite5CtcHParams hp;
    hp.hop_length = 160;
    hp.stack_factor = 2;
    hp.sample_rate = 16000;
    EXPECT_DOUBLE_EQ(ms_per_encoder_frame(hp), 20.0);
    hp.subsample_layers = {1, 3};
    EXPECT_DOUBLE_EQ(ms_per_encoder_frame(hp), 80.0);
    hp.subsample_layers = {1, 1};  // one block halves once
    EXPECT_DOUBLE_EQ(ms_per_encoder_frame(hp), 40.0);
    // A zero sample rate must yield 0 rather than a division by zero.
    hp.sample_rate = 0;
    EXPECT_DOUBLE_EQ(ms_per_encoder_frame(hp), 0.0);
}

// Opens a session on a model written from the fixture. The constructor cannot report failure, so a
// test has to check status before it uses session.
struct Opened : testing::TinySession {
    explicit Opened(const TinyGranite5Ctc & m) {
        // The directory object lives only until the constructor returns, so the session must not
        // count on the model file after that.
        TempDir dir;
        open(m.write(dir.file("m.gguf")), 0, 0, 2);
    }
};

// Calls build_result directly with hand-made tokens, so the text rules are checked without running
// the network.
TEST(Granite5CtcDecode, ResultFoldsWhitespace) {
    TinyGranite5Ctc t;
    Opened o(t);
    ASSERT_EQ(o.status, VOCRIT_OK);
    auto * s = static_cast<Granite5CtcSession *>(o.session);
    const auto * m = static_cast<const Granite5CtcModel *>(s->model);
    // " a\t\tb \n" spelled byte by byte: space, a, tab, tab, b, space, line feed.
    const std::vector<int> bytes = {' ', 'a', '\t', '\t', 'b', ' ', '\n'};
    std::vector<CtcToken> toks;
    for (int b : bytes) {
        // The vocabulary spells bytes as byte-level symbols, so a raw space or tab has to be
        // converted before it can be looked up.
        const std::string sym = testing::byte_level(std::string(1, static_cast<char>(b)));
        toks.push_back(CtcToken{m->tok.find(sym), 0.5f, 0});
        // A negative id would mean the vocabulary lacks the symbol, which would make the text
        // checks below meaningless.
        ASSERT_GE(toks.back().id, 0);
    }
    // raw_text keeps the decoded bytes as they are. full_text and the segment text drop the outer
    // whitespace and turn the two tabs into one space, while the token count stays at 7, and the
    // 1000 passed here becomes the segment's end in milliseconds.
    build_result(s, m->tok, m->hparams, toks, 1000);
    EXPECT_EQ(s->raw_text, " a\t\tb \n");
    EXPECT_EQ(s->full_text, "a b");
    ASSERT_EQ(s->segments.size(), 1u);
    EXPECT_EQ(s->segments[0].text, "a b");
    EXPECT_EQ(s->segments[0].t1_ms, 1000);
    EXPECT_EQ(s->segments[0].n_tokens, 7);
    ASSERT_EQ(s->tokens.size(), 7u);
    EXPECT_EQ(s->tokens[1].text, "a");
    // -1 marks a token that belongs to no word.
    EXPECT_EQ(s->tokens[1].word, -1);
    EXPECT_TRUE(s->has_result);

    // The second call reuses the session, so it must wipe the earlier text and segments. An empty
    // transcript still counts as a result.
    build_result(s, m->tok, m->hparams, {}, 1000);
    EXPECT_TRUE(s->has_result);
    EXPECT_EQ(s->timestamp_kind, 0);
    EXPECT_TRUE(s->full_text.empty());
    EXPECT_TRUE(s->segments.empty());
}

std::vector<float> tone(size_t n, float hz) {
    std::vector<float> s(n);
    // The divisor 16000 fixes the sample rate, so n = 16000 is one second of audio.
    for (size_t i = 0; i < n; ++i) s[i] = 0.3f * std::sin(2.0f * 3.14159265f * hz * static_cast<float>(i) / 16000.0f);
    return s;
}

TEST(Granite5CtcRun, ForcedHeadGivesItsToken) {
    TinyGranite5Ctc t;
    // With the head forced, every frame votes for the same id, so the whole clip collapses to a
    // single token whatever the audio holds.
    t.force_token('o');
    Opened o(t);
    ASSERT_EQ(o.status, VOCRIT_OK);
    const std::vector<float> x = tone(16000, 300.0f);
    ASSERT_EQ(vocrit_run(o.session, x.data(), static_cast<int>(x.size()), nullptr), VOCRIT_OK);
    EXPECT_STREQ(vocrit_full_text(o.session), "o");
    EXPECT_EQ(vocrit_returned_timestamp_kind(o.session), 0);
    ASSERT_EQ(vocrit_n_segments(o.session), 1);
    vocrit_segment seg;
    vocrit_segment_init(&seg);
    ASSERT_EQ(vocrit_get_segment(o.session, 0, &seg), VOCRIT_OK);
    EXPECT_EQ(seg.t0_ms, 0);
    // The segment covers the full input: 16000 samples at 16 kHz are 1000 ms.
    EXPECT_EQ(seg.t1_ms, 1000);
    EXPECT_EQ(vocrit_n_tokens(o.session), 1);
    EXPECT_EQ(vocrit_n_words(o.session), 0);

    // Too short for one frame.
    EXPECT_NE(vocrit_run(o.session, x.data(), 100, nullptr), VOCRIT_OK);
}

// Runs three clips of different lengths singly and then together; padding or neighbours in the
// batch must not change a clip's text or token count.
TEST(Granite5CtcRun, BatchEqualsSerialRuns) {
    TinyGranite5Ctc t;
    t.ctc_dim = 120;  // ids of the printable bytes, blank 0
    t.blank = 0;
    t.refresh_keys();
    Opened o(t);
    ASSERT_EQ(o.status, VOCRIT_OK);
    const std::vector<std::vector<float>> xs = {tone(16000, 300.0f), tone(9000, 520.0f), tone(4000, 800.0f)};
    std::vector<std::string> texts;
    std::vector<int> n_tokens;
    for (const auto & x : xs) {
        ASSERT_EQ(vocrit_run(o.session, x.data(), static_cast<int>(x.size()), nullptr), VOCRIT_OK);
        // The text is copied into a std::string at once because the next run on this session
        // replaces the result.
        texts.emplace_back(vocrit_full_text(o.session));
        n_tokens.push_back(vocrit_n_tokens(o.session));
    }
    // These pointers borrow from xs, which has to stay alive and unchanged through both batch
    // calls.
    const float * ptrs[3] = {xs[0].data(), xs[1].data(), xs[2].data()};
    const int counts[3] = {16000, 9000, 4000};
    ASSERT_EQ(vocrit_run_batch(o.session, ptrs, counts, 3, nullptr), VOCRIT_OK);
    auto * s = static_cast<Granite5CtcSession *>(o.session);
    ASSERT_EQ(s->batch_results.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s->batch_results[i].status, 0);
        EXPECT_EQ(s->batch_results[i].full_text, texts[i]);
        EXPECT_EQ(static_cast<int>(s->batch_results[i].tokens.size()), n_tokens[i]);
    }
    // Without this check the comparisons above could pass with every transcript empty.
    EXPECT_GT(n_tokens[0], 0);

    // An empty utterance sends the batch down the serial path: its own status, the others
    // their single-run results.
    const float * with_empty[3] = {xs[0].data(), nullptr, xs[2].data()};
    const int counts2[3] = {16000, 0, 4000};
    // The call as a whole succeeds even though item 1 cannot be run; its failure is visible only
    // in that item's status.
    ASSERT_EQ(vocrit_run_batch(o.session, with_empty, counts2, 3, nullptr), VOCRIT_OK);
    // Still three entries after a second batch, so a batch replaces the earlier results instead of
    // appending to them.
    ASSERT_EQ(s->batch_results.size(), 3u);
    EXPECT_EQ(s->batch_results[0].full_text, texts[0]);
    EXPECT_EQ(s->batch_results[1].status, VOCRIT_ERR_INVALID_ARG);
    EXPECT_EQ(s->batch_results[2].full_text, texts[2]);
}

// Covers a clip that has frames at the input but none after subsampling: 2 frames halve to 1 and
// then to 0, while the long clip's 50 go to 25, 12 and 6.
TEST(Granite5CtcRun, BatchItemEmptiedBySubsamplingKeepsItsRunStatus) {
    TinyGranite5Ctc t;
    t.subsample = {0, 1, 2};  // eight stacked frames per output frame
    t.refresh_keys();
    Opened o(t);
    ASSERT_EQ(o.status, VOCRIT_OK);
    const std::vector<float> long_x = tone(16000, 300.0f), short_x = tone(640, 300.0f);  // 50 and 2 frames
    const vocrit_status single = vocrit_run(o.session, short_x.data(), 640, nullptr);
    EXPECT_EQ(single, VOCRIT_ERR_GGUF_LOAD);
    const float * ptrs[2] = {long_x.data(), short_x.data()};
    const int counts[2] = {16000, 640};
    // The batch returns OK and the long clip still succeeds; the short one must carry the same
    // status as its single run.
    ASSERT_EQ(vocrit_run_batch(o.session, ptrs, counts, 2, nullptr), VOCRIT_OK);
    auto * s = static_cast<Granite5CtcSession *>(o.session);
    ASSERT_EQ(s->batch_results.size(), 2u);
    EXPECT_EQ(s->batch_results[0].status, 0);
    EXPECT_EQ(s->batch_results[1].status, single);
}

}  // namespace
}  // namespace vocrit::granite5_ctc
