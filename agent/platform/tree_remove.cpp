/*
 * remove_tree opens the top folder, empty_dir clears its entries, and remove_entry calls empty_dir
 * again for each subfolder. Entries are removed through their parent's descriptor. The first error
 * travels up as the return value while the remaining ordinary entries are still tried. Only the
 * top level passes on a last list.
 */
#include "agent/platform/tree_remove.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/platform/dir_list.h"
#include "agent/platform/unique_fd.h"

namespace vocrit::agent::platform {
namespace {

// Keeps the first error: a folder that cannot go because something in it stayed reports
// what kept that something, not "not empty".
void note(int& first, int error) {
    if (first == 0 && error != 0 && error != ENOENT) first = error;  // gone already is gone
}

int remove_entry(int dir_fd, const std::string& name);

int empty_dir(int dir_fd, const std::vector<std::string>& last) {
    int first = 0;
    for (const std::string& name : list_names(dir_fd)) {
        if (std::find(last.begin(), last.end(), name) != last.end()) continue;
        note(first, remove_entry(dir_fd, name));
    }
    for (const std::string& name : last) {
        // With last holding A and B, an error on A leaves B in place too, and an error among the
        // ordinary entries leaves both.
        if (first != 0) break;
        note(first, remove_entry(dir_fd, name));
    }
    return first;
}

int remove_entry(int dir_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    // Symbolic links take this branch because the stat does not follow them: the link goes and its
    // target stays.
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir_fd, name.c_str(), 0) == 0 ? 0 : errno;
    int first = 0;
    UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.valid()) {
        note(first, empty_dir(sub.get(), {}));
    } else {
        note(first, errno);
    }
    sub.reset();
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) note(first, errno);
    return first;
}

}  // namespace

int remove_tree(const std::string& path, const std::vector<std::string>& last) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A folder that is already missing counts as removed.
    if (!fd.valid()) return errno == ENOENT ? 0 : errno;
    int first = empty_dir(fd.get(), last);
    fd.reset();
    if (::rmdir(path.c_str()) != 0) note(first, errno);
    return first;
}

}  // namespace vocrit::agent::platform
