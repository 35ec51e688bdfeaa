// The host decoder: greedy CTC over constructed log-probabilities, language tags, control
// tokens and the single segment, on the tiny model's real vocabulary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/sensevoice/decode.h"
#include "arch/sensevoice/fixture.h"
#include "arch/sensevoice/sensevoice.h"
#include "support/files.h"
#include "vocrit.h"

namespace vocrit::sensevoice {
namespace {

using testing::TempDir;
using testing::TinySenseVoice;

// Frames whose arg-max is the given id (blank 0 included).
std::vector<float> frames_of(const std::vector<int> & argmax, int V) {
    std::vector<float> lp;
    for (int id : argmax) {
        // An id outside 0 to V - 1 would leave the frame all equal, and the tie rule tested below
        // would then read it as blank 0. The values need only be ordered, -0.1 above -5.0; they
        // are not normalised to probabilities.
        for (int v = 0; v < V; ++v) lp.push_back(v == id ? -0.1f : -5.0f);
    }
    return lp;
}

TEST(SenseVoiceCtcGreedy, CollapsesRepeatsAndDropsBlanks) {
    // Repeats merge only while adjacent, and a blank between two equal ids makes the second count
    // again. So 5 5 0 5 gives 5 5, and 3 4 4 0 0 4 3 gives 3 4 4 3: the first pair of 4s merges,
    // the blanks vanish and the later 4 stands.
    const struct {
        std::vector<int> argmax;
        std::vector<int32_t> ids;
    } cases[] = {
        {{5, 5, 0, 5}, {5, 5}},
        {{5, 5, 5}, {5}},
        {{0, 0, 0}, {}},
        {{3, 4, 4, 0, 0, 4, 3}, {3, 4, 4, 3}},
        {{}, {}},
    };
    for (const auto & c : cases) {
        // The empty case passes zero frames, so lp.data() may be null here and the decoder has to
        // return without reading it.
        const auto lp = frames_of(c.argmax, 7);
        EXPECT_EQ(ctc_greedy_ids(lp.data(), static_cast<int>(c.argmax.size()), 7), c.ids);
    }
    // The lowest index wins a tie; fewer than two classes emit nothing.
    const std::vector<float> tie = {-1.0f, -0.5f, -0.5f, -2.0f};
    EXPECT_EQ(ctc_greedy_ids(tie.data(), 1, 4), std::vector<int32_t>{1});
    // Two frames of one class: the single id is the blank itself, so there is nothing to choose
    // from.
    const std::vector<float> one = {0.0f, 0.0f};
    EXPECT_TRUE(ctc_greedy_ids(one.data(), 2, 1).empty());
}

class SenseVoiceDecode : public ::testing::Test {
protected:
    void SetUp() override {
        TempDir dir;
        // The directory goes out of scope when SetUp returns while the model stays in use until
        // TearDown, so the tests must not count on the file after the load.
        const std::string path = TinySenseVoice().write(dir.file("m.gguf"));
        vocrit_model_load_params lp;
        vocrit_model_load_params_init(&lp);
        lp.backend = VOCRIT_BACKEND_CPU;
        ASSERT_EQ(vocrit_model_load_file(path.c_str(), &lp, &model_), VOCRIT_OK);
        ASSERT_EQ(vocrit_session_init(model_, nullptr, &session_), VOCRIT_OK);
    }
    void TearDown() override {
        // The session was made from the model, so it goes first. gtest runs TearDown even when an
        // ASSERT in SetUp has failed, so either pointer can still be null here.
        vocrit_session_free(session_);
        vocrit_model_free(model_);
    }

    // Decodes frames with these arg-maxes for 16000 samples.
    void decode(const std::vector<int> & argmax, const char * language, bool keep_special = false) {
        // The casts from the public handles hold because SetUp loads a sensevoice file. Clearing
        // first lets one test decode several times on the same session without results piling up.
        auto * s = static_cast<SenseVoiceSession *>(session_);
        s->clear_result();
        const int V = TinySenseVoice::vocab_size();
        const auto lp = frames_of(argmax, V);
        vocrit_run_params p;
        vocrit_run_params_init(&p);
        p.keep_special_tokens = keep_special;
        // A failed ASSERT in a helper returns from the helper alone, so the calling test goes on
        // to its own checks.
        ASSERT_EQ(decode_and_populate(s, static_cast<SenseVoiceModel *>(model_), &p, lp.data(),
                                      static_cast<int>(argmax.size()), V, language, 16000),
                  VOCRIT_OK);
    }

