/*
 * Only real_path asks the file system; the other functions work on the text alone and so accept
 * paths that do not exist. standardize keeps a stack of components, while base_name and dir_name
 * trim trailing slashes alike and so agree on where the last component starts.
 */
#include "agent/platform/paths.h"

#include <climits>
#include <cstdlib>
#include <vector>

namespace vocrit::agent::platform {

std::optional<std::string> real_path(const std::string& path) {
    if (path.empty()) return std::nullopt;
    // Given a null buffer, realpath allocates the result itself, which is why it is freed below.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

std::string standardize(const std::string& path) {
    if (path.empty()) return path;
    const bool absolute = path[0] == '/';
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part.empty() || part == ".") {
            // nothing
        } else if (part == "..") {
            // "/a/../../b" gives "/b": the first ".." pops "a" and the second, with nothing to
            // pop, is dropped. "a/../../b" gives "../b", because a relative path keeps the second
            // one.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);
            }
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = absolute ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    // A relative path that cancels out, such as "a/..", becomes "." and not an empty text.
    if (out.empty()) out = ".";
    return out;
}

std::string base_name(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    // For "/a/b//" end stops at 4, the search back from index 3 finds the slash at 2, and "b" is
    // returned.
    size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
    if (slash == std::string::npos) return path.substr(0, end);
    if (end == 1 && path[0] == '/') return "";
    return path.substr(slash + 1, end - slash - 1);
}

std::string dir_name(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
    if (slash == std::string::npos) return ".";
    while (slash > 0 && path[slash - 1] == '/') --slash;
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

}  // namespace vocrit::agent::platform
