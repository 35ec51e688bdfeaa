// The GPT-2 byte-to-Unicode map, shared by the byte queries and the byte-level pre-tokenizers.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace vocrit {
namespace unicode {

struct ByteMap {
    std::string utf8[256];                        // UTF-8 text of the code point for each byte
    uint32_t cpt[256];                            // the code point standing for each byte
    std::unordered_map<uint32_t, uint8_t> to_byte;

    ByteMap();
};

// Built on first use (thread-safe), read-only afterwards.
const ByteMap & byte_map();

}  // namespace unicode
}  // namespace vocrit
