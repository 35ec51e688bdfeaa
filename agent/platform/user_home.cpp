/*
 * Looks up the current user id in the user database, then falls back to HOME and finally to an
 * empty string.
 */
#include "agent/platform/user_home.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vocrit::agent::platform {

std::string user_home() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may know no size and return -1; either way this is only a start, as ERANGE doubles
    // the buffer until it reaches 1 MiB.
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    for (;;) {
        struct passwd pw {};
        struct passwd* found = nullptr;
        int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
            return found->pw_dir;
        }
        break;
    }
    const char* home = std::getenv("HOME");
    return home != nullptr ? home : "";
}

}  // namespace vocrit::agent::platform
