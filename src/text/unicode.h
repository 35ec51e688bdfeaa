// The character layer under the tokenizer: UTF-8 <-> code points, category flags, and the
// GPT-2 byte-to-Unicode map of byte-level vocabularies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vocrit {
namespace unicode {

// Category flags: exactly one category bit per code point, plus the whitespace bit.
constexpr uint16_t k_flag_undefined   = 0x0001;
constexpr uint16_t k_flag_number      = 0x0002;
constexpr uint16_t k_flag_letter      = 0x0004;
constexpr uint16_t k_flag_separator   = 0x0008;
constexpr uint16_t k_flag_mark        = 0x0010;
constexpr uint16_t k_flag_punctuation = 0x0020;
constexpr uint16_t k_flag_symbol      = 0x0040;
constexpr uint16_t k_flag_control     = 0x0080;
constexpr uint16_t k_flag_whitespace  = 0x0100;

// Length of the UTF-8 sequence that starts with `byte` (a continuation byte counts 1).
size_t len_utf8(char byte);

// Throws std::invalid_argument above U+10FFFF; surrogates are encoded like any 3-byte value.
std::string cpt_to_utf8(uint32_t cpt);

// Decodes the sequence at `offset` (which must be below text.size()) and advances past it.
// Throws std::invalid_argument on a bad lead byte or a short or broken sequence.
uint32_t cpt_from_utf8(const std::string & text, size_t & offset);

std::vector<uint32_t> cpts_from_utf8(const std::string & text);

uint16_t flags_from_cpt(uint32_t cpt);

uint32_t tolower_ascii(uint32_t cpt);

// GPT-2 byte map: the UTF-8 text standing for a byte, and back (-1 when the piece is empty,
// malformed, longer than one code point, or stands for no byte).
std::string byte_to_unicode(uint8_t byte);
int unicode_to_byte(const std::string & piece);

}  // namespace unicode
}  // namespace vocrit
