// "Zindle Audio Cleanup": the launch agent that sweeps the audio store it lives in.

#include <optional>

#include "agent/entry.h"

int main() {
    return vocrit::agent::agentMain(vocrit::agent::SweepEnv::system(), std::nullopt);
}
