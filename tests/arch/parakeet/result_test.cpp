// From emitted tokens to the session's result, on a hand-made vocabulary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/result.h"

namespace vocrit::parakeet {
namespace {

// SentencePiece's word mark, put in front of a piece that begins a word. In token text it turns
// into a space, so the piece for "hello" reads " hello".
const std::string k_mark = "\xE2\x96\x81";

// 16 kHz, hop 160, subsampling 8: 80 ms per encoder frame.
struct ResultFixture : ::testing::Test {
    ResultFixture() {
        model.tok.kind = Tokenizer::k_sentencepiece;
        // A token's id is its position here: 1 is " hello", 2 is " wor", 3 is "ld", 4 the language
        // tag, 5 <nospeech>, 7 <sil>. The tests use these ids directly, and token_types runs
        // parallel, so a new piece belongs at the end of both lists.
        model.tok.tokens = {"<unk>", k_mark + "hello", k_mark + "wor", "ld", "<en-US>", "<nospeech>", k_mark + "a",
                            "<sil>"};
        model.tok.token_types = {2, 1, 1, 1, 1, 1, 1, 3};  // <unk> unknown, <sil> control
        model.hparams.subsampling_factor = 8;
        model.hparams.hop_length = 160;
        model.hparams.sample_rate = 16000;
        // Token-level timing is the finest the model offers, which is why an automatic request
        // comes back as kind 4.
        model.caps.max_timestamps = 4;
        session.model = &model;
    }
    // Each token is given as id, probability, first frame and duration in frames.
    void emit(std::vector<TdtToken> toks) { session.raw_tokens = std::move(toks); }
    void build(const vocrit_run_params * p = nullptr) {
        EXPECT_EQ(build_result_from_raw_tokens(&session, &model, p), VOCRIT_OK);
    }
    vocrit_run_params params(int timestamps, bool keep_specials = false) {
        vocrit_run_params p;
        vocrit_run_params_init(&p);
        p.timestamps = timestamps;
        p.keep_special_tokens = keep_specials;
        return p;
    }

