/*
 * Decodes ids with small vocabularies and pins how each tokenizer kind turns pieces into text. An
 * id is the position of a piece in the list given to vocab_file. Byte-level pieces are mapped back
 * to bytes, SentencePiece ones have word marks and byte escapes replaced, and raw-byte pieces are
 * joined unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/tokenizer.h"
#include "tokenizer_files.h"

using vocrit::Tokenizer;
using namespace vocrit::testing;

namespace {

std::string decode(const Tokenizer & tok, const std::vector<int> & ids) {
    return tok.decode(ids.data(), static_cast<int>(ids.size()));
}

}  // namespace

TEST(TokenizerDecode, ByteLevel) {
    const Tokenizer tok = load_vocab(vocab_file(
        "gpt2", {k_g_space + "hello", k_g_space + "world", "<|endoftext|>", "\xC4\x8A", "\xC3\x83\xC2\xA9", "\xC3\x83"},
        {"a b"}));
    EXPECT_EQ(decode(tok, {0, 1}), " hello world");
    EXPECT_EQ(decode(tok, {2}), "<|endoftext|>");
    EXPECT_EQ(decode(tok, {3}), "\n");
    // Bytes of one character split over two pieces come back together.
    EXPECT_EQ(decode(tok, {4}), "\xC3\xA9");
    EXPECT_EQ(decode(tok, {5}), "\xC3");
    // The vocabulary has six pieces, so -1, 6 and 99 lie outside 0..5; such ids are skipped
    // without ending the call.
    EXPECT_EQ(decode(tok, {-1, 0, 6, 99, 1}), " hello world");
}

TEST(TokenizerDecode, ByteLevelPassesUnmappedText) {
    // U+0144 stands for no byte; a truncated sequence at the end is kept as it is.
    const Tokenizer tok = load_vocab(vocab_file("gpt2", {"\xC5\x84x", "a\xC4"}, {"a b"}));
    EXPECT_EQ(decode(tok, {0}), "\xC5\x84x");
    EXPECT_EQ(decode(tok, {1}), "a\xC4");
}

TEST(TokenizerDecode, SentencePiece) {
    // An escape needs the whole piece to be <0x, two hex digits and >, so ids 2, 5 and 6 stay
    // literal while lower-case 0a is accepted.
    const Tokenizer tok = load_vocab(vocab_file(
        "unigram", {k_word + "the", "<0x41>", "<0x4G>", "<0x0a>", "a" + k_word + k_word + "b", "<0x41", "<0xC3><0xA9>"}));
    const std::vector<std::pair<int, std::string>> cases = {
        {0, " the"}, {1, "A"}, {2, "<0x4G>"}, {3, "\n"}, {4, "a  b"}, {5, "<0x41"}, {6, "<0xC3><0xA9>"}};
    for (const auto & [id, text] : cases) {
        EXPECT_EQ(decode(tok, {id}), text) << id;
    }
    EXPECT_EQ(decode(tok, {0, 1, 3}), " theA\n");
}

TEST(TokenizerDecode, RawBytes) {
    const Tokenizer tok = load_vocab(vocab_file("char", {"a", " ", "\xE2\x96\x81", "\xC4\xA0", "<0x41>"}));
    EXPECT_EQ(decode(tok, {0, 1, 2, 3, 4}), "a \xE2\x96\x81\xC4\xA0<0x41>");
}

TEST(TokenizerDecode, NothingToDecode) {
    const Tokenizer tok = load_vocab(vocab_file("char", {"a"}));
    const int ids[] = {0, -5, 7};
    EXPECT_EQ(tok.decode(ids, 0), "");
    EXPECT_EQ(tok.decode(ids, -1), "");
    EXPECT_EQ(tok.decode(nullptr, 3), "");
    // Both ids, -5 and 7, miss the one-piece vocabulary.
    EXPECT_EQ(tok.decode(ids + 1, 2), "");
    EXPECT_EQ(Tokenizer().decode(ids, 1), "");
}
