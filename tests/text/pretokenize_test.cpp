/*
 * Checks how the qwen2, granite, tekken and gpt2 splitters cut text into pieces before tokenizing.
 * A table holds the expected pieces as plain text, and byte_level turns them into the form that
 * four of the functions return; the raw-bytes variant is compared with the plain gpt2 pieces
 * directly. Separate tests cover empty text, exact output bytes and the exception for a UTF-8
 * sequence that is cut off.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "text/pretokenize.h"
#include "text/unicode.h"

namespace u = vocrit::unicode;

namespace {

using Pieces = std::vector<std::string>;

// Byte-level form of a plain piece: every byte as its GPT-2 code point.
std::string byte_level(const std::string & plain) {
    std::string out;
    // The cast keeps bytes from 80 up in the range 128..255 where char is signed: C3 is passed as
    // 195, not as -61.
    for (char b : plain) out += u::byte_to_unicode(static_cast<uint8_t>(b));
    return out;
}

Pieces byte_level(const Pieces & plain) {
    Pieces out;
    for (const auto & p : plain) out.push_back(byte_level(p));
    return out;
}

// An empty column stands for the qwen2 pieces, so a row cannot say that a splitter returns
// nothing; the empty text therefore has its own test.
struct SplitCase {
    std::string text;
    Pieces qwen2;
    Pieces granite;  // empty: same as qwen2
    Pieces tekken;   // empty: same as qwen2
    Pieces gpt2;     // empty: same as qwen2
};

// A combining mark: tekken keeps it inside the word, qwen2 and granite start a new piece at it,
// and gpt2 makes it a piece of its own.
const std::string k_acute = "\xCC\x81";  // U+0301
// Superscript two counts as part of a number: granite and gpt2 keep it with the 1 before it, qwen2
// and tekken split the two.
const std::string k_sup2 = "\xC2\xB2";   // U+00B2

// Digits show the difference best: "12345" is five pieces for qwen2 and tekken, "123" and "45" for
// granite, and one piece for gpt2.
const std::vector<SplitCase> & split_cases() {
    static const std::vector<SplitCase> cases = {
        {"I'm here, they'll go", {"I", "'m", " here", ",", " they", "'ll", " go"}, {}, {}, {}},
        {"DON'T", {"DON", "'T"}, {}, {}, {"DON", "'", "T"}},
        {"12345 apples",
         {"1", "2", "3", "4", "5", " apples"},
         {"123", "45", " apples"},
         {},
         {"12345", " apples"}},
        {"3.14", {"3", ".", "1", "4"}, {"3", ".", "14"}, {}, {"3", ".", "14"}},
        {"a   b", {"a", "  ", " b"}, {}, {}, {"a", " ", " ", " b"}},
        {"   123", {"  ", " ", "1", "2", "3"}, {"  ", " ", "123"}, {}, {" ", " ", " 123"}},
        {"hi!!\n\nok",
         {"hi", "!!\n\n", "ok"},
         {"hi", "!!", "\n\n", "ok"},
         {},
         {"hi", "!!", "\n", "\n", "ok"}},
        {"x \n\n  y", {"x", " \n\n", " ", " y"}, {}, {}, {"x", " ", "\n", "\n", " ", " y"}},
        {"a!\n/b",
         {"a", "!\n", "/b"},
         {"a", "!", "\n", "/b"},
         {"a", "!\n/", "b"},
         {"a", "!", "\n", "/", "b"}},
        {"a\t\tb", {"a", "\t", "\tb"}, {}, {}, {"a", "\t", "\t", "b"}},
        {"HTMLParser goesFast", {"HTMLParser", " goesFast"}, {}, {"HTMLParser", " goes", "Fast"}, {}},
        {"e" + k_acute + "t", {"e", k_acute + "t"}, {}, {"e" + k_acute + "t"}, {"e", k_acute, "t"}},
        {"1" + k_sup2, {"1", k_sup2}, {"1" + k_sup2}, {"1", k_sup2}, {"1" + k_sup2}},
        {"hello  ", {"hello", "  "}, {}, {}, {}},
        // Whitespace only: one piece from every splitter.
        {" \t  ", {" \t  "}, {}, {}, {}},
        {"\r\n", {"\r\n"}, {}, {}, {"\r\n"}},
    };
    return cases;
}

}  // namespace

TEST(Pretokenize, SplitTable) {
    for (const auto & c : split_cases()) {
        // Puts the input text into every failure message below, which otherwise names just the
        // splitter.
        SCOPED_TRACE(c.text);
        const Pieces & granite = c.granite.empty() ? c.qwen2 : c.granite;
        const Pieces & tekken = c.tekken.empty() ? c.qwen2 : c.tekken;
        const Pieces & gpt2 = c.gpt2.empty() ? c.qwen2 : c.gpt2;
        EXPECT_EQ(u::pretokenize_qwen2(c.text), byte_level(c.qwen2)) << "qwen2";
        EXPECT_EQ(u::pretokenize_granite(c.text), byte_level(granite)) << "granite";
        EXPECT_EQ(u::pretokenize_tekken(c.text), byte_level(tekken)) << "tekken";
        EXPECT_EQ(u::pretokenize_gpt2(c.text), byte_level(gpt2)) << "gpt2";
        EXPECT_EQ(u::pretokenize_gpt2_raw_bytes(c.text), gpt2) << "gpt2 raw";
    }
}

TEST(Pretokenize, EmptyTextAndOutputForms) {
    // The braced list needs one common pointer type, so all five splitters must keep the same
    // signature.
    for (auto * split : {&u::pretokenize_qwen2, &u::pretokenize_granite, &u::pretokenize_tekken,
                         &u::pretokenize_gpt2, &u::pretokenize_gpt2_raw_bytes}) {
        EXPECT_TRUE(split("").empty());
    }
    // A space (20) becomes U+0120, in UTF-8 C4 A0, and a newline (0A) becomes U+010A, C4 8A.
    EXPECT_EQ(u::pretokenize_qwen2(" hello"), Pieces{"\xC4\xA0hello"});
    EXPECT_EQ(u::pretokenize_gpt2("\n"), Pieces{"\xC4\x8A"});
    EXPECT_EQ(u::pretokenize_gpt2_raw_bytes(" hello"), Pieces{" hello"});
    // A non-ASCII letter is written byte by byte: U+00E9 is C3 A9 -> U+00C3 U+00A9.
    EXPECT_EQ(u::pretokenize_qwen2("\xC3\xA9"), Pieces{"\xC3\x83\xC2\xA9"});
    EXPECT_EQ(u::pretokenize_gpt2_raw_bytes("caf\xC3\xA9 ok"), (Pieces{"caf\xC3\xA9", " ok"}));
}

TEST(Pretokenize, TruncatedSequenceThrows) {
    // E2 opens a three-byte sequence but only one continuation byte follows, so the whole text is
    // refused although "abc" is well formed.
    const std::string text = "abc\xE2\x82";
    for (auto * split : {&u::pretokenize_qwen2, &u::pretokenize_granite, &u::pretokenize_tekken,
                         &u::pretokenize_gpt2, &u::pretokenize_gpt2_raw_bytes}) {
        try {
            split(text);
            // Reached only when split returns normally; an exception of another type leaves the
            // test body and fails the test as well.
            ADD_FAILURE() << "no throw";
        } catch (const std::invalid_argument & e) {
            EXPECT_STREQ(e.what(), "vocrit::unicode: malformed UTF-8 (3-byte)");
        }
    }
}
