#pragma once
// Removing a folder with everything in it.

#include <string>

namespace vocrit::agent::platform {

// Removes the folder at path and all it holds. Links inside are removed as links, never
// followed; subfolders are opened relative to their parent without following links.
// Goes on past entries it cannot remove; true when the folder itself is gone.
bool remove_tree(const std::string& path);

}  // namespace vocrit::agent::platform
