/*
 * walk_tree opens the root, then walk_dir lists each directory, hands every entry to the visitor
 * and descends, keeping one descriptor open per level. The root may itself be a link to a
 * directory; deeper levels refuse links.
 */
#include "agent/platform/tree_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include "agent/platform/dir_list.h"
#include "agent/platform/paths.h"
#include "agent/platform/unique_fd.h"

namespace vocrit::agent::platform {
namespace {

void walk_dir(int dir_fd, const std::string& dir_path,
              const std::function<void(const WalkEntry&)>& visit) {
    for (const std::string& name : list_names(dir_fd)) {
        const std::string path = join(dir_path, name);
        struct stat st {};
        const bool ok = ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        // The entry only borrows name, path and st from this iteration, so a visitor that needs
        // them later must copy them.
        visit(WalkEntry{dir_fd, name, path, ok, st});
        // The type was read before the visit; a folder the visitor has removed simply fails to
        // open below and is skipped.
        if (!ok || !S_ISDIR(st.st_mode)) continue;
        UniqueFd sub(::openat(dir_fd, name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid()) continue;
        // The folder may have been replaced since it was looked at: walk only the one seen.
        struct stat opened {};
        if (::fstat(sub.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
            opened.st_ino != st.st_ino) {
            continue;
        }
        walk_dir(sub.get(), path, visit);
    }
}

}  // namespace

bool walk_tree(const std::string& root, const std::function<void(const WalkEntry&)>& visit) {
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return false;
    walk_dir(fd.get(), root, visit);
    return true;
}

}  // namespace vocrit::agent::platform
