/*
 * Checks the two helpers beneath language identification: the builder that turns codes, names and
 * alias strings into a lookup table, and the softmax that can leave labels out. The builder either
 * fills the whole table or logs one error and leaves the caller's table as it was, which the error
 * cases prove by starting from a table that is already filled. The softmax cases reuse one output
 * vector, so they also show that old contents are replaced.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/roles/langid.h"
#include "support/log_capture.h"

namespace vocrit::testing {
namespace {

TEST(LangidLabels, BuildsCodesNamesAndAliases) {
    LangidLabels t;
    ASSERT_EQ(build_langid_labels({"en", "de", "zh-Hans"}, {"English", "German", "Chinese"}, {"eng=en", "zh=zh-Hans"},
                                  "tag", t),
              0);
    EXPECT_EQ(t.codes, (std::vector<std::string>{"en", "de", "zh-Hans"}));
    EXPECT_EQ(t.names, (std::vector<std::string>{"English", "German", "Chinese"}));
    // Codes and aliases share one index, here 3 + 2 entries. The display names are not searchable.
    EXPECT_EQ(t.index.size(), 5u);
    EXPECT_EQ(label_index(t, "de"), 1);
    EXPECT_EQ(label_index(t, "eng"), 0);
    EXPECT_EQ(label_index(t, "zh"), 2);
    // Lookups are exact and case-sensitive.
    EXPECT_EQ(label_index(t, "EN"), -1);
    EXPECT_EQ(label_index(t, "en "), -1);
    EXPECT_EQ(label_index(t, ""), -1);
    EXPECT_EQ(label_index(t, nullptr), -1);
}

TEST(LangidLabels, AliasSplitsAtTheFirstEquals) {
    LangidLabels t;
    // "a=b=c" maps "a" to the code "b=c".
    ASSERT_EQ(build_langid_labels({"b=c"}, {"odd"}, {"a=b=c"}, "tag", t), 0);
    // Splitting at the last equals sign would give alias "a=b" for code "c", which is not in the
    // table.
    EXPECT_EQ(label_index(t, "a"), 0);
}

// One refused table. The message is the complete expected log text, including the tag passed as
// the builder's fourth argument.
struct BadTable {
    const char * name;
    std::vector<std::string> codes;
    std::vector<std::string> names;
    std::vector<std::string> aliases;
    const char * message;
};

class LangidLabelErrors : public ::testing::TestWithParam<BadTable> {};

TEST_P(LangidLabelErrors, LogAndGiveFourWithTheTableUntouched) {
    const BadTable & c = GetParam();
    LangidLabels t;
    // A filled table makes "untouched" distinguishable from "cleared", which an empty one could
    // not show.
    ASSERT_EQ(build_langid_labels({"xx"}, {"Old"}, {}, "tag", t), 0);
    LogCapture log;
    // GetParam gives a const row, so codes and names are copied into temporaries that the builder
    // may take over.
    EXPECT_EQ(build_langid_labels(std::vector<std::string>(c.codes), std::vector<std::string>(c.names), c.aliases,
                                  "ecapa_tdnn", t),
              VOCRIT_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains(c.message, VOCRIT_LOG_ERROR)) << c.message;
    // One line only: the first problem found ends the build.
    EXPECT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(t.codes, std::vector<std::string>{"xx"});
    EXPECT_EQ(t.names, std::vector<std::string>{"Old"});
    EXPECT_EQ(t.index.size(), 1u);
}

// Codes are checked before aliases, and each row breaks a single rule. An alias may not repeat a
// code, since "de=en" would make "de" mean two labels, and a second "x" is refused for the same
// reason.
INSTANTIATE_TEST_SUITE_P(
    Cases, LangidLabelErrors,
    ::testing::Values(
        BadTable{"no_codes", {}, {}, {}, "ecapa_tdnn: label table: 0 codes vs 0 names"},
        BadTable{"counts_differ", {"en", "de", "fr"}, {"English", "German"}, {},
                 "ecapa_tdnn: label table: 3 codes vs 2 names"},
        BadTable{"empty_code", {"en", ""}, {"English", "?"}, {},
                 "ecapa_tdnn: label table: empty code at index '1'"},
        BadTable{"duplicate_code", {"en", "de", "en"}, {"a", "b", "c"}, {},
                 "ecapa_tdnn: label table: duplicate code 'en'"},
        BadTable{"alias_without_equals", {"en"}, {"English"}, {"english"},
                 "ecapa_tdnn: label table: malformed alias (want alias=code) 'english'"},
        BadTable{"alias_starts_with_equals", {"en"}, {"English"}, {"=en"},
                 "ecapa_tdnn: label table: malformed alias (want alias=code) '=en'"},
        BadTable{"alias_ends_with_equals", {"en"}, {"English"}, {"eng="},
                 "ecapa_tdnn: label table: malformed alias (want alias=code) 'eng='"},
        BadTable{"alias_of_unknown_code", {"en"}, {"English"}, {"de=deu"},
                 "ecapa_tdnn: label table: alias names an unknown code 'de=deu'"},
        // Aliases name codes, never other aliases.
        BadTable{"alias_of_alias", {"en"}, {"English"}, {"eng=en", "e=eng"},
                 "ecapa_tdnn: label table: alias names an unknown code 'e=eng'"},
        BadTable{"alias_is_a_code", {"en", "de"}, {"English", "German"}, {"de=en"},
                 "ecapa_tdnn: label table: alias collides with a code or another alias 'de=en'"},
        BadTable{"alias_twice", {"en", "de"}, {"English", "German"}, {"x=en", "x=de"},
                 "ecapa_tdnn: label table: alias collides with a code or another alias 'x=de'"}),
    [](const ::testing::TestParamInfo<BadTable> & i) { return std::string(i.param.name); });

TEST(LangidSoftmax, AllLabelsAndMasked) {
    std::vector<float> out;
    // A null mask allows every label.
    masked_softmax({2.0f, 1.0f, 0.0f}, nullptr, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_NEAR(out[0], 0.665, 5e-4);
    EXPECT_NEAR(out[1], 0.245, 5e-4);
    EXPECT_NEAR(out[2], 0.090, 5e-4);

    // The mask has one entry per label. Only e and 1 remain in the sum, so label 1 gets 2.718 /
    // 3.718 = 0.731.
    const std::vector<uint8_t> mask = {0, 1, 1};
    masked_softmax({2.0f, 1.0f, 0.0f}, &mask, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], 0.0f);  // excluded labels stay exactly 0
    EXPECT_NEAR(out[1], 0.731, 5e-4);
    EXPECT_NEAR(out[2], 0.269, 5e-4);

    // Large logits do not overflow: the maximum is subtracted first.
    masked_softmax({1000.0f, 1000.0f}, nullptr, out);
    // exp(1000) does not fit in a float. After the subtraction both terms are exp(0) = 1, and each
    // gets 1 / 2.
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    EXPECT_FLOAT_EQ(out[1], 0.5f);

    // With no logits there is no maximum to subtract. The output still held two values and must
    // end up empty.
    masked_softmax({}, nullptr, out);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace vocrit::testing
