#pragma once
// Temporary stores for the sweep agent's tests: a store folder, a fake home with its
// LaunchAgents folder, a fake launchctl that records its arguments, and files with chosen
// modification times. Nothing here touches the real home folder, launchd or the system log.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/sweep_env.h"

namespace vocrit::agent::testing {

constexpr double kNow = 1700000000.0;

// Writes text to path (creating it), then sets its modification time.
void write_file(const std::string& path, const std::string& text, double mtime);
void write_file(const std::string& path, const std::string& text);
void set_mtime(const std::string& path, double mtime);
void make_dirs(const std::string& path);
bool exists_nofollow(const std::string& path);
std::string read_text(const std::string& path);
std::vector<std::string> read_lines(const std::string& path);

// A property list holding {"Program": program} (plus "Label"), as XML or binary.
std::string plist_with_program(const std::string& program, bool binary);

class SweepFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // base/ holds store/, home/Library/LaunchAgents/, Applications/, outside/ and the fake tool.
    std::string base, store, home, agents, apps, outside, tool, tool_record;
    std::vector<std::string> log_lines;

    // The environment a test hands to the sweep: fake tool, fake home, uid 501, lines kept.
    SweepEnv env();

    std::string store_file(const std::string& rel) const { return store + "/" + rel; }
    std::string own_path() const;
    std::string app_path() const { return apps + "/Zindle.app"; }
    std::string agent_plist() const { return agents + "/com.zindle.app.audio-sweep.plist"; }
    std::string good_label() const;

    void write_config(const std::string& app, const std::string& plist, const std::string& label);
    void write_config_text(const std::string& text);

    // The arguments the fake launchctl was started with, one run after another.
    std::vector<std::string> tool_calls() const;

    // Marks path (a file, or a folder and with it every entry in it) immutable, so that not
    // even root can remove it: what a file of another user or a folder the agent may not
    // write is to an agent run by that user. Returns "" when done, otherwise why not (the
    // test then skips). The mark comes off in unlock_all and in TearDown.
    std::string make_immutable(const std::string& path);
    void unlock_all();

private:
    std::vector<std::string> immutable_;
};

}  // namespace vocrit::agent::testing
