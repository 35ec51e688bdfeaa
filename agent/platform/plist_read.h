#pragma once
// Reading one text value out of a property-list dictionary (XML or binary form).

#include <optional>
#include <string>

namespace vocrit::agent::platform {

// The text stored under key in the property list held in data, when data is a property list
// whose top is a dictionary and that key holds a string; nothing otherwise.
std::optional<std::string> plist_dict_string(const std::string& data, const char* key);

}  // namespace vocrit::agent::platform
