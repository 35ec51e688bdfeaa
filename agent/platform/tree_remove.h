#pragma once
// Removing a folder with everything in it.

#include <string>
#include <vector>

namespace vocrit::agent::platform {

// Removes the folder at path and all it holds. Links inside are removed as links, never
// followed; subfolders are opened relative to their parent without following links.
// Goes on past entries it cannot remove. The entries named in last (directly in the folder)
// are removed after all the others, in their order, and only while nothing has failed, so a
// failure anywhere leaves them in place. Returns 0 when the folder is gone, otherwise the
// error number of the first failure.
int remove_tree(const std::string& path, const std::vector<std::string>& last = {});

}  // namespace vocrit::agent::platform
