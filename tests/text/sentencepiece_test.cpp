#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/tokenizer.h"
#include "tokenizer_files.h"

using vocrit::Tokenizer;
using namespace vocrit::testing;

namespace {

using Ids = std::vector<int>;

// Two sub-vocabularies in one file:
//   [0, 16): single characters for the normalisation cases ("fi" is a control piece);
//   [16, 23): pieces for the merge-order cases.
const std::vector<std::string> k_pieces = {
    "<unk>", "<s>", "</s>", k_word, "f", "i", "n", "e", "w", "a", "t", ".", "b", "", "fi", "c",
    "<unk>", k_word, "a", "b", "ab", k_word + "ab", k_word + "a"};
const std::vector<int32_t> k_types = {2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 1,
                                      2, 1, 1, 1, 1, 1, 1};

const Tokenizer & vocab() {
    static const Tokenizer tok = load_vocab(vocab_file("unigram", k_pieces).i32s("tokenizer.ggml.token_type", k_types));
    return tok;
}

struct Encoded {
    int status;
    Ids ids;
};

Encoded encode(const Tokenizer & tok, const std::string & text, int lo, int hi, bool collapse) {
    Encoded e{0, {42}};
    e.status = tok.encode_sentencepiece_bpe(text, e.ids, lo, hi, collapse);
    return e;
}

}  // namespace

TEST(SentencePiece, Normalisation) {
    struct Case {
        const char * name;
        std::string text;
        bool collapse;
        Ids ids;
    };
    const Ids fine = {3, 4, 5, 6, 7};  // "fi" is a control piece, so it never merges
    const std::vector<Case> cases = {
        {"plain", "fine", false, fine},
        {"ligature", "\xEF\xAC\x81ne", false, fine},
        {"fullwidth", "\xEF\xBD\x86\xEF\xBD\x89\xEF\xBD\x8E\xEF\xBD\x85", false, fine},
        {"ellipsis", "wait\xE2\x80\xA6", false, {3, 8, 9, 5, 10, 11, 11, 11}},
        {"no-break space", "a\xC2\xA0" "b", false, {3, 9, 3, 12}},
        {"ideographic space", "a\xE3\x80\x80" "b", false, {3, 9, 3, 12}},
        {"tab, LF and CR", "a\tb\nc\r", false, {3, 9, 3, 12, 3, 15, 3}},
        {"leading space keeps its own word start", " a", false, {3, 3, 9}},
        {"collapsed", "  a \t b  ", true, {3, 9, 3, 12}},
        {"not collapsed", " a  ", false, {3, 3, 9, 3, 3}},
        // Unknown characters in a row give one unknown id.
        {"unknown run", "xyz", false, {3, 0}},
        {"unknown runs apart", "xay", false, {3, 0, 9, 0}},
        // Malformed and overlong sequences are not rewritten: E0 82 A0 is not a no-break space.
        {"overlong no-break space", "a\xE0\x82\xA0" "b", false, {3, 9, 0, 12}},
        // A stray continuation byte clings to the character before it.
        {"stray continuation", "a\x80" "b", false, {3, 0, 12}},
        {"truncated ligature", "\xEF\xAC" "b", false, {3, 0, 12}},
        {"empty", "", false, {}},
        {"only spaces, collapsed", " \t\n ", true, {}},
    };
    for (const auto & c : cases) {
        const Encoded e = encode(vocab(), c.text, 0, 16, c.collapse);
        EXPECT_EQ(e.status, 0) << c.name;
        EXPECT_EQ(e.ids, c.ids) << c.name;
    }
}

TEST(SentencePiece, MergesByLowestIdInTheRange) {
    struct Case {
        const char * name;
        std::string text;
        int lo;
        int hi;
        Ids ids;
    };
    const std::vector<Case> cases = {
        // "ab" (20) merges before "▁a" (22); the word start then joins as "▁ab".
        {"lowest id first", "ab", 16, -1, {21}},
        {"range without ▁ab", "ab", 16, 21, {17, 20}},
        {"range past the end", "ab", 16, 1000, {21}},
        {"word start joins", "b a", 16, -1, {17, 19, 22}},
        // The lower sub-vocabulary has no "ab": the unknown id of the range is its own.
        {"other sub-vocabulary", "ab", -5, 16, {3, 9, 12}},
        {"unknown of the range", "abc", 16, -1, {21, 16}},
    };
    for (const auto & c : cases) {
        const Encoded e = encode(vocab(), c.text, c.lo, c.hi, false);
        EXPECT_EQ(e.status, 0) << c.name;
        EXPECT_EQ(e.ids, c.ids) << c.name;
    }
}

TEST(SentencePiece, UnknownIdOutsideTheRange) {
    Tokenizer tok = vocab();
    // [3, 16) holds no unknown piece.
    tok.unknown_id = -1;
    EXPECT_EQ(encode(tok, "a", 3, 16, false).status, 4);
    EXPECT_EQ(encode(tok, " ", 3, 16, false).status, 4);
    EXPECT_EQ(encode(tok, "", 3, 16, false).ids, Ids{});
    const Encoded spaces = encode(tok, "   ", 3, 16, true);
    EXPECT_EQ(spaces.status, 0);
    EXPECT_TRUE(spaces.ids.empty());
    // An empty range: nothing but the unknown id.
    EXPECT_EQ(encode(tok, "a", 10, 5, false).status, 4);

    tok.unknown_id = 16;
    EXPECT_EQ(encode(tok, "xaz", 3, 16, false).ids, (Ids{3, 16, 9, 16}));
    EXPECT_EQ(encode(tok, "a", 10, 5, false).ids, (Ids{16}));
}

TEST(SentencePiece, OnlySentencePieceModels) {
    const Tokenizer bpe = load_vocab(vocab_file("bpe", {"<unk>", k_word, "a"}));
    EXPECT_EQ(encode(bpe, "a", 0, -1, false).ids, (Ids{1, 2}));
    for (const char * model : {"gpt2", "char"}) {
        const Encoded e = encode(load_vocab(vocab_file(model, {"<unk>", "a"}, {"a a"})), "a", 0, -1, false);
        EXPECT_EQ(e.status, 2) << model;
        EXPECT_TRUE(e.ids.empty()) << model;
    }
}
