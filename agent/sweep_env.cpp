/*
 * Binds a sweep to the real system; the user id is read once here, the folder at each call.
 */
#include "agent/sweep_env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agent/platform/log_sink.h"
#include "agent/sweep_core.h"

namespace vocrit::agent {

SweepEnv SweepEnv::system() {
    SweepEnv env;
    env.launchctlTool = "/bin/launchctl";
    env.agentsFolder = [] { return AudioSweepCore::agentsFolder(); };
    env.uid = ::getuid();
    env.log = [](const std::string& line) {
        platform::system_log(AudioSweepCore::bundleIdentifier, "audio-cleanup", line);
    };
    env.unlinkEntry = [](int dir_fd, const std::string& name) {
        // Flag 0 refuses folders, and errno is read only on failure, since success leaves it
        // stale.
        return ::unlinkat(dir_fd, name.c_str(), 0) == 0 ? 0 : errno;
    };
    return env;
}

}  // namespace vocrit::agent
