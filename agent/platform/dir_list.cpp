/*
 * Drains a directory stream, opened on a duplicate descriptor, into a vector; when the stream
 * cannot be set up the result is empty, just as for an empty directory.
 */
#include "agent/platform/dir_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vocrit::agent::platform {

std::vector<std::string> list_names(int dir_fd) {
    std::vector<std::string> names;
    // fdopendir takes the descriptor over; give it a copy so dir_fd outlives the stream.
    int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return names;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return names;
    }
    ::rewinddir(dir);
    // The duplicate shares its read position with dir_fd, so the rewind above is what lets a
    // second call on the same descriptor list everything again.
    for (;;) {
        errno = 0;
        struct dirent* ent = ::readdir(dir);
        if (ent == nullptr) break;
        const char* n = ent->d_name;
        if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
        names.emplace_back(n);
    }
    ::closedir(dir);
    return names;
}

}  // namespace vocrit::agent::platform
