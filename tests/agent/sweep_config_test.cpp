// ".agent.json" decoding and writing, and the path texts the sweep compares.

#include <gtest/gtest.h>

#include "agent/platform/paths.h"
#include "agent/sweep_core.h"

namespace vocrit::agent {
namespace {

using Config = AudioSweepCore::Config;

TEST(SweepConfig, WritesTheThreeKeysInOrderAndReadsThemBack) {
    const Config c{"/Applications/Zindle \"beta\".app", "/Users/a/Library/LaunchAgents/x.plist",
                   "com.zindle.app.audio-sweep"};
    const std::string text = c.toJson();
    EXPECT_EQ(text,
              "{\"app\":\"/Applications/Zindle \\\"beta\\\".app\",\"plist\":\"/Users/a/Library/"
              "LaunchAgents/x.plist\",\"label\":\"com.zindle.app.audio-sweep\"}");
    // Reading the text back relies on the decoder undoing the escaped quotes around beta, which
    // the exact text above has already pinned.
    EXPECT_EQ(Config::fromJson(text), c);
    // Blanks only app and keeps the other two values, so an equality that overlooked app, or a
    // decoder that lost it, would fail here.
    EXPECT_NE(Config::fromJson(text), (Config{"", c.plist, c.label}));
}

TEST(SweepConfig, ResultDefaultsToNothing) {
    EXPECT_EQ(AudioSweepCore::Result{}, (AudioSweepCore::Result{0, 0, false}));
}

TEST(SweepPaths, Standardize) {
    // The rules work on the text alone. "/a/b/../c" drops b and gives "/a/c"; ".." at the root
    // vanishes, while the relative "a/../.." keeps one ".." because nothing is left to cancel it.
    // "a/.." becomes ".", yet an empty text stays empty.
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b/c", "/a/b/c"},   {"/a/./b/", "/a/b"},  {"/a//b", "/a/b"},  {"/a/b/../c", "/a/c"},
        {"/../a", "/a"},        {"/", "/"},           {"/..", "/"},      {"a/../..", ".."},
        {"./a/b/..", "a"},      {"a/..", "."},        {"", ""},
    };
    for (auto [in, out] : cases) EXPECT_EQ(platform::standardize(in), out) << in;
}

TEST(SweepPaths, NameAndFolder) {
    struct Case {
        const char* path;
        const char* base;
        const char* dir;
    };
    // A trailing slash does not count, so "/a/b/" has the name b.
    const Case cases[] = {
        {"/a/b.plist", "b.plist", "/a"}, {"/b", "b", "/"},   {"b", "b", "."},
        {"/a/b/", "b", "/a"},            {"/", "", "/"},     {"a/b", "b", "a"},
        {"//a//b", "b", "//a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::base_name(c.path), c.base) << c.path;
        EXPECT_EQ(platform::dir_name(c.path), c.dir) << c.path;
    }
}

}  // namespace
}  // namespace vocrit::agent
