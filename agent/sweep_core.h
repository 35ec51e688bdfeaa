#pragma once
// The audio store sweep: deletes stale temporary audio files from the store folder and, once
// the application is gone and no audio is left, removes the store, this agent, its launch-agent
// property list and its launchd job.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "agent/sweep_env.h"

namespace vocrit::agent {

struct AudioSweepCore {
    AudioSweepCore() = delete;

    static constexpr const char* helperName = "Zindle Audio Cleanup";
    static constexpr const char* configName = ".agent.json";
    static constexpr double keep = 86400.0;        // seconds an audio file may age
    static constexpr double futureSlack = 600.0;   // seconds an audio file may be dated ahead
    static inline const std::set<std::string> audioExts{"tba", "tbc", "tmp"};

    // The host application's bundle identifier (a build setting): the log subsystem, and with
    // ".audio-sweep" after it the prefix every label this agent boots out must start with.
    static const char* const bundleIdentifier;
    static std::string labelPrefix();

    // The contents of ".agent.json".
    struct Config {
        std::string app;    // the host application; empty or relative: never remove the store
        std::string plist;  // this agent's launch-agent property list
        std::string label;  // this agent's launchd label

        bool operator==(const Config& o) const {
            return app == o.app && plist == o.plist && label == o.label;
        }
        bool operator!=(const Config& o) const { return !(*this == o); }

        // One JSON object with the three string keys (others ignored); nothing otherwise.
        static std::optional<Config> fromJson(const std::string& text);
        // The three keys in the order app, plist, label.
        std::string toJson() const;
    };

    struct Result {
        int64_t deleted = 0;      // audio files removed by this sweep
        int64_t left = 0;         // audio files that stay: fresh ones ("tmp" not counted) and
                                  // stale ones that could not be deleted
        bool removedAll = false;  // the store, property list and job were removed

        bool operator==(const Result& o) const {
            return deleted == o.deleted && left == o.left && removedAll == o.removedAll;
        }
        bool operator!=(const Result& o) const { return !(*this == o); }
    };

    // The user's LaunchAgents folder: the user database's home folder + "Library/LaunchAgents".
    static std::string agentsFolder();

    // One sweep of folder at now (seconds since 1970). With launchctl off: no log lines, no
    // launchctl, and the property list need not lie in the LaunchAgents folder. A store that
    // cannot be removed completely keeps this agent, its property list and its job while the
    // agent's own file is still there; removedAll is then false.
    static Result run(const std::string& folder, double now, bool launchctl);
    static Result run(const std::string& folder, double now, bool launchctl, const SweepEnv& env);
};

}  // namespace vocrit::agent
