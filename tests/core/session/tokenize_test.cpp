// Control tokens in prompting text, and vocrit_tokenize, with a small raw-byte vocabulary.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "session_fixture.h"
#include "text/tokenizer.h"

namespace vocrit::testing {
namespace {

// Checks that control tokens in vocabulary, prompt and prefix are refused, and that
// vocrit_tokenize reports counts and errors as promised. A byte-level vocabulary makes the ids
// easy to work out by hand, and the fixture hands it to the fake model by pointer. Runs go through
// the fixture's session, which the rows of a table share, so calls to the run hook are compared
// with the count taken before.
uint64_t bit(int b) { return uint64_t{1} << b; }

// Every byte is a piece (id = byte value); "ab" (256) is the one merge; "<|en|>" (257) is a
// control piece.
Tokenizer small_vocabulary() {
    // A piece's position is its id, so the order matters: the 256 bytes come first, then "ab" at
    // 256, and the control piece takes the next free id.
    std::vector<std::string> pieces;
    for (int b = 0; b < 256; ++b) {
        // Built from a count and a character, so byte 0 becomes a string of length 1 and not an
        // empty one.
        pieces.emplace_back(1, static_cast<char>(b));
    }
    pieces.emplace_back("ab");
    Tokenizer tok;
    EXPECT_EQ(tok.load_decode_only_raw_bytes(pieces, Tokenizer::DecodeOnlySpecials{}), 0);
    tok.add_special_piece("<|en|>", 257);
    return tok;
}

class Prompting : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        model.tok = &tok;
    }
    Tokenizer tok = small_vocabulary();
};

// The texts are checked in the order vocabulary, prompt, prefix. Two rows put the token in a later
// text as well, and the message has to name the first.
TEST_F(Prompting, ControlTokensAreRefused) {
    static const char * const clean_terms[] = {"Zindle"};
    // The token stands in the second term and after other words, so the search has to cover the
    // whole list and not just the start of a text.
    static const char * const bad_terms[] = {"Zindle", "say <|en|>"};
    struct Row {
        const char * what;
        uint64_t features;
        const char * const * terms;
        int n_terms;
        const char * prompt;
        const char * prefix;
        vocrit_status status;
        const char * log;
    };
    const uint64_t all = bit(VOCRIT_FEATURE_VOCABULARY) | bit(VOCRIT_FEATURE_CONTEXT_PROMPT) |
                         bit(VOCRIT_FEATURE_TRANSCRIPT_PREFIX);
    const Row rows[] = {
        {"clean texts", all, clean_terms, 1, "before [laughs] <b>", "so", VOCRIT_OK, nullptr},
        {"term", all, bad_terms, 2, "<|en|>", nullptr, VOCRIT_ERR_INVALID_ARG,
         "vocabulary contains the control token \"<|en|>\" (id 257); control tokens are not accepted in prompting "
         "text"},
        {"prompt", all, clean_terms, 1, "x <|en|>", "<|en|>", VOCRIT_ERR_INVALID_ARG,
         "prompt contains the control token \"<|en|>\""},
        {"prefix", all, nullptr, 0, nullptr, "<|en|>", VOCRIT_ERR_INVALID_ARG,
         "prefix contains the control token \"<|en|>\""},
        {"dropped material is not checked", 0, bad_terms, 2, "<|en|>", nullptr, VOCRIT_OK, nullptr},
    };
    for (const Row & r : rows) {
        SCOPED_TRACE(r.what);
        model.features = r.features;
        vocrit_run_params p;
        vocrit_run_params_init(&p);
        p.vocabulary = r.terms;
        p.n_vocabulary = r.n_terms;
        p.prompt = r.prompt;
        p.prefix = r.prefix;
        const int runs = model.count("run");
        LogCapture log;
        EXPECT_EQ(vocrit_run(session, audio.data(), 100, &p), r.status);
        // A refused text must stop the run before the model's hook; an accepted one adds exactly
        // one call.
        EXPECT_EQ(model.count("run"), runs + (r.status == VOCRIT_OK ? 1 : 0));
        if (r.log != nullptr) {
            EXPECT_TRUE(log.contains(r.log)) << (log.lines.empty() ? "" : log.lines.back().second);
        }
    }
    // Streams check the same texts.
    model.features = all;
    vocrit_run_params p;
    vocrit_run_params_init(&p);
    p.prompt = "<|en|>";
    EXPECT_EQ(vocrit_stream_begin(session, &p, nullptr), VOCRIT_ERR_INVALID_ARG);
}

// A result of zero or more is the number of ids written. A buffer that is too small gives the
// needed count as a negative number, and INT_MIN marks errors so that the two cannot be confused.
TEST_F(Prompting, Tokenize) {
    int ids[8] = {};
    // The merge turns "ab" into id 256 and "c" stays a single byte, so three characters give two
    // ids.
    EXPECT_EQ(vocrit_tokenize(&model, "abc", ids, 8), 2);
    EXPECT_EQ(ids[0], 256);
    EXPECT_EQ(ids[1], 'c');
    EXPECT_EQ(vocrit_tokenize(&model, "hello", ids, 5), 5);
    EXPECT_EQ(vocrit_tokenize(&model, "hello", ids, 4), -5);  // one too small
    // A null buffer with size 0 asks for the size: -5 means that five ids are needed. A null
    // buffer with a non-zero size is an error.
    EXPECT_EQ(vocrit_tokenize(&model, "hello", nullptr, 0), -5);
    EXPECT_EQ(vocrit_tokenize(&model, "hello", nullptr, 5), INT_MIN);
    EXPECT_EQ(vocrit_tokenize(&model, "", nullptr, 0), 0);
    EXPECT_EQ(vocrit_tokenize(&model, nullptr, ids, 8), INT_MIN);
    EXPECT_EQ(vocrit_tokenize(nullptr, "abc", ids, 8), INT_MIN);
    model.tok = nullptr;
    EXPECT_EQ(vocrit_tokenize(&model, "abc", ids, 8), INT_MIN);
    // A vocabulary that cannot encode.
    Tokenizer sentencepiece;
    sentencepiece.model = "unigram";
    sentencepiece.tokens = {"a"};
    model.tok = &sentencepiece;
    EXPECT_EQ(vocrit_tokenize(&model, "abc", ids, 8), INT_MIN);
}

}  // namespace
}  // namespace vocrit::testing
