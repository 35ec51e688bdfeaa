// The Unicode data behind the character layer: category-flag runs and the whitespace set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>

namespace vocrit {
namespace unicode {
namespace data {

// One run of equal category flags, from `first` up to the next row's code point.
struct RangeFlags {
    uint32_t first;
    uint16_t flags;
};

// Maximal runs over U+0000..U+10FFFF, closed by the sentinel row {0x110000, 0}.
constexpr size_t k_n_ranges_flags = 2273;
extern const RangeFlags ranges_flags[k_n_ranges_flags];

// The code points of the White_Space property (all in the Basic Multilingual Plane).
extern const std::unordered_set<uint32_t> set_whitespace;

}  // namespace data
}  // namespace unicode
}  // namespace vocrit