    // Declared before the session, which points to it, so that it is destroyed after the session.
    ParakeetModel model;
    ParakeetSession session;
};

TEST_F(ResultFixture, TokenTimesFromFramesAndDurations) {
    emit({{1, 0.9f, 10, 2}});
    build();
    ASSERT_EQ(session.tokens.size(), 1u);
    // Start is frame 10 * 80 ms = 800; the end adds the duration, (10 + 2) * 80 = 960.
    EXPECT_EQ(session.tokens[0].t0_ms, 800);
    EXPECT_EQ(session.tokens[0].t1_ms, 960);
    EXPECT_FLOAT_EQ(session.tokens[0].p, 0.9f);
    EXPECT_EQ(session.tokens[0].text, " hello");
}

TEST_F(ResultFixture, MillisecondsRoundHalfAwayFromZero) {
    model.hparams.hop_length = 100;
    model.hparams.subsampling_factor = 1;  // 6.25 ms per frame
    // Frame 2 lies at 12.5 ms, where rounding to even would give 12. A zero duration makes the end
    // equal the start. Frame 3 gives 18.75 and 25 ms.
    emit({{1, 1.0f, 2, 0}, {3, 1.0f, 3, 1}});
    build();
    EXPECT_EQ(session.tokens[0].t0_ms, 13);  // 12.5 rounds up
    EXPECT_EQ(session.tokens[0].t1_ms, 13);
    EXPECT_EQ(session.tokens[1].t0_ms, 19);  // 18.75
    EXPECT_EQ(session.tokens[1].t1_ms, 25);
}

TEST_F(ResultFixture, WordsStartAtTheWordMark) {
    emit({{1, 0.5f, 1, 1}, {2, 0.6f, 3, 1}, {3, 0.7f, 4, 2}});
    // " wor" opens the second word and "ld", having no mark, joins it. The word runs from its
    // first token's start, 3 * 80 = 240, to its last token's end, (4 + 2) * 80 = 480. raw_text
    // keeps the leading space that full_text loses.
    build();
    EXPECT_EQ(session.full_text, "hello world");
    EXPECT_EQ(session.raw_text, " hello world");
    ASSERT_EQ(session.words.size(), 2u);
    EXPECT_EQ(session.words[0].text, "hello");
    EXPECT_EQ(session.words[0].first_token, 0);
    EXPECT_EQ(session.words[0].n_tokens, 1);
    EXPECT_EQ(session.words[0].start_ms, 80);
    EXPECT_EQ(session.words[0].end_ms, 160);
    EXPECT_EQ(session.words[1].text, "world");
    EXPECT_EQ(session.words[1].first_token, 1);
    EXPECT_EQ(session.words[1].n_tokens, 2);
    EXPECT_EQ(session.words[1].start_ms, 240);
    EXPECT_EQ(session.words[1].end_ms, 480);
    EXPECT_EQ(session.tokens[2].word, 1);
    ASSERT_EQ(session.segments.size(), 1u);
    const auto & seg = session.segments[0];
    EXPECT_EQ(seg.text, "hello world");
    EXPECT_EQ(seg.t0_ms, 80);
    EXPECT_EQ(seg.t1_ms, 480);
    EXPECT_EQ(seg.n_words, 2);
    EXPECT_EQ(seg.n_tokens, 3);
    EXPECT_EQ(session.timestamp_kind, 4);
    EXPECT_TRUE(session.has_result);
}

TEST_F(ResultFixture, FirstTokenStartsAWordWithoutTheMark) {
    // "ld" would normally continue a word, but there is none yet to continue, so it opens one.
    emit({{3, 1.0f, 0, 1}, {1, 1.0f, 1, 1}});
    build();
    ASSERT_EQ(session.words.size(), 2u);
    EXPECT_EQ(session.words[0].text, "ld");
    EXPECT_EQ(session.full_text, "ld hello");
}

TEST_F(ResultFixture, TimestampGranularity) {
    struct Case {
        int request;
        int kind;
        size_t tokens;
        size_t words;
        int64_t seg_t1;
        int32_t seg_words;
    };
    const Case cases[] = {
        {VOCRIT_TIMESTAMPS_AUTO, 4, 3, 2, 480, 2}, {VOCRIT_TIMESTAMPS_TOKEN, 4, 3, 2, 480, 2},
        {VOCRIT_TIMESTAMPS_WORD, 3, 0, 2, 480, 2}, {VOCRIT_TIMESTAMPS_SEGMENT, 2, 0, 0, 480, 0},
        {VOCRIT_TIMESTAMPS_NONE, 0, 0, 0, 0, 0},
    };
    // Coarser requests drop the finer lists but not the text. At word level the token list is
    // empty, so words and segments must report zero tokens instead of pointing into it. With no
    // timestamps one segment remains, carrying the text with zero times.
    for (const Case & c : cases) {
        SCOPED_TRACE(c.request);
        session.clear_result();
        emit({{1, 0.5f, 1, 1}, {2, 0.6f, 3, 1}, {3, 0.7f, 4, 2}});
        const vocrit_run_params p = params(c.request);
        build(&p);
        EXPECT_EQ(session.timestamp_kind, c.kind);
        EXPECT_EQ(session.tokens.size(), c.tokens);
        EXPECT_EQ(session.words.size(), c.words);
        EXPECT_EQ(session.segments[0].t1_ms, c.seg_t1);
        EXPECT_EQ(session.segments[0].n_words, c.seg_words);
        EXPECT_EQ(session.segments[0].text, "hello world");
        if (c.kind == 3) {
            EXPECT_EQ(session.words[1].n_tokens, 0);
            EXPECT_EQ(session.segments[0].n_tokens, 0);
        }
    }
}

TEST_F(ResultFixture, SpecialPiecesStrippedUnlessKept) {
    emit({{4, 1.0f, 0, 1}, {1, 1.0f, 1, 1}, {5, 1.0f, 2, 1}, {7, 1.0f, 3, 1}, {0, 1.0f, 4, 1}});
    // <unk>, of type 2, is stripped as well, leaving two of the five tokens. raw_text ignores the
    // stripping and shows all five pieces.
    build();
    // <en-US> is a language tag and <sil> a control piece; <nospeech> is neither.
    EXPECT_EQ(session.full_text, "hello<nospeech>");
    EXPECT_EQ(session.tokens.size(), 2u);
    EXPECT_EQ(session.raw_text, "<en-US> hello<nospeech><sil><unk>");

    session.clear_result();
    const vocrit_run_params keep = params(VOCRIT_TIMESTAMPS_AUTO, true);
    build(&keep);
    EXPECT_EQ(session.tokens.size(), 5u);
    EXPECT_EQ(session.full_text, "<en-US> hello<nospeech><sil><unk>");
}

TEST_F(ResultFixture, NothingLeftLeavesNoResult) {
    emit({{4, 1.0f, 0, 1}, {7, 1.0f, 1, 1}});
    // Stripping everything is not an error: build still returns VOCRIT_OK, and only has_result
    // tells that nothing came out. An empty token list ends the same way.
    build();
    EXPECT_FALSE(session.has_result);
    EXPECT_TRUE(session.tokens.empty());
    EXPECT_TRUE(session.segments.empty());
    EXPECT_EQ(session.full_text, "");
    emit({});
    build();
    EXPECT_FALSE(session.has_result);
}

TEST(ParakeetSpecials, LanguageTagShape) {
    Tokenizer tok;
    tok.kind = Tokenizer::k_sentencepiece;
    tok.tokens = {"<en-US>", "<eng-GBR>", "<en-us>", "<e-US>", "<en-USAXY>", "<EN-US>", "<nospeech>", "<en_US>",
                  "<abcd-US>"};
    const bool want[] = {true, true, true, false, false, false, false, false, false};
    // token_types stays empty, so spelling alone decides. The language part needs two or three
    // lower-case letters: one, four or capitals fail. The region may be in either case, and the
    // separator must be a hyphen.
    for (int i = 0; i < static_cast<int>(tok.tokens.size()); ++i) {
        EXPECT_EQ(is_strippable_special(tok, i), want[i]) << tok.tokens[static_cast<size_t>(i)];
    }
}

TEST(ParakeetWhitespace, Normalisation) {
    // Only spaces are collapsed and trimmed. Tabs stay as they are, and a newline keeps one space
    // on each side when it had spaces there.
    const std::pair<std::string, std::string> cases[] = {
        {" hello  world ", "hello world"}, {"    ", ""}, {"", ""}, {"a\t\tb", "a\t\tb"}, {"a \n  b", "a \n b"},
    };
    for (const auto & [in, want] : cases) {
        std::string s = in;
        normalize_transcript_whitespace(s);
        EXPECT_EQ(s, want) << "[" << in << "]";
    }
}

TEST(ParakeetPrompt, ResolveAndOneHot) {
    ParakeetHParams hp;
    EXPECT_EQ(resolve_prompt_id(hp, "en-US"), -1);  // no prompt MLP
    hp.has_prompt = true;
    hp.num_prompts = 4;
    hp.prompt_locales = {"en-US", "de-DE"};
    hp.prompt_indices = {2, 3};
    hp.prompt_auto_id = 1;
    EXPECT_EQ(resolve_prompt_id(hp, "de-DE"), 3);
    // Locales are matched exactly, including case; an unknown one gives -1 and does not fall back
    // to the automatic id.
    EXPECT_EQ(resolve_prompt_id(hp, "de-de"), -1);
    EXPECT_EQ(resolve_prompt_id(hp, nullptr), 1);
    EXPECT_EQ(resolve_prompt_id(hp, ""), 1);
    // Without an automatic id, a null language resolves to 2, the first listed index; with the
    // lists empty too, nothing is left and the answer is -1.
    hp.prompt_auto_id = -1;
    EXPECT_EQ(resolve_prompt_id(hp, nullptr), 2);
    hp.prompt_indices.clear();
    hp.prompt_locales.clear();
    EXPECT_EQ(resolve_prompt_id(hp, nullptr), -1);

    std::vector<float> v;
    // Three prompts, two frames and two batch elements make 12 floats, with the prompt index
    // varying fastest, then the frame, then the element. Id 2 sets the third float of each group
    // of three.
    ASSERT_TRUE(fill_prompt_one_hot(v, 3, 2, 2, {2}));  // element 1 reuses ids[0]
    EXPECT_EQ(v, (std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}));
    ASSERT_TRUE(fill_prompt_one_hot(v, 3, 1, 2, {0, 1}));
    EXPECT_EQ(v, (std::vector<float>{1, 0, 0, 0, 1, 0}));
    // Refused are an empty id list, id 3 where only 0 to 2 exist, and a negative id even when it
    // is not the first.
    EXPECT_FALSE(fill_prompt_one_hot(v, 3, 2, 1, {}));
    EXPECT_FALSE(fill_prompt_one_hot(v, 3, 2, 1, {3}));
    EXPECT_FALSE(fill_prompt_one_hot(v, 3, 2, 2, {0, -1}));
}

}  // namespace
}  // namespace vocrit::parakeet
