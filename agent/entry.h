#pragma once
// The agent program's whole life: find itself, check its name, sweep its folder.

#include <optional>

#include "agent/sweep_env.h"

namespace vocrit::agent {

// Runs under the file name AudioSweepCore::helperName only; sweeps the folder holding the
// resolved executable at now (the wall clock when not given). Always returns 0.
int agentMain(const SweepEnv& env, std::optional<double> now);

}  // namespace vocrit::agent
