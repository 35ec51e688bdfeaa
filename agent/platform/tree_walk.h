#pragma once
// Recursive directory walk that never follows symbolic links.

#include <sys/stat.h>

#include <functional>
#include <string>

namespace vocrit::agent::platform {

struct WalkEntry {
    int dir_fd;               // the walked directory that holds the entry (for the *at calls)
    const std::string& name;  // the entry's name inside that directory
    const std::string& path;  // the root's path joined with the entry's relative path
    bool has_attrs;           // false when lstat-like attributes could not be read
    const struct stat& attrs; // valid only when has_attrs
};

// Visits every entry below root (hidden ones included), each directory's entries before its
// subfolders' contents. Descends only into real directories, opened relative to their parent
// without following links, so a folder swapped for a link is skipped, not followed. An error
// at one entry or folder skips that entry and the walk goes on. Returns false when the root
// itself cannot be opened as a directory.
bool walk_tree(const std::string& root, const std::function<void(const WalkEntry&)>& visit);

}  // namespace vocrit::agent::platform
