#include "agent/entry.h"

#include "agent/platform/paths.h"
#include "agent/platform/self_path.h"
#include "agent/platform/wall_clock.h"
#include "agent/sweep_core.h"

namespace vocrit::agent {

int agentMain(const SweepEnv& env, std::optional<double> now) {
    try {
        const std::optional<std::string> self = platform::own_executable_path();
        if (!self) return 0;
        const std::optional<std::string> resolved = platform::real_path(*self);
        if (!resolved) return 0;
        if (platform::base_name(*resolved) != AudioSweepCore::helperName) return 0;
        const double t = now ? *now : platform::wall_clock_now();
        AudioSweepCore::run(platform::dir_name(*resolved), t, /*launchctl=*/true, env);
    } catch (...) {
        // launchd learns nothing from a failure status: the next launch simply tries again.
    }
    return 0;
}

}  // namespace vocrit::agent
