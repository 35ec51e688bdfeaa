/*
 * Checks how free text is prepared for a model prompt: control tokens are refused, plain text is
 * encoded, and vocabulary terms and context are fitted into a token budget. The tests share one
 * small gpt2 vocabulary in which every letter is one id, so expected ids and budgets can be
 * counted by hand. Most tests capture the log and compare the status, the output and the exact
 * message together. Status 0 is success, 1 a refused control token, and other values come from the
 * encoder.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/prompting.h"
#include "text/tokenizer.h"
#include "tokenizer_files.h"

using vocrit::Tokenizer;
namespace prompting = vocrit::prompting;
using namespace vocrit::testing;

namespace {

using Ids = std::vector<int>;

// Ids 0..25 are the letters a..z (one id per letter, no merge ever applies).
enum : int {
    // These ids are positions in the token list that vocab() builds, so both must change together:
    // 26 letters fill 0..25, which puts the comma at 26.
    k_comma = 26,
    k_space = 27,
    k_en = 28,
    k_endoftext = 29,
    k_music = 30,
    k_bos = 31,
    k_ctl = 32,
    k_word_piece = 33,
    k_pipe_piece = 34,
};

// Built once on first use and shared by the tests as const. The only merge rule needs two q in a
// row, which no text here contains.
const Tokenizer & vocab() {
    static const Tokenizer tok = [] {
        std::vector<std::string> tokens;
        for (char c = 'a'; c <= 'z'; ++c) tokens.emplace_back(1, c);
        for (const std::string & t :
             {std::string(","), k_g_space, std::string("<|en|>"), std::string("<|endoftext|>"),
              std::string("[music]"), std::string("<s>"), std::string("<ctl>"), std::string("<word>"),
              std::string("<|nt|>")}) {
            tokens.push_back(t);
        }
        // Only three pieces get type 3. <s>, <word> and <|nt|> stay at type 1, so the
        // control-token cases can tell a refusal by type from one on other grounds: <s> is the
        // file's bos token, <|nt|> has the pipe form, and <word> has neither and is accepted.
        std::vector<int32_t> types(tokens.size(), 1);
        types[k_en] = 3;
        types[k_endoftext] = 3;
        types[k_ctl] = 3;
        Tokenizer t = load_vocab(vocab_file("gpt2", tokens, {"q q"})
                                     .i32s("tokenizer.ggml.token_type", types)
                                     .i32("tokenizer.ggml.bos_token_id", k_bos)
                                     .i32("tokenizer.ggml.eos_token_id", k_endoftext));
        // The two pieces sit on either side of the length limit: the one of 48 bytes is refused,
        // while the one of 49 passes as plain text although the vocabulary has it. Their ids lie
        // beyond the file's own pieces, 0..34.
        t.add_special_piece("<|" + std::string(44, 'x') + "|>", 100);  // 48 bytes
        t.add_special_piece("<|" + std::string(45, 'x') + "|>", 101);  // 49 bytes
        return t;
    }();
    return tok;
}

// Valid for a to z only; a space, for example, would give 32 - 97 = -65, which is no id.
Ids letters(const std::string & text) {
    Ids ids;
    for (char c : text) ids.push_back(c - 'a');
    return ids;
}

// The tests compare the whole message, so a change of its wording in the prompting code has to be
// made here too. `what` is the label of the refused text, such as "prompt" or "vocabulary".
std::string refusal(const std::string & what, const std::string & span, int id) {
    return what + " contains the control token \"" + span + "\" (id " + std::to_string(id) +
           "); control tokens are not accepted in prompting text";
}

}  // namespace

TEST(Prompting, ControlTokens) {
    struct Case {
        std::string text;
        std::string span;  // empty: accepted
        int id;
    };
    // Each refused row names the exact span and id that the message must report. In "<<|en|>" the
    // text from the first bracket on is no known piece, yet the <|en|> inside it is still found.
    const std::vector<Case> cases = {
        {"say <|en|> please", "<|en|>", k_en},
        {"the [music] plays", "", 0},   // an ordinary token
        {"the [noise] plays", "", 0},   // unknown
        {"<word> and <|en", "", 0},     // ordinary; no closing bracket
        {"a <s> b", "<s>", k_bos},
        {"end <|endoftext|>", "<|endoftext|>", k_endoftext},
        {"x <ctl>", "<ctl>", k_ctl},
        {"<|nt|>", "<|nt|>", k_pipe_piece},  // the pipe form alone refuses it
        {"<<|en|>", "<|en|>", k_en},         // spans may nest
        {"[<|en|>]", "<|en|>", k_en},
        {"<|" + std::string(44, 'x') + "|>", "<|" + std::string(44, 'x') + "|>", 100},
        {"<|" + std::string(45, 'x') + "|>", "", 0},  // 49 bytes: never looked up
        {"", "", 0},
    };
    for (const auto & c : cases) {
        // A fresh capture for each case, so that the line count below covers this call alone.
        LogCapture log;
        const int status = prompting::check_plain_text(vocab(), c.text, "prompt");
        if (c.span.empty()) {
            EXPECT_EQ(status, 0) << c.text;
            EXPECT_TRUE(log.lines.empty()) << c.text;
        } else {
            EXPECT_EQ(status, 1) << c.text;
            // Guards the index into log.lines below; a failure here ends the whole test, not just
            // this case.
            ASSERT_EQ(log.lines.size(), 1u) << c.text;
            EXPECT_EQ(log.lines[0].first, VOCRIT_LOG_ERROR);
            EXPECT_EQ(log.lines[0].second, refusal("prompt", c.span, c.id));
        }
    }
}

TEST(Prompting, EncodePlain) {
    LogCapture log;
    // The leftover 7 shows what happens to old contents: success replaces them, while the refusal
    // below leaves them as they were.
    Ids ids = {7};
    EXPECT_EQ(prompting::encode_plain(vocab(), "ab c", ids, "prefix"), 0);
    EXPECT_EQ(ids, (Ids{0, 1, k_space, 2}));

    ids = {7};
    EXPECT_EQ(prompting::encode_plain(vocab(), "a <|en|>", ids, "prefix"), 1);
    EXPECT_EQ(ids, Ids{7});
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second, refusal("prefix", "<|en|>", k_en));

    // An empty text needs no encoder.
    const Tokenizer sentencepiece = load_vocab(vocab_file("unigram", {"<unk>", "a"}));
    ids = {7};
    EXPECT_EQ(prompting::encode_plain(sentencepiece, "", ids, "prompt"), 0);
    EXPECT_TRUE(ids.empty());
    // The same tokenizer gives 2 as soon as there is text to encode, so the 0 above was reached
    // without encoding.
    EXPECT_EQ(prompting::encode_plain(sentencepiece, "a", ids, "prompt"), 2);
}

TEST(Prompting, TermsStripJoin) {
    // Null and empty entries are skipped, but n_vocabulary still counts them: all 4 must be
    // covered to reach "beta".
    const char * vocabulary[] = {"alpha", nullptr, "", "beta"};
    vocrit_run_params params{};
    params.vocabulary = vocabulary;
    params.n_vocabulary = 4;
    EXPECT_EQ(prompting::terms(&params), (std::vector<std::string>{"alpha", "beta"}));
    params.n_vocabulary = 1;
    EXPECT_EQ(prompting::terms(&params), (std::vector<std::string>{"alpha"}));
    params.n_vocabulary = 0;
    EXPECT_TRUE(prompting::terms(&params).empty());
    // A negative count acts like zero, and a null array gives no terms whatever the count says.
    params.n_vocabulary = -3;
    EXPECT_TRUE(prompting::terms(&params).empty());
    params.vocabulary = nullptr;
    params.n_vocabulary = 4;
    EXPECT_TRUE(prompting::terms(&params).empty());
    EXPECT_TRUE(prompting::terms(nullptr).empty());

    EXPECT_EQ(prompting::strip("  a b \n"), "a b");
    EXPECT_EQ(prompting::strip("\t\v\f\r \n"), "");
    EXPECT_EQ(prompting::strip("x"), "x");
    EXPECT_EQ(prompting::join({"a", "b"}, ", "), "a, b");
    EXPECT_EQ(prompting::join({"a"}, ", "), "a");
    EXPECT_EQ(prompting::join({}, ", "), "");
}

TEST(Prompting, FitBudgetScenarios) {
    struct Case {
        const char * name;
        std::vector<std::string> terms;
        prompting::TermsFormat format;
        std::string context;
        // In tokens, shared by terms and context; a negative value acts as 0 and is reported as 0
        // in the warning.
        int budget;
        Ids term_ids;
        Ids context_ids;
        size_t n_terms;
        std::string terms_text;
        std::string warning;  // empty: none
    };
    // The fields are the text before the terms, the separator and the text after them. In the
    // "within budget" case, "k", "," and "z" turn ab and cd into "kab,cdz", 7 tokens, which with
    // the 2 of "hi" just fill the budget of 9.
    const prompting::TermsFormat plain{"", "", ""};
    const prompting::TermsFormat commas{"", ",", ""};
    // Terms are served first and kept whole, and the context gets its last tokens from what
    // remains. In the first case "abcd" takes 4 of 10, which leaves 6 for o to t. With commas and
    // a budget of 3, "ab" costs 2 and "ab,cd" would cost 5, so one term stays; the context then
    // gets nothing, although one token is still free.
    const std::vector<Case> cases = {
        {"context keeps its last tokens", {"ab", "cd"}, plain, "abcdefghijklmnopqrst", 10,
         letters("abcd"), letters("opqrst"), 2, "abcd",
         "fit: kept the last 6 of 20 context tokens (prompt budget: 10 tokens)"},
        {"terms cut, context dropped", {"ab", "cd", "ef"}, commas, "vwxyz", 3,
         letters("ab"), {}, 1, "ab",
         "fit: dropped 2 of 3 vocabulary terms; kept the last 0 of 5 context tokens (prompt budget: 3 tokens)"},
        {"a single term over budget", {"abcdef"}, plain, "", 3, {}, {}, 0, "",
         "fit: dropped 1 of 1 vocabulary terms (prompt budget: 3 tokens)"},
        {"negative budget", {"ab"}, plain, "cd", -5, {}, {}, 0, "",
         "fit: dropped 1 of 1 vocabulary terms; kept the last 0 of 2 context tokens (prompt budget: 0 tokens)"},
        {"negative budget, nothing to drop", {}, plain, "", -5, {}, {}, 0, "", ""},
        {"context dropped, terms whole", {"ab", "cd"}, plain, "xyz", 4, letters("abcd"), {}, 2, "abcd",
         "fit: kept the last 0 of 3 context tokens (prompt budget: 4 tokens)"},
        {"within budget", {"ab", "cd"}, {"k", ",", "z"}, "hi", 9,
         {10, 0, 1, k_comma, 2, 3, 25}, letters("hi"), 2, "kab,cdz", ""},
        {"no terms", {}, commas, "hi", 2, {}, letters("hi"), 0, "", ""},
    };
    for (const auto & c : cases) {
        LogCapture log;
        // Stale values that the call must overwrite, even in the cases that expect no terms.
        prompting::FittedPrompt out;
        out.term_ids = {99};
        out.n_terms = 7;
        ASSERT_EQ(prompting::fit_terms_and_context(vocab(), c.terms, c.format, c.context, c.budget, "fit", out), 0)
            << c.name;
        EXPECT_EQ(out.term_ids, c.term_ids) << c.name;
        EXPECT_EQ(out.context_ids, c.context_ids) << c.name;
        EXPECT_EQ(out.n_terms, c.n_terms) << c.name;
        EXPECT_EQ(out.terms_text, c.terms_text) << c.name;
        // Silence is part of the contract: a warning is expected only where a term or context
        // token was dropped.
        if (c.warning.empty()) {
            EXPECT_TRUE(log.lines.empty()) << c.name;
        } else {
            ASSERT_EQ(log.lines.size(), 1u) << c.name;
            EXPECT_EQ(log.lines[0].first, VOCRIT_LOG_WARN);
            EXPECT_EQ(log.lines[0].second, c.warning) << c.name;
        }
    }
}

// k terms "a", "b", ... joined by "," encode to 2k - 1 ids: the kept prefix is the longest that fits.
TEST(Prompting, FitKeepsTheLongestPrefixOfTerms) {
    const std::vector<std::string> terms = {"a", "b", "c", "d", "e", "f", "g"};
    // Seven terms cost 2 * 7 - 1 = 13 tokens, so the range runs from no room at all to one token
    // more than needed.
    for (int budget = 0; budget <= 14; ++budget) {
        LogCapture log;
        prompting::FittedPrompt out;
        ASSERT_EQ(prompting::fit_terms_and_context(vocab(), terms, {"", ",", ""}, "", budget, "fit", out), 0);
        // The largest k with 2k - 1 <= budget: a budget of 6 gives 3 terms, which cost 5, since a
        // fourth would need 7.
        const size_t expected = budget >= 13 ? 7 : static_cast<size_t>((budget + 1) / 2);
        EXPECT_EQ(out.n_terms, expected) << budget;
        // Zero terms need their own branch, because 2 * 0 - 1 would wrap around in size_t.
        EXPECT_EQ(out.term_ids.size(), expected == 0 ? 0 : 2 * expected - 1) << budget;
        EXPECT_EQ(log.lines.size(), expected < 7 ? 1u : 0u) << budget;
    }
}

TEST(Prompting, FitFailures) {
    LogCapture log;
    prompting::FittedPrompt out;
    // A refused term is reported under "vocabulary" and a refused context under "prompt"; the
    // caller's label "fit" appears only in the budget warnings.
    EXPECT_EQ(prompting::fit_terms_and_context(vocab(), {"ab", "<|en|>"}, {"", " ", ""}, "", 10, "fit", out), 1);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second, refusal("vocabulary", "<|en|>", k_en));

    // The capture is shared by the calls of this test, so it is emptied before lines are counted
    // again.
    log.lines.clear();
    EXPECT_EQ(prompting::fit_terms_and_context(vocab(), {"ab"}, {}, "go <s>", 10, "fit", out), 1);
    // A failed call can leave `out` partly filled, so its contents mean nothing without the
    // status.
    EXPECT_EQ(out.term_ids, letters("ab"));  // what the earlier step produced
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second, refusal("prompt", "<s>", k_bos));

    // An encode failure passes its status through ("A" is no piece).
    EXPECT_EQ(prompting::fit_terms_and_context(vocab(), {"Ab"}, {}, "", 10, "fit", out), 4);
    // The context passes on the encoder's status just as the terms do.
    EXPECT_EQ(prompting::fit_terms_and_context(vocab(), {}, {}, "A", 10, "fit", out), 4);
    const Tokenizer sentencepiece = load_vocab(vocab_file("unigram", {"<unk>", "a"}));
    // A tokenizer of the wrong model type gives 2, unlike the 4 for a character without a piece.
    EXPECT_EQ(prompting::fit_terms_and_context(sentencepiece, {"a"}, {}, "", 10, "fit", out), 2);
}
