#include "agent/platform/tree_remove.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/platform/dir_list.h"
#include "agent/platform/unique_fd.h"

namespace vocrit::agent::platform {
namespace {

void empty_dir(int dir_fd) {
    for (const std::string& name : list_names(dir_fd)) {
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            UniqueFd sub(::openat(dir_fd, name.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.valid()) empty_dir(sub.get());
            sub.reset();
            ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(dir_fd, name.c_str(), 0);
        }
    }
}

}  // namespace

bool remove_tree(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return false;
    empty_dir(fd.get());
    fd.reset();
    return ::rmdir(path.c_str()) == 0;
}

}  // namespace vocrit::agent::platform
