#pragma once
// Where the running program's file is.

#include <optional>
#include <string>

namespace vocrit::agent::platform {

// The path of the running executable as the system reports it (not yet resolved);
// nothing when the system cannot tell.
std::optional<std::string> own_executable_path();

}  // namespace vocrit::agent::platform
