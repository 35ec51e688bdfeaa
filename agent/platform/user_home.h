#pragma once
// The current user's home folder.

#include <string>

namespace vocrit::agent::platform {

// The home folder of the user database's entry for the current user id; when there is no
// entry or it names no home, the system's own answer for the home folder.
std::string user_home();

}  // namespace vocrit::agent::platform
