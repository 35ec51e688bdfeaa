/*
 * Loads GGUF vocabularies into a Tokenizer and checks the status, the fields filled in and the
 * lookups built on them. Many fixtures start from valid(), on which further setters add a key or
 * replace one with a bad value. The statuses seen are 0 for success, 1 for a null context or an
 * empty install, 2 for an unsupported model and 4 for missing or malformed keys. Later tests put a
 * second vocabulary over a loaded one to see which state survives.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "text/tokenizer.h"
#include "tokenizer_files.h"

using vocrit::Tokenizer;
using namespace vocrit::testing;

namespace {

// Four pieces, ids 0 to 3; the score and type arrays below must have this length.
const std::vector<std::string> k_tokens = {"a", "b", "ab", "c"};

GgufFixture valid() { return vocab_file("gpt2", k_tokens, {"a b"}); }

}  // namespace

TEST(TokenizerLoad, NullContext) {
    Tokenizer tok;
    EXPECT_EQ(tok.load(nullptr), 1);
}

TEST(TokenizerLoad, StatusTable) {
    struct Case {
        const char * name;
        std::function<GgufFixture()> file;
        int status;
    };
    // Scores and types are optional, but when present they need four entries of the exact type:
    // floats for scores, signed 32-bit for types. Special ids are looser and accept signed or
    // unsigned 32-bit integers, not 64-bit ones. A merge needs a space after its first character,
    // so " ab" is refused even behind a valid entry.
    const std::vector<Case> cases = {
        {"valid", valid, 0},
        {"each supported model", [] { return vocab_file("unigram", k_tokens); }, 0},
        {"bpe model", [] { return vocab_file("bpe", k_tokens); }, 0},
        {"char model", [] { return vocab_file("char", k_tokens); }, 0},
        {"unsupported model", [] { return vocab_file("wordpiece", k_tokens); }, 2},
        {"model absent", [] { return GgufFixture().strs("tokenizer.ggml.tokens", k_tokens); }, 4},
        {"model not a string", [] { return valid().u32("tokenizer.ggml.model", 1); }, 4},
        {"pre not a string", [] { return valid().u32("tokenizer.ggml.pre", 1); }, 4},
        {"tokens absent", [] { return GgufFixture().str("tokenizer.ggml.model", "gpt2"); }, 4},
        {"tokens empty", [] { return vocab_file("gpt2", {}); }, 4},
        {"tokens not strings", [] { return valid().i32s("tokenizer.ggml.tokens", {1, 2}); }, 4},
        {"tokens a scalar", [] { return valid().str("tokenizer.ggml.tokens", "a"); }, 4},
        {"scores match", [] { return valid().f32s("tokenizer.ggml.scores", {0, -1, -2, -3}); }, 0},
        {"scores one short", [] { return valid().f32s("tokenizer.ggml.scores", {0, -1, -2}); }, 4},
        {"scores not floats", [] { return valid().i32s("tokenizer.ggml.scores", {0, 1, 2, 3}); }, 4},
        {"types match", [] { return valid().i32s("tokenizer.ggml.token_type", {1, 1, 1, 3}); }, 0},
        {"types unsigned", [] { return valid().u32s("tokenizer.ggml.token_type", {1, 1, 1, 3}); }, 4},
        {"types one long", [] { return valid().i32s("tokenizer.ggml.token_type", {1, 1, 1, 1, 1}); }, 4},
        {"merges not strings", [] { return valid().i32s("tokenizer.ggml.merges", {1}); }, 4},
        {"merge space first", [] { return vocab_file("gpt2", k_tokens, {"a b", " ab"}); }, 4},
        {"merge empty", [] { return vocab_file("gpt2", k_tokens, {""}); }, 4},
        {"merge without space", [] { return vocab_file("gpt2", k_tokens, {"ab"}); }, 4},
        {"eos unsigned", [] { return valid().u32("tokenizer.ggml.eos_token_id", 2); }, 0},
        {"eos a string", [] { return valid().str("tokenizer.ggml.eos_token_id", "2"); }, 4},
        {"bos 64-bit", [] { return valid().u64("tokenizer.ggml.bos_token_id", 2); }, 4},
        {"unknown a float", [] { return valid().f32("tokenizer.ggml.unknown_token_id", 2); }, 4},
        {"blank signed", [] { return valid().i32("tokenizer.ggml.blank_token_id", 3); }, 0},
    };
    for (const auto & c : cases) {
        LogCapture log;
        Tokenizer tok;
        EXPECT_EQ(load_tokenizer(c.file(), tok), c.status) << c.name;
    }
}

TEST(TokenizerLoad, FieldsOfAByteLevelVocabulary) {
    Tokenizer tok = load_vocab(valid()
                                   .str("tokenizer.ggml.pre", "tekken")
                                   .f32s("tokenizer.ggml.scores", {0.5f, -1, -2, -3})
                                   .i32s("tokenizer.ggml.token_type", {1, 2, 1, 3})
                                   .i32("tokenizer.ggml.unknown_token_id", 1)
                                   .u32("tokenizer.ggml.bos_token_id", 0)
                                   .u32("tokenizer.ggml.eos_token_id", 2)
                                   .i32("tokenizer.ggml.blank_token_id", 3));
    EXPECT_EQ(tok.model, "gpt2");
    EXPECT_EQ(tok.pre, "tekken");
    EXPECT_EQ(tok.kind, Tokenizer::k_byte_level);
    EXPECT_EQ(tok.tokens, k_tokens);
    EXPECT_EQ(tok.scores, (std::vector<float>{0.5f, -1, -2, -3}));
    EXPECT_EQ(tok.token_types, (std::vector<int32_t>{1, 2, 1, 3}));
    EXPECT_EQ(tok.unknown_id, 1);
    EXPECT_EQ(tok.bos_id, 0);
    EXPECT_EQ(tok.eos_id, 2);
    EXPECT_EQ(tok.blank_id, 3);
    // Piece 1 is marked twice, by its type 2 and by unknown_token_id; type 3 marks a control piece
    // and type 1 a plain one.
    EXPECT_TRUE(tok.is_unknown(1));
    EXPECT_TRUE(tok.is_control(3));
    EXPECT_FALSE(tok.is_control(0));
}

TEST(TokenizerLoad, KindsAndPreDefault) {
    EXPECT_EQ(load_vocab(vocab_file("unigram", k_tokens)).kind, Tokenizer::k_sentencepiece);
    EXPECT_EQ(load_vocab(vocab_file("bpe", k_tokens)).kind, Tokenizer::k_sentencepiece);
    EXPECT_EQ(load_vocab(vocab_file("char", k_tokens)).kind, Tokenizer::k_raw_bytes);

    const Tokenizer absent = load_vocab(vocab_file("gpt2", k_tokens, {"a b"}));
    // An absent key defaults to qwen2, while a key that is present but empty stays empty, as the
    // last check shows.
    EXPECT_EQ(absent.pre, "qwen2");
    EXPECT_EQ(absent.unknown_id, -1);
    EXPECT_EQ(absent.eos_id, -1);
    EXPECT_TRUE(absent.scores.empty());
    EXPECT_TRUE(absent.token_types.empty());
    const Tokenizer empty = load_vocab(valid().str("tokenizer.ggml.pre", ""));
    EXPECT_EQ(empty.pre, "");
}

TEST(TokenizerLoad, MergesSplitAtTheFirstSpace) {
    // The search for the separator starts at the second character. "a b c" splits into a and "b
    // c", and the last entry, two spaces and x, splits into one space and x.
    const Tokenizer tok = load_vocab(vocab_file(
        "gpt2", k_tokens, {"a b", "a b c", k_g_space + " a", "a b", std::string(" ") + " x"}));
    // Five entries but four keys: the repeated "a b" adds nothing, and index 3 stays unused so
    // later ranks do not shift.
    EXPECT_EQ(tok.merges.size(), 4u);
    // Keys join both parts with the byte 1F. The literal is broken in two because b and a are hex
    // digits and would otherwise be read as part of the escape.
    EXPECT_EQ(tok.merges.at("a\x1F" "b"), 0);  // the repeated merge keeps its first index
    EXPECT_EQ(tok.merges.at("a\x1F" "b c"), 1);
    EXPECT_EQ(tok.merges.at(k_g_space + "\x1F" "a"), 2);
    EXPECT_EQ(tok.merges.at(" \x1F" "x"), 4);  // a left part that is itself a space
}

TEST(TokenizerLoad, MalformedMergeIsLogged) {
    LogCapture log;
    Tokenizer tok;
    EXPECT_EQ(load_tokenizer(vocab_file("gpt2", k_tokens, {"a b", " ab"}), tok), 4);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, VOCRIT_LOG_ERROR);
    EXPECT_EQ(log.lines[0].second, "tokenizer.load: merge 1 has no space separator: \" ab\"");
}

TEST(TokenizerLoad, SecondLoadKeepsAbsentSpecialIds) {
    Tokenizer tok;
    ASSERT_EQ(load_tokenizer(valid().i32("tokenizer.ggml.eos_token_id", 3), tok), 0);
    tok.add_special_piece("<|x|>", 9);
    // Tokens, merges and added special pieces are replaced by the second load, while eos_id keeps
    // 3 because the new file has no such key; on a fresh Tokenizer it would be -1.
    ASSERT_EQ(load_tokenizer(vocab_file("unigram", {"z"}), tok), 0);
    EXPECT_EQ(tok.eos_id, 3);
    EXPECT_EQ(tok.tokens, std::vector<std::string>{"z"});
    EXPECT_TRUE(tok.merges.empty());
    EXPECT_EQ(tok.find("<|x|>"), -1);
    EXPECT_EQ(tok.find("a"), -1);
}

TEST(TokenizerQueries, LookupsAndTypes) {
    Tokenizer tok = load_vocab(vocab_file("gpt2", {"<unk>", "a", "b", "a", "<|en|>", "x"}, {"a b"})
                                   .i32s("tokenizer.ggml.token_type", {1, 1, 1, 1, 3, 2}));
    EXPECT_EQ(tok.find("a"), 1);  // the lower of two ids
    EXPECT_EQ(tok.find("nope"), -1);
    tok.add_special_piece("<|special|>", 40);
    // Adding a name again overwrites its id, so 41 wins over 40.
    tok.add_special_piece("<|special|>", 41);
    tok.add_special_piece("b", 50);
    EXPECT_EQ(tok.find("<|special|>"), 41);
    EXPECT_EQ(tok.find("b"), 2);  // the vocabulary comes first

    EXPECT_EQ(tok.token(4), "<|en|>");
    EXPECT_EQ(tok.token(-1), "");
    EXPECT_EQ(tok.token(6), "");
    // Ids out of range share one empty string, so the returned reference points to the same object
    // for both.
    EXPECT_EQ(&tok.token(-1), &tok.token(1000));

    EXPECT_TRUE(tok.has_token_type(4, 3));
    EXPECT_FALSE(tok.has_token_type(4, 1));
    EXPECT_FALSE(tok.has_token_type(-1, 1));
    EXPECT_FALSE(tok.has_token_type(6, 1));

    tok.unknown_id = 2;
    struct Strip {
        int id;
        bool strippable;
    };
    // Several rules make a piece strippable: id 0 by its text <unk>, id 2 by the unknown_id just
    // set, id 4 by type 3 and id 5 by type 2. Id 1 meets none, and ids out of range are refused.
    for (const Strip & s : {Strip{0, true}, Strip{1, false}, Strip{2, true}, Strip{4, true},
                            Strip{5, true}, Strip{-1, false}, Strip{99, false}}) {
        EXPECT_EQ(tok.is_strippable_special(s.id), s.strippable) << s.id;
    }
}

TEST(TokenizerQueries, StrippableWithoutTypes) {
    const Tokenizer tok = load_vocab(vocab_file("unigram", {"<unk>", "a"}));
    EXPECT_TRUE(tok.is_strippable_special(0));
    EXPECT_FALSE(tok.is_strippable_special(1));
    // The text <unk> makes the piece strippable, but is_unknown does not go by the text.
    EXPECT_FALSE(tok.is_unknown(0));
}

TEST(TokenizerQueries, HasEncoder) {
    EXPECT_TRUE(load_vocab(valid()).has_encoder());
    // Byte-level encoding needs merges; raw bytes merge by piece id and so need none.
    EXPECT_FALSE(load_vocab(vocab_file("gpt2", k_tokens)).has_encoder());
    EXPECT_TRUE(load_vocab(vocab_file("char", k_tokens)).has_encoder());
    EXPECT_FALSE(load_vocab(vocab_file("unigram", k_tokens)).has_encoder());
    EXPECT_FALSE(Tokenizer().has_encoder());
}

TEST(TokenizerInstall, DecodeOnly) {
    Tokenizer tok = load_vocab(valid().str("tokenizer.ggml.pre", "gpt2"));
    tok.add_special_piece("<|en|>", 7);

    // An empty list is refused before the loaded vocabulary is touched, so the old pieces stay in
    // use.
    EXPECT_EQ(tok.load_decode_only_raw_bytes({}, {}), 1);
    EXPECT_EQ(tok.tokens, k_tokens);  // unchanged
    EXPECT_EQ(tok.model, "gpt2");

    Tokenizer::DecodeOnlySpecials specials;
    specials.unknown = 0;
    specials.bos = 1;
    specials.eos = 2;
    specials.blank = 3;
    ASSERT_EQ(tok.load_decode_only_raw_bytes({"x", "y", "x"}, specials), 0);
    EXPECT_EQ(tok.kind, Tokenizer::k_raw_bytes);
    EXPECT_EQ(tok.tokens, (std::vector<std::string>{"x", "y", "x"}));
    EXPECT_EQ(tok.find("x"), 0);
    EXPECT_EQ(tok.find("a"), -1);
    EXPECT_EQ(tok.find("<|en|>"), -1);
    EXPECT_TRUE(tok.model.empty());
    EXPECT_TRUE(tok.pre.empty());
    EXPECT_TRUE(tok.merges.empty());
    EXPECT_EQ(tok.unknown_id, 0);
    EXPECT_EQ(tok.bos_id, 1);
    EXPECT_EQ(tok.eos_id, 2);
    EXPECT_EQ(tok.blank_id, 3);

    // Default specials overwrite the ids, so eos_id goes from 2 to -1 here, unlike a second load
    // from a file.
    ASSERT_EQ(tok.load_decode_only_gpt2({k_g_space + "hi"}, {}), 0);
    EXPECT_EQ(tok.kind, Tokenizer::k_byte_level);
    EXPECT_EQ(tok.eos_id, -1);
    EXPECT_FALSE(tok.has_encoder());
}
