/*
 * Converts between UTF-8 and code points, looks up category flags and maps bytes to printable
 * characters and back. Decoding is strict about lead and continuation bytes and throws, except in
 * unicode_to_byte, which turns the exception into -1. The flag table and the byte map are built
 * once, on first use, and are read-only afterwards.
 */
#include "text/unicode.h"

#include <algorithm>
#include <stdexcept>

#include "text/byte_map.h"
#include "text/unicode_data.h"

namespace vocrit {
namespace unicode {

size_t len_utf8(char byte) {
    // Indexed by the top four bits: 0xE2 gives entry 14, so 3. Only the lead byte is seen, so
    // callers must clamp the result to the bytes they have.
    static const size_t lookup[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return lookup[static_cast<uint8_t>(byte) >> 4];
}

std::string cpt_to_utf8(uint32_t cpt) {
    std::string out;
    if (cpt < 0x80) {
        out.push_back(static_cast<char>(cpt));
    } else if (cpt < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cpt >> 6)));
        out.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else if (cpt < 0x10000) {
        // U+2581 splits into 2, 0x16 and 0x01, giving E2 96 81.
        out.push_back(static_cast<char>(0xE0 | (cpt >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cpt >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else if (cpt <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (cpt >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cpt >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cpt >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else {
        throw std::invalid_argument("vocrit::unicode: codepoint out of range");
    }
    return out;
}

namespace {

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// True when `count` continuation bytes follow `offset` inside the text.
bool has_continuations(const std::string & text, size_t offset, size_t count) {
    // offset + count is the index of the last byte needed, so reaching size() means the sequence
    // is cut short.
    if (offset + count >= text.size()) {
        return false;
    }
    for (size_t i = 1; i <= count; ++i) {
        if (!is_continuation(static_cast<uint8_t>(text[offset + i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

uint32_t cpt_from_utf8(const std::string & text, size_t & offset) {
    const auto * s = reinterpret_cast<const uint8_t *>(text.data()) + offset;
    const uint8_t lead = s[0];
    if (lead < 0x80) {
        // In each branch offset moves only once the sequence has been checked, so a throw leaves
        // it at the offending byte.
        offset += 1;
        return lead;
    }
    // 0x80 to 0xBF are continuation bytes and cannot start a sequence.
    if (lead < 0xC0) {
        throw std::invalid_argument("vocrit::unicode: malformed UTF-8 lead byte");
    }
    if (lead < 0xE0) {
        if (!has_continuations(text, offset, 1)) {
            throw std::invalid_argument("vocrit::unicode: malformed UTF-8 (2-byte)");
        }
        offset += 2;
        return (uint32_t(lead & 0x1F) << 6) | (s[1] & 0x3F);
    }
    if (lead < 0xF0) {
        if (!has_continuations(text, offset, 2)) {
            throw std::invalid_argument("vocrit::unicode: malformed UTF-8 (3-byte)");
        }
        offset += 3;
        return (uint32_t(lead & 0x0F) << 12) | (uint32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    }
    if (lead < 0xF8) {
        if (!has_continuations(text, offset, 3)) {
            throw std::invalid_argument("vocrit::unicode: malformed UTF-8 (4-byte)");
        }
        offset += 4;
        return (uint32_t(lead & 0x07) << 18) | (uint32_t(s[1] & 0x3F) << 12) |
               (uint32_t(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
    }
    throw std::invalid_argument("vocrit::unicode: malformed UTF-8 lead byte");
}

std::vector<uint32_t> cpts_from_utf8(const std::string & text) {
    std::vector<uint32_t> out;
    // Each code point takes at least one byte, so the byte count is an upper bound.
    out.reserve(text.size());
    size_t offset = 0;
    while (offset < text.size()) {
        out.push_back(cpt_from_utf8(text, offset));
    }
    return out;
}

namespace {

// The run table plus a dense copy of the Basic Multilingual Plane, so the common case is one load.
struct FlagsTable {
    std::vector<data::RangeFlags> rows;
    std::vector<uint16_t> bmp;

    FlagsTable()
        : rows(data::ranges_flags, data::ranges_flags + data::k_n_ranges_flags), bmp(0x10000, 0) {
        for (size_t i = 1; i < rows.size(); ++i) {
            // Row i ends the run begun by row i - 1. A run that crosses 0x10000 is clipped to the
            // dense table.
            const uint32_t end = std::min<uint32_t>(rows[i].first, 0x10000);
            for (uint32_t cpt = rows[i - 1].first; cpt < end; ++cpt) {
                bmp[cpt] = rows[i - 1].flags;
            }
            if (rows[i].first >= 0x10000) {
                break;
            }
        }
        // Has to follow the fill above, which assigns whole values and would erase this bit.
        for (uint32_t cpt : data::set_whitespace) {
            if (cpt < 0x10000) {
                bmp[cpt] |= k_flag_whitespace;
            }
        }
    }
};

const FlagsTable & flags_table() {
    // A function-local static is built on the first call, and C++ guarantees this happens once
    // even with concurrent callers.
    static const FlagsTable table;
    return table;
}

}  // namespace

uint16_t flags_from_cpt(uint32_t cpt) {
    const FlagsTable & table = flags_table();
    if (cpt < 0x10000) {
        return table.bmp[cpt];
    }
    // Finds the last row whose first is not above cpt. lo always holds such a row, which relies on
    // the rows being sorted and starting at 0. A value beyond U+10FFFF lands on the sentinel row.
    size_t lo = 0;
    size_t hi = table.rows.size();
    while (lo + 1 < hi) {
        const size_t mid = (lo + hi) / 2;
        if (cpt < table.rows[mid].first) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    uint16_t flags = table.rows[lo].flags;
    if (data::set_whitespace.count(cpt) != 0) {
        flags |= k_flag_whitespace;
    }
    return flags;
}

// Touches only A to Z, so 0x41 becomes 0x61; accented and other non-ASCII capitals come back
// unchanged.
uint32_t tolower_ascii(uint32_t cpt) {
    return (cpt >= 'A' && cpt <= 'Z') ? cpt + 0x20 : cpt;
}

ByteMap::ByteMap() {
    auto printable = [](int b) {
        return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    };
    // Bytes without a printable form take code points from U+0100 up, in byte order. The 33 bytes
    // 0x00 to 0x20 come first, so space becomes U+0120, and 0xAD, the last, gets U+0143. No two
    // bytes share a code point, which makes the map reversible.
    uint32_t next_extra = 0x100;
    for (int b = 0; b < 256; ++b) {
        cpt[b] = printable(b) ? uint32_t(b) : next_extra++;
    }
    to_byte.reserve(256);
    for (int b = 0; b < 256; ++b) {
        utf8[b] = cpt_to_utf8(cpt[b]);
        to_byte[cpt[b]] = static_cast<uint8_t>(b);
    }
}

const ByteMap & byte_map() {
    static const ByteMap map;
    return map;
}

std::string byte_to_unicode(uint8_t byte) {
    return byte_map().utf8[byte];
}

int unicode_to_byte(const std::string & piece) {
    if (piece.empty()) {
        return -1;
    }
    uint32_t cpt = 0;
    size_t offset = 0;
    // Malformed input is an ordinary answer here: append_byte_level in the decoder feeds it
    // arbitrary pieces and copies those that yield -1.
    try {
        cpt = cpt_from_utf8(piece, offset);
    } catch (const std::invalid_argument &) {
        return -1;
    }
    // Bytes left after the first code point mean the piece is longer than one character.
    if (offset != piece.size()) {
        return -1;
    }
    const ByteMap & map = byte_map();
    const auto it = map.to_byte.find(cpt);
    return it == map.to_byte.end() ? -1 : it->second;
}

}  // namespace unicode
}  // namespace vocrit
