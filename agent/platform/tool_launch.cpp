/*
 * Builds a null-terminated argument array over its own copies of the strings, spawns the tool with
 * this process's environment and blocks until it has been waited for.
 */
#include "agent/platform/tool_launch.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace vocrit::agent::platform {

bool run_tool(const std::string& path, const std::vector<std::string>& args) {
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(path);
    for (const std::string& a : args) {
        // A C string ends at its first NUL, so such an argument would reach the tool cut short.
        if (a.find('\0') != std::string::npos) return false;
        owned.push_back(a);
    }
    std::vector<char*> argv;
    argv.reserve(owned.size() + 1);
    // These pointers lead into owned, which must not change before the spawn or they could dangle.
    for (std::string& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

}  // namespace vocrit::agent::platform
