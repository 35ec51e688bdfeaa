#pragma once
// The agent's line in the system log.

#include <string>

namespace vocrit::agent::platform {

// Writes one line at the default (notice) level under the given subsystem and category.
// The log connection is opened on first use and stays for the life of the process.
void system_log(const std::string& subsystem, const std::string& category,
                const std::string& line);

}  // namespace vocrit::agent::platform
