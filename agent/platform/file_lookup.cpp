#include "agent/platform/file_lookup.h"

#include <sys/stat.h>

#include <cerrno>

namespace vocrit::agent::platform {

Presence look_up(const std::string& path) {
    // A text with an inner NUL names no file the system could be asked about.
    if (path.empty() || path.find('\0') != std::string::npos) return Presence::unknown;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return Presence::present;
    if (errno == ENOENT || errno == ENOTDIR) return Presence::absent;
    return Presence::unknown;
}

}  // namespace vocrit::agent::platform
