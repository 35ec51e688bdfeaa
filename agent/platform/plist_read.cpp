/*
 * Parses the bytes into a libplist tree, looks up one key in its top dictionary and copies the
 * text out before the tree is freed.
 */
#include "agent/platform/plist_read.h"

#include <plist/plist.h>

#include <cstdint>
#include <limits>

namespace vocrit::agent::platform {
namespace {

// Frees the whole tree on every return path; items looked up in it are borrowed and must not be
// freed separately.
struct PlistOwner {
    plist_t node = nullptr;
    ~PlistOwner() {
        if (node != nullptr) plist_free(node);
    }
};

}  // namespace

std::optional<std::string> plist_dict_string(const std::string& data, const char* key) {
    // libplist takes a 32-bit length, so larger data is refused before the cast could cut it.
    if (data.empty() || data.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    PlistOwner root;
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root.node);
    if (root.node == nullptr || plist_get_node_type(root.node) != PLIST_DICT) return std::nullopt;
    plist_t item = plist_dict_get_item(root.node, key);
    if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(item, &length);
    if (text == nullptr) return std::nullopt;
    return std::string(text, static_cast<size_t>(length));
}

}  // namespace vocrit::agent::platform