    vocrit_model * model_ = nullptr;
    vocrit_session * session_ = nullptr;
};

TEST_F(SenseVoiceDecode, LanguageTagIsReportedOnlyWhenDetecting) {
    using M = TinySenseVoice;
    // Null, the empty string and "auto" all ask for detection. A language named by the caller
    // gives an empty detected language, even when the tag in the output differs from it. Blanks
    // ahead of the tag do not stop it from being the leading one.
    const struct {
        std::vector<int> argmax;
        const char * language;
        const char * detected;
    } cases[] = {
        {{M::k_tag_en, M::k_hello}, "auto", "en"},
        {{M::k_tag_en, M::k_hello}, "", "en"},
        {{M::k_tag_en, M::k_hello}, nullptr, "en"},
        {{M::k_tag_ko, 0, M::k_world}, "auto", "ko"},
        {{M::k_tag_en, M::k_hello}, "zh", ""},
        {{M::k_tag_zh, M::k_hello}, "en", ""},
        {{M::k_fake_tag, M::k_hello}, "auto", ""},     // a tag of no model language
        {{M::k_happy, M::k_tag_en, M::k_hello}, "auto", ""},  // only a leading tag counts
        {{M::k_hello, M::k_tag_en}, "auto", ""},
        {{0, 0, M::k_tag_zh}, "auto", "zh"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.language != nullptr ? c.language : "(null)");
        decode(c.argmax, c.language);
        EXPECT_STREQ(vocrit_detected_language(session_), c.detected);
    }
}

TEST_F(SenseVoiceDecode, TextLeavesControlTokensOutUnlessKept) {
    using M = TinySenseVoice;
    // Nine frames become seven tokens: the first two hellos merge, the blank disappears, and the
    // hello after it is a new token.
    const std::vector<int> frames = {M::k_tag_en, M::k_happy, M::k_withitn_tag, M::k_hello, M::k_hello, 0,
                                     M::k_hello, M::k_world, M::k_s};
    decode(frames, "auto");
    // The space in front of the first " hello" is trimmed from the full text, but stays in the raw
    // text, where it follows the tags. The piece "s" has no word-start mark, so it joins " world"
    // to make "worlds".
    EXPECT_STREQ(vocrit_full_text(session_), "hello hello worlds");
    EXPECT_STREQ(vocrit_raw_text(session_), "<|en|><|HAPPY|><|withitn|> hello hello worlds");
    ASSERT_EQ(vocrit_n_tokens(session_), 7);
    const std::vector<int> ids = {M::k_tag_en, M::k_happy, M::k_withitn_tag, M::k_hello, M::k_hello, M::k_world,
                                  M::k_s};
    const std::vector<std::string> texts = {"<|en|>", "<|HAPPY|>", "<|withitn|>", " hello", " hello", " world", "s"};
    for (int i = 0; i < 7; ++i) {
        vocrit_token t;
        vocrit_token_init(&t);
        ASSERT_EQ(vocrit_get_token(session_, i, &t), VOCRIT_OK);
        EXPECT_EQ(t.id, ids[static_cast<size_t>(i)]);
        EXPECT_STREQ(t.text, texts[static_cast<size_t>(i)].c_str());
        EXPECT_EQ(t.t0_ms, 0);
        EXPECT_EQ(t.t1_ms, 0);
    }
    ASSERT_EQ(vocrit_n_segments(session_), 1);
    vocrit_segment seg;
    vocrit_segment_init(&seg);
    ASSERT_EQ(vocrit_get_segment(session_, 0, &seg), VOCRIT_OK);
    EXPECT_STREQ(seg.text, "hello hello worlds");
    EXPECT_EQ(seg.t0_ms, 0);
    // The end comes from the sample count given to decode(): 16000 samples at 16 kHz are 1000 ms.
    // Tokens carry no times of their own and stay at 0.
    EXPECT_EQ(seg.t1_ms, 1000);
    EXPECT_EQ(seg.n_tokens, 7);
    EXPECT_EQ(vocrit_n_words(session_), 0);
    EXPECT_EQ(vocrit_returned_timestamp_kind(session_), VOCRIT_TIMESTAMPS_NONE);

    // The same frames again on the same session: with special tokens kept, the full text equals
    // the raw text checked above.
    decode(frames, "auto", true);
    EXPECT_STREQ(vocrit_full_text(session_), "<|en|><|HAPPY|><|withitn|> hello hello worlds");
}

TEST_F(SenseVoiceDecode, NothingEmittedStillGivesOneEmptySegment) {
    // Four blanks leave no ids, hence no leading tag to report, yet callers can still read segment
    // 0.
    decode({0, 0, 0, 0}, "auto");
    EXPECT_STREQ(vocrit_full_text(session_), "");
    EXPECT_EQ(vocrit_n_tokens(session_), 0);
    EXPECT_EQ(vocrit_n_segments(session_), 1);
    EXPECT_STREQ(vocrit_detected_language(session_), "");
}

}  // namespace
}  // namespace vocrit::sensevoice
