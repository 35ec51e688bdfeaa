// The agent program as the tests run it: the same life as the shipped one, with the
// LaunchAgents home, the launchctl tool, the clock and the log taken from the environment.
// Without them it points at places that do not exist, never at the real ones.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "agent/entry.h"

namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

}  // namespace

int main() {
    vocrit::agent::SweepEnv env = vocrit::agent::SweepEnv::system();
    env.launchctlTool = env_or("ZINDLE_SWEEP_TEST_LAUNCHCTL", "/nonexistent/zindle-test/launchctl");
    const std::string agents =
        env_or("ZINDLE_SWEEP_TEST_HOME", "/nonexistent/zindle-test/home") + "/Library/LaunchAgents";
    env.agentsFolder = [agents] { return agents; };
    const std::string log_path = env_or("ZINDLE_SWEEP_TEST_LOG", "");
    env.log = [log_path](const std::string& line) {
        if (log_path.empty()) return;
        std::ofstream(log_path, std::ios::app) << line << "\n";
    };
    std::optional<double> now;
    if (const char* t = std::getenv("ZINDLE_SWEEP_TEST_NOW")) now = std::strtod(t, nullptr);
    return vocrit::agent::agentMain(env, now);
}
