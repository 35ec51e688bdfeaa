/*
 * Encodes short texts with hand-made vocabularies and checks ids, status and log lines. Text is
 * first split by the pre-tokenizer named in `pre`, then adjacent symbols inside each split piece
 * are merged, and what remains is looked up, with single bytes as the last resort. Expected ids
 * are positions in the token lists, so reordering a list changes the expectations. A LogCapture
 * has to exist before the calls whose lines it should hold.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "text/tokenizer.h"
#include "text/unicode.h"
#include "tokenizer_files.h"

using vocrit::Tokenizer;
using namespace vocrit::testing;

namespace {

using Ids = std::vector<int>;

// Ids follow the order: a 0, b 1, c 2, ab 3, bc 4, aa 5 and the space 6.
const std::vector<std::string> k_letters = {"a", "b", "c", "ab", "bc", "aa", k_g_space};

struct Encoded {
    int status;
    Ids ids;
};

Encoded encode(const Tokenizer & tok, const std::string & text) {
    Encoded e{0, {42}};  // encode empties the vector first
    e.status = tok.encode(text, e.ids);
    return e;
}

}  // namespace

TEST(TokenizerEncode, MergeOrder) {
    struct Case {
        const char * name;
        std::string model;
        std::vector<std::string> merges;
        // Empty leaves the key out and the loader fills in qwen2. The raw-byte rows with text name
        // gpt2 because qwen2 is refused there.
        std::string pre;
        std::string text;
        Ids ids;
    };
    // Merges do not cross split pieces: "ab abc" becomes "ab" and " abc"; the first gives 3, the
    // second keeps its space as 6, joins "ab" to 3 and leaves c as 2.
    const std::vector<Case> cases = {
        // "ab" merges first; the "bc" candidate finds its left symbol absorbed and is dropped.
        {"earlier merge wins", "gpt2", {"a b", "b c"}, "", "abc", {3, 2}},
        // "bc" merges first; the "ab" candidate fails the length test.
        {"later pair merges first", "gpt2", {"b c", "a b"}, "", "abc", {0, 4}},
        // One merge, two equal candidates: the leftmost wins, the other goes stale.
        {"equal priority", "gpt2", {"a a"}, "", "aaa", {5, 0}},
        {"equal priority, raw bytes", "char", {}, "gpt2", "aaa", {5, 0}},
        // Raw bytes merge by the id of the merged piece: "ab" (3) before "bc" (4).
        {"raw bytes by piece id", "char", {}, "gpt2", "abc", {3, 2}},
        {"no applicable merge", "gpt2", {"a b", "b c"}, "", "cba", {2, 1, 0}},
        {"pieces and spaces", "gpt2", {"a b", "b c"}, "", "ab abc", {3, 6, 3, 2}},
        {"empty text", "gpt2", {"a b"}, "", "", {}},
        {"empty text, raw bytes", "char", {}, "", "", {}},
    };
    for (const auto & c : cases) {
        const Tokenizer tok = load_vocab(vocab_file(c.model, k_letters, c.merges, c.pre));
        const Encoded e = encode(tok, c.text);
        EXPECT_EQ(e.status, 0) << c.name;
        EXPECT_EQ(e.ids, c.ids) << c.name;
    }
}

TEST(TokenizerEncode, PreTokenizerChoice) {
    // The ids reveal the split, since the merges could join all of 1234 into id 6 if it stayed
    // whole. Granite cuts after three digits, giving 123 and 4, ids 5 and 3; tekken also cuts
    // between a and B, so piece 9 cannot form.
    const std::vector<std::string> tokens = {"1", "2", "3", "4", "12", "123", "1234", "a", "B", "aB"};
    const std::vector<std::string> merges = {"1 2", "12 3", "123 4", "a B"};
    struct Case {
        std::string pre;
        Ids digits;
        Ids mixed_case;
    };
    const std::vector<Case> cases = {
        {"qwen2", {0, 1, 2, 3}, {9}},
        {"granite", {5, 3}, {9}},
        {"tekken", {0, 1, 2, 3}, {7, 8}},
        {"gpt2", {6}, {9}},
    };
    for (const auto & c : cases) {
        LogCapture log;
        const Tokenizer tok = load_vocab(vocab_file("gpt2", tokens, merges, c.pre));
        EXPECT_EQ(encode(tok, "1234").ids, c.digits) << c.pre;
        EXPECT_EQ(encode(tok, "aB").ids, c.mixed_case) << c.pre;
        EXPECT_TRUE(log.lines.empty()) << c.pre;
    }
}

TEST(TokenizerEncode, UnknownPreTokenizerWarnsOnEveryCall) {
    LogCapture log;
    const Tokenizer tok = load_vocab(vocab_file("gpt2", {"1", "2", "12"}, {"1 2"}, "mystery"));
    EXPECT_EQ(encode(tok, "12").ids, (Ids{0, 1}));  // qwen2: one piece per digit
    EXPECT_EQ(encode(tok, "21").ids, (Ids{1, 0}));
    // One line for each of the two encode calls; loading the unknown name logs nothing.
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0].first, VOCRIT_LOG_WARN);
    EXPECT_EQ(log.lines[0].second, "tokenizer.encode: unknown tokenizer.ggml.pre \"mystery\"; falling back to qwen2");

    // An empty name also splits like qwen2, but silently. The log is cleared first so the earlier
    // warnings do not count.
    Tokenizer empty_pre = tok;
    empty_pre.pre.clear();
    log.lines.clear();
    EXPECT_EQ(encode(empty_pre, "12").ids, (Ids{0, 1}));
    EXPECT_TRUE(log.lines.empty());
}

TEST(TokenizerEncode, ByteFallback) {
    LogCapture log;
    const Tokenizer tok = load_vocab(vocab_file("gpt2", k_letters, {"a b"}));
    // "z" is not a piece: the ids before it stay, the call fails.
    const Encoded e = encode(tok, "abz");
    EXPECT_EQ(e.status, 4);
    EXPECT_EQ(e.ids, (Ids{3}));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, VOCRIT_LOG_ERROR);
    EXPECT_EQ(log.lines[0].second, "tokenizer.encode: byte-fallback piece not in vocab (\"z\")");
}

TEST(TokenizerEncode, RawByteFallback) {
    LogCapture log;
    // U+00FF is C3 BF; neither byte is a piece.
    const Tokenizer tok = load_vocab(vocab_file("char", {"a", "b"}, {}, "gpt2"));
    const Encoded e = encode(tok, "ab\xC3\xBF");
    EXPECT_EQ(e.status, 4);
    EXPECT_EQ(e.ids, (Ids{0, 1}));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second, "tokenizer.encode: byte 0xC3 not in vocab");

    // With C3 present the failure moves on to the second byte of the same character.
    const Tokenizer with_c3 = load_vocab(vocab_file("char", {"a", "\xC3"}, {}, "gpt2"));
    log.lines.clear();
    EXPECT_EQ(encode(with_c3, "\xC3\xBF").status, 4);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second, "tokenizer.encode: byte 0xBF not in vocab");
}

TEST(TokenizerEncode, RefusedVocabularies) {
    struct Case {
        const char * name;
        Tokenizer tok;
        std::string text;
        int status;
        std::string line;
    };
    // Installed without merges, it counts as having no encoder and gives 2, whereas a gpt2 file
    // lacking them gives 4 and a log line.
    Tokenizer decode_only_gpt2;
    decode_only_gpt2.load_decode_only_gpt2({"a", "b", "ab"}, {});
    Tokenizer raw_without_pieces;
    raw_without_pieces.kind = Tokenizer::k_raw_bytes;
    const std::string no_merges =
        "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable";
    std::vector<Case> cases;
    cases.push_back({"sentencepiece", load_vocab(vocab_file("unigram", k_letters)), "ab", 2, ""});
    cases.push_back({"decode-only byte level", decode_only_gpt2, "ab", 2, ""});
    cases.push_back({"gpt2 without merges", load_vocab(vocab_file("gpt2", k_letters)), "ab", 4, no_merges});
    // The merges check comes before the shortcut for empty text, so even "" fails.
    cases.push_back({"gpt2 without merges, empty text", load_vocab(vocab_file("gpt2", k_letters)), "", 4, no_merges});
    cases.push_back({"raw bytes without pieces", raw_without_pieces, "ab", 4, ""});
    // A raw-byte file without "tokenizer.ggml.pre" reads as qwen2, which raw bytes refuse.
    cases.push_back({"raw bytes with qwen2", load_vocab(vocab_file("char", k_letters)), "ab", 1,
                     "tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab"});
    // Here empty text returns before the pre-tokenizer is checked, so the refused name has no
    // effect.
    cases.push_back({"raw bytes with qwen2, empty text", load_vocab(vocab_file("char", k_letters)), "", 0, ""});
    for (const auto & c : cases) {
        LogCapture log;
        const Encoded e = encode(c.tok, c.text);
        EXPECT_EQ(e.status, c.status) << c.name;
        // Empty also means that the 42 put in by the helper was cleared on refusal.
        EXPECT_TRUE(e.ids.empty()) << c.name;
        if (c.line.empty()) {
            EXPECT_TRUE(log.lines.empty()) << c.name;
        } else {
            ASSERT_EQ(log.lines.size(), 1u) << c.name;
            EXPECT_EQ(log.lines[0].second, c.line) << c.name;
        }
    }
}

TEST(TokenizerEncode, DecodeOnlyRawBytesUsesTheGpt2Split) {
    Tokenizer tok;
    // This install leaves `pre` empty, which raw bytes take as gpt2, unlike byte-level
    // vocabularies, where it means qwen2.
    ASSERT_EQ(tok.load_decode_only_raw_bytes({"a", "b", " ", "a "}, {}), 0);
    // The split gives "a" and " b", so "a " (a piece) is never formed across them.
    EXPECT_EQ(encode(tok, "a b").ids, (Ids{0, 2, 1}));
}

TEST(TokenizerEncode, ControlTextIsPlainText) {
    const Tokenizer tok = load_vocab(vocab_file("gpt2", {"<|en|>", "<", "|", "e", "n", ">", "en"}, {"e n"}));
    // Piece 0 matches the whole text but is not used: the split gives <|, en and |>, and only "e
    // n" merges, to 6.
    EXPECT_EQ(encode(tok, "<|en|>").ids, (Ids{1, 2, 6, 2, 5}));
}

TEST(TokenizerEncode, MalformedTextThrows) {
    const Tokenizer tok = load_vocab(vocab_file("gpt2", k_letters, {"a b"}));
    std::vector<int> ids;
    // E2 announces three bytes and only two are there; this is reported by an exception, not by a
    // status.
    EXPECT_THROW(tok.encode("ab\xE2\x82", ids), std::invalid_argument);
}

TEST(TokenizerEncode, DecodeRoundTrip) {
    std::vector<std::string> tokens;
    // Adding the bytes in order makes ids 0 to 255 equal to the byte values, so byte lookup cannot
    // fail and "he" lands on 256.
    for (int b = 0; b < 256; ++b) tokens.push_back(vocrit::unicode::byte_to_unicode(static_cast<uint8_t>(b)));
    tokens.push_back("he");
    tokens.push_back(k_g_space + "w");
    const Tokenizer tok = load_vocab(vocab_file("gpt2", tokens, {"h e", k_g_space + " w"}));
    const std::string text = "hello world,\n\tcaf\xC3\xA9 \xE2\x82\xAC 42!";
    const Encoded e = encode(tok, text);
    ASSERT_EQ(e.status, 0);
    EXPECT_EQ(e.ids[0], 256);
    EXPECT_EQ(tok.decode(e.ids.data(), static_cast<int>(e.ids.size())), text);
}
