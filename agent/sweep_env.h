#pragma once
// What a sweep needs from the world outside its store folder: the launchctl tool, the
// LaunchAgents folder, the user id, the log and the file removal. The shipped program always
// uses SweepEnv::system(); the test programs hand in their own to keep the real home folder,
// launchd and log out of reach.

#include <sys/types.h>

#include <functional>
#include <string>

namespace vocrit::agent {

struct SweepEnv {
    std::string launchctlTool;                          // "/bin/launchctl"
    std::function<std::string()> agentsFolder;          // the user's LaunchAgents folder
    uid_t uid = 0;                                      // for the "gui/<uid>/<label>" target
    std::function<void(const std::string&)> log;        // one line at the default level
    // Removes one file of the walked folder: 0 when it is gone, otherwise the error number.
    std::function<int(int dir_fd, const std::string& name)> unlinkEntry;

    static SweepEnv system();
};

}  // namespace vocrit::agent
