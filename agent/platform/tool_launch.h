#pragma once
// Starting a system tool and waiting for it.

#include <string>
#include <vector>

namespace vocrit::agent::platform {

// Starts the program at path with args (argv[0] is the path; no shell is involved) and waits
// until it exits. False when it could not be started; its exit status is not looked at.
bool run_tool(const std::string& path, const std::vector<std::string>& args);

}  // namespace vocrit::agent::platform
