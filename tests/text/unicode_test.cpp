/*
 * Checks the Unicode property table, the flag lookup, the UTF-8 encoder and decoder, ASCII
 * lower-casing and the byte map used by byte-level pieces. The table is a list of runs: each row
 * gives a first code point and the flags that hold until the next row begins. Its rows are checked
 * first, then lookups are compared with them. The decoder reads from an offset and moves it past
 * the character, and malformed input ends in an exception.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "text/unicode.h"
#include "text/unicode_data.h"

namespace u = vocrit::unicode;
namespace d = vocrit::unicode::data;

namespace {

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

}  // namespace

TEST(UnicodeTable, RowCountsFirstAndLastRows) {
    ASSERT_EQ(d::k_n_ranges_flags, 2273u);
    std::map<uint16_t, int> by_flags;
    for (size_t i = 0; i < d::k_n_ranges_flags; ++i) {
        by_flags[d::ranges_flags[i].flags]++;
        if (i > 0) {
            // A run ends where the next begins, so the starts must rise strictly; equal neighbours
            // would be one run split in two.
            EXPECT_GT(d::ranges_flags[i].first, d::ranges_flags[i - 1].first) << i;
            EXPECT_NE(d::ranges_flags[i].flags, d::ranges_flags[i - 1].flags) << i;
        }
    }
    // Each row carries one category bit, except the last with 0; the counts add up to 2273.
    const std::map<uint16_t, int> expected = {{0x01, 707}, {0x02, 137}, {0x04, 660},
                                              {0x08, 8},   {0x10, 310}, {0x20, 191},
                                              {0x40, 233}, {0x80, 26},  {0x00, 1}};
    EXPECT_EQ(by_flags, expected);

    const std::vector<std::pair<uint32_t, uint16_t>> first = {
        {0, 0x80},    {0x20, 0x08}, {0x21, 0x20}, {0x24, 0x40}, {0x25, 0x20}, {0x2B, 0x40},
        {0x2C, 0x20}, {0x30, 0x02}, {0x3A, 0x20}, {0x3C, 0x40}, {0x3F, 0x20}, {0x41, 0x04},
        {0x5B, 0x20}, {0x5E, 0x40}, {0x5F, 0x20}, {0x60, 0x40}, {0x61, 0x04}, {0x7B, 0x20},
        {0x7C, 0x40}, {0x7D, 0x20}, {0x7E, 0x40}, {0x7F, 0x80}, {0xA0, 0x08}};
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(d::ranges_flags[i].first, first[i].first) << i;
        EXPECT_EQ(d::ranges_flags[i].flags, first[i].second) << i;
    }
    // The final row, 0x110000, covers no valid code point: it ends the run before it and gives 0
    // beyond the range.
    const std::vector<std::pair<uint32_t, uint16_t>> last = {
        {0xE0080, 0x01}, {0xE0100, 0x10},  {0xE01F0, 0x01},  {0xF0000, 0x80},
        {0xFFFFE, 0x01}, {0x100000, 0x80}, {0x10FFFE, 0x01}, {0x110000, 0}};
    for (size_t i = 0; i < last.size(); ++i) {
        const auto & row = d::ranges_flags[d::k_n_ranges_flags - last.size() + i];
        EXPECT_EQ(row.first, last[i].first) << i;
        EXPECT_EQ(row.flags, last[i].second) << i;
    }
}

TEST(UnicodeTable, WhitespaceSet) {
    std::vector<uint32_t> expected = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                                      0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (uint32_t c = 0x2000; c <= 0x200A; ++c) expected.push_back(c);
    // 14 listed values and 11 from 0x2000 to 0x200A make 25; with the size equal, finding each one
    // proves that the set has no others.
    EXPECT_EQ(d::set_whitespace.size(), 25u);
    for (uint32_t c : expected) EXPECT_EQ(d::set_whitespace.count(c), 1u) << std::hex << c;
}

TEST(UnicodeFlags, SpotValues) {
    // Whitespace adds 0x0100 to the category from the table: 0x20 has 0x08 there and reads 0x0108.
    // U+200B is not in the whitespace set and stays at 0x0080. Values from 0x110000 up give 0
    // instead of failing.
    const std::vector<std::pair<uint32_t, uint16_t>> cases = {
        {0x20, 0x0108},    {0x09, 0x0180},    {0x85, 0x0180},   {0xA0, 0x0108},
        {0x200B, 0x0080},  {0x41, 0x0004},    {0x5F, 0x0020},   {0x60, 0x0040},
        {0x1F600, 0x0040}, {0x10FFFF, 0x0001}, {0x110000, 0},    {0xFFFFFFFF, 0},
        {0xAD, 0x0080},    {0x600, 0x0080},   {0xB2, 0x0002},   {0x2160, 0x0002},
        {0xD800, 0x0080},  {0xDFFF, 0x0080},  {0xE000, 0x0080}, {0xF8FF, 0x0080},
        {0xFFFE, 0x0001},  {0x2EBF0, 0x0004}, {0x1C89, 0x0001}, {0x10D40, 0x0001},
        {0x3000, 0x0108},  {0x2029, 0x0108},  {0x0301, 0x0010}, {0xFFFF, 0x0001},
        {0x10000, 0x0004}, {0xE0001, 0x0080}};
    for (const auto & [cpt, flags] : cases) {
        EXPECT_EQ(u::flags_from_cpt(cpt), flags) << std::hex << "U+" << cpt;
    }
}

// The dense plane must agree with the run table everywhere, not only at the spot values.
TEST(UnicodeFlags, DensePlaneMatchesRuns) {
    // Code points only rise, so the row moves forward and never restarts. Reading row + 1 stays in
    // bounds because the last row starts above 0xFFFF.
    size_t row = 0;
    for (uint32_t cpt = 0; cpt < 0x10000; ++cpt) {
        while (d::ranges_flags[row + 1].first <= cpt) ++row;
        uint16_t expected = d::ranges_flags[row].flags;
        if (d::set_whitespace.count(cpt)) expected |= u::k_flag_whitespace;
        ASSERT_EQ(u::flags_from_cpt(cpt), expected) << std::hex << "U+" << cpt;
    }
}

// Only the lead byte is looked at and nothing is validated: continuation bytes count as 1 and 0xFF
// as 4, though the decoder rejects them as leads.
TEST(UnicodeUtf8, LengthFromLeadByte) {
    EXPECT_EQ(u::len_utf8('a'), 1u);
    EXPECT_EQ(u::len_utf8(static_cast<char>(0x80)), 1u);
    EXPECT_EQ(u::len_utf8(static_cast<char>(0xBF)), 1u);
    EXPECT_EQ(u::len_utf8(static_cast<char>(0xC3)), 2u);
    EXPECT_EQ(u::len_utf8(static_cast<char>(0xDF)), 2u);
    EXPECT_EQ(u::len_utf8(static_cast<char>(0xE2)), 3u);
    EXPECT_EQ(u::len_utf8(static_cast<char>(0xF0)), 4u);
    EXPECT_EQ(u::len_utf8(static_cast<char>(0xFF)), 4u);
}

TEST(UnicodeUtf8, Encode) {
    // The values sit on both sides of each length change: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF
    // and 0x10000. The surrogate 0xD800 is encoded like any other three-byte value.
    const std::vector<std::pair<uint32_t, std::string>> cases = {
        {0x00, bytes({0x00})},
        {0x7F, bytes({0x7F})},
        {0x80, bytes({0xC2, 0x80})},
        {0x7FF, bytes({0xDF, 0xBF})},
        {0x800, bytes({0xE0, 0xA0, 0x80})},
        {0x20AC, bytes({0xE2, 0x82, 0xAC})},
        {0xD800, bytes({0xED, 0xA0, 0x80})},
        {0xFFFF, bytes({0xEF, 0xBF, 0xBF})},
        {0x10000, bytes({0xF0, 0x90, 0x80, 0x80})},
        {0x10FFFF, bytes({0xF4, 0x8F, 0xBF, 0xBF})}};
    for (const auto & [cpt, utf8] : cases) {
        EXPECT_EQ(u::cpt_to_utf8(cpt), utf8) << std::hex << cpt;
        size_t off = 0;
        EXPECT_EQ(u::cpt_from_utf8(utf8, off), cpt);
        EXPECT_EQ(off, utf8.size());
    }
    for (uint32_t bad : {0x110000u, 0xFFFFFFFFu}) {
        try {
            u::cpt_to_utf8(bad);
            ADD_FAILURE() << "no throw for " << bad;
        } catch (const std::invalid_argument & e) {
            EXPECT_STREQ(e.what(), "vocrit::unicode: codepoint out of range");
        }
    }
}

TEST(UnicodeUtf8, DecodeAcceptsLooseForms) {
    struct Case {
        std::string text;
        size_t offset;
        uint32_t cpt;
        size_t next;
    };
    // The decoder checks the shape of the bytes, not the value: F7 leaves 3 bits and three BF
    // bytes add 18 ones, giving 0x1FFFFF, which the encoder would refuse. The last row starts at 1
    // and ends at 1 + 3 = 4.
    const std::vector<Case> cases = {
        {bytes({0xC0, 0x80}), 0, 0, 2},                    // overlong NUL
        {bytes({0xED, 0xA0, 0x80}), 0, 0xD800, 3},         // encoded surrogate
        {bytes({0xF7, 0xBF, 0xBF, 0xBF}), 0, 0x1FFFFF, 4}, // beyond U+10FFFF
        {bytes({0x61, 0xE2, 0x82, 0xAC}), 1, 0x20AC, 4},
    };
    for (const auto & c : cases) {
        size_t off = c.offset;
        EXPECT_EQ(u::cpt_from_utf8(c.text, off), c.cpt);
        EXPECT_EQ(off, c.next);
    }
}

TEST(UnicodeUtf8, DecodeErrors) {
    // The lead byte decides which length the message names, even when bytes are missing.
    // Continuation bytes must lie in 0x80 to 0xBF, so 0xC0 fails; 0x80 to 0xBF and 0xF8 upwards
    // cannot lead.
    const std::vector<std::pair<std::string, const char *>> cases = {
        {bytes({0xC3}), "vocrit::unicode: malformed UTF-8 (2-byte)"},
        {bytes({0xC3, 0x41}), "vocrit::unicode: malformed UTF-8 (2-byte)"},
        {bytes({0xE2, 0x82}), "vocrit::unicode: malformed UTF-8 (3-byte)"},
        {bytes({0xE2, 0x28, 0xAC}), "vocrit::unicode: malformed UTF-8 (3-byte)"},
        {bytes({0xF0, 0x90, 0x80}), "vocrit::unicode: malformed UTF-8 (4-byte)"},
        {bytes({0xF0, 0x90, 0x80, 0xC0}), "vocrit::unicode: malformed UTF-8 (4-byte)"},
        {bytes({0x80}), "vocrit::unicode: malformed UTF-8 lead byte"},
        {bytes({0xBF, 0x41}), "vocrit::unicode: malformed UTF-8 lead byte"},
        {bytes({0xF8, 0x80, 0x80, 0x80, 0x80}), "vocrit::unicode: malformed UTF-8 lead byte"},
        {bytes({0xFF}), "vocrit::unicode: malformed UTF-8 lead byte"},
    };
    for (const auto & [text, message] : cases) {
        size_t off = 0;
        try {
            u::cpt_from_utf8(text, off);
            ADD_FAILURE() << "no throw for " << message;
        } catch (const std::invalid_argument & e) {
            EXPECT_STREQ(e.what(), message);
        }
        try {
            // Two good characters in front show that the whole-text decoder also fails at a later
            // offset, and with the same message.
            u::cpts_from_utf8("ok" + text);
            ADD_FAILURE() << "no throw for " << message;
        } catch (const std::invalid_argument & e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

TEST(UnicodeUtf8, WholeText) {
    EXPECT_TRUE(u::cpts_from_utf8("").empty());
    EXPECT_EQ(u::cpts_from_utf8(bytes({0x61, 0xE2, 0x82, 0xAC})),
              (std::vector<uint32_t>{0x61, 0x20AC}));
}

TEST(UnicodeLower, AsciiOnly) {
    EXPECT_EQ(u::tolower_ascii('Z'), uint32_t('z'));
    EXPECT_EQ(u::tolower_ascii('A'), uint32_t('a'));
    EXPECT_EQ(u::tolower_ascii('a'), uint32_t('a'));
    // @ and [ are the neighbours of A and Z, so they catch a range that is one too wide.
    EXPECT_EQ(u::tolower_ascii('@'), uint32_t('@'));
    EXPECT_EQ(u::tolower_ascii('['), uint32_t('['));
    EXPECT_EQ(u::tolower_ascii(0xC0), 0xC0u);
}

TEST(UnicodeByteMap, BothWays) {
    // Printable bytes stand for themselves; the others are numbered from 0x100 in byte order. 0x00
    // to 0x20 take 33 numbers, so 0x7F gets 0x121; 0x80 to 0xA0 take 33 more, ending at 0x142, and
    // 0xAD gets 0x143, the last.
    const std::vector<std::pair<int, uint32_t>> cases = {
        {0x00, 0x100}, {0x0A, 0x10A}, {0x20, 0x120}, {0x21, 0x21}, {0x41, 0x41}, {0x7E, 0x7E},
        {0x7F, 0x121}, {0xA0, 0x142}, {0xA1, 0xA1}, {0xAC, 0xAC}, {0xAD, 0x143}, {0xFF, 0xFF}};
    for (const auto & [byte, cpt] : cases) {
        EXPECT_EQ(u::byte_to_unicode(static_cast<uint8_t>(byte)), u::cpt_to_utf8(cpt)) << byte;
    }
    EXPECT_EQ(u::byte_to_unicode(0x20), bytes({0xC4, 0xA0}));
    EXPECT_EQ(u::byte_to_unicode(0x41), "A");
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(u::unicode_to_byte(u::byte_to_unicode(static_cast<uint8_t>(b))), b);
    }
    EXPECT_EQ(u::unicode_to_byte(bytes({0xC4, 0xA0})), 32);
    EXPECT_EQ(u::unicode_to_byte("A"), 65);
    // 0x144 is the first number after the last one assigned. Malformed or longer input returns -1
    // and does not throw, so callers can test a piece without catching.
    for (const std::string & none :
         {std::string("AB"), std::string(), bytes({0xFF}), u::cpt_to_utf8(0x144),
          bytes({0xC4}), bytes({0xC4, 0xA0, 0xC4, 0xA0}), bytes({0x41, 0xFF})}) {
        EXPECT_EQ(u::unicode_to_byte(none), -1);
    }
}
