#pragma once
// Path texts: resolving symbolic links, lexical standardisation and splitting.

#include <optional>
#include <string>

namespace vocrit::agent::platform {

// The path with every symbolic link resolved (realpath); nothing when it cannot be resolved.
std::optional<std::string> real_path(const std::string& path);

// Lexical clean-up: no "." or ".." components, no repeated or trailing "/".
// ".." at the top of an absolute path stays at "/"; a relative path keeps its leading "..".
std::string standardize(const std::string& path);

// The last component ("" for "/"), and everything before it ("/" for "/x", "." for "x").
std::string base_name(const std::string& path);
std::string dir_name(const std::string& path);

// dir + "/" + name, without doubling a trailing "/".
std::string join(const std::string& dir, const std::string& name);

}  // namespace vocrit::agent::platform
