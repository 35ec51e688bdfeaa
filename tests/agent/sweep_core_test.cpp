// The sweep over temporary stores: which files go, what is counted, when the store, the
// property list and the launchd job are removed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "agent/sweep_core.h"
#include "sweep_fixture.h"

namespace vocrit::agent {

// Defined ahead of the unnamed namespace because GoogleTest finds it by argument-dependent lookup,
// which does not search in there. A failed comparison then prints, for example, (1, 2, false)
// instead of raw bytes.
void PrintTo(const AudioSweepCore::Result& r, std::ostream* os) {
    *os << "(" << r.deleted << ", " << r.left << ", " << (r.removedAll ? "true" : "false") << ")";
}

namespace {

using testing::exists_nofollow;
using testing::kNow;
using testing::plist_with_program;
using testing::write_file;
using Result = AudioSweepCore::Result;

constexpr double kDay = 86400.0;
// Two days is well past the one-day limit, and the hour used for kFresh is well within it. Both
// count back from kNow, which run() passes as the current time, so the real clock has no
// influence.
constexpr double kStale = kNow - 2 * kDay;
constexpr double kFresh = kNow - 3600.0;

class Sweep : public testing::SweepFixture {
protected:
    // Sweeps the fixture's store with its unchanged environment. Tests that replace a part of the
    // environment, or sweep another folder, call AudioSweepCore::run directly.
    Result run(bool launchctl = true) { return AudioSweepCore::run(store, kNow, launchctl, env()); }

    // The application gone, a property list of this agent in the LaunchAgents folder and a
    // label with the right prefix: everything set for a self-removal.
    void set_up_removal(bool binary_plist = false) {
        // The two files have to agree: Program in the list is own_path(), and the configuration
        // names that same list. app_path() counts as gone only as long as the test has not created
        // it.
        write_file(agent_plist(), plist_with_program(own_path(), binary_plist));
        write_config(app_path(), agent_plist(), good_label());
    }
};

TEST_F(Sweep, AgeBoundariesPerExtension) {
    struct Case {
        std::string name;
        double mtime;
        bool stays;
    };
    std::vector<Case> cases;
    for (const std::string ext : {"tba", "tbc", "tmp"}) {
        // The age limit is exclusive: 86401 seconds old is deleted, exactly 86400 stays.
        cases.push_back({"day-and-a-second." + ext, kNow - kDay - 1, false});
        cases.push_back({"exactly-a-day." + ext, kNow - kDay, true});
        cases.push_back({"fresh." + ext, kFresh, true});
        // Times ahead of the clock are tolerated up to and including 600 seconds; from 601 on the
        // file is treated as stale.
        cases.push_back({"exactly-ten-minutes-ahead." + ext, kNow + 600, true});
        cases.push_back({"ten-minutes-and-a-second-ahead." + ext, kNow + 601, false});
        cases.push_back({"far-future." + ext, kNow + 10 * kDay, false});
        // A modification time of zero is handled as a very old one, not as an unknown one.
        cases.push_back({"epoch." + ext, 0.0, false});
    }
    for (const Case& c : cases) write_file(store_file(c.name), "x", c.mtime);

    // Per extension: 4 stale deleted; "tba" and "tbc" keep 3 each, "tmp" ones are not counted.
    EXPECT_EQ(run(), (Result{12, 6, false}));
    // The totals would also match if the wrong files had gone, so each name is checked on its own.
    for (const Case& c : cases) EXPECT_EQ(exists_nofollow(store_file(c.name)), c.stays) << c.name;
}

TEST_F(Sweep, OtherNamesAndKindsAreLeftAlone) {
    // All of these are old enough to go, so only the name protects them. The match is
    // case-sensitive and looks at the last extension: "a.tba.bak" is a bak file, and "tba" without
    // a dot has no extension at all.
    for (const char* name : {"upper.TBA", "voice.wav", "noext", "a.tba.bak", "trailing.", "tba"}) {
        write_file(store_file(name), "x", kStale);
    }
    // A folder and a FIFO with matching extensions and stale times show that the sweep takes
    // regular files only.
    ASSERT_EQ(::mkdir(store_file("folder.tba").c_str(), 0755), 0);
    testing::set_mtime(store_file("folder.tba"), kStale);
    ASSERT_EQ(::mkfifo(store_file("pipe.tbc").c_str(), 0644), 0);
    testing::set_mtime(store_file("pipe.tbc"), kStale);

    // What is skipped is not counted as left either, so such entries would not hold back a
    // removal. This test writes no configuration, and the store stays.
    EXPECT_EQ(run(), (Result{0, 0, false}));
    for (const char* name :
         {"upper.TBA", "voice.wav", "noext", "a.tba.bak", "trailing.", "tba", "folder.tba",
          "pipe.tbc"}) {
        EXPECT_TRUE(exists_nofollow(store_file(name))) << name;
    }
}

TEST_F(Sweep, SubfoldersHiddenFilesAndPackagesAreSwept) {
    testing::make_dirs(store_file("sub/deeper"));
    // A folder with an extension, such as a bundle, is walked like any other folder.
    testing::make_dirs(store_file("Take.bundle/Contents"));
    write_file(store_file("sub/deeper/old.tbc"), "x", kStale);
    write_file(store_file("sub/new.tba"), "x", kFresh);
    write_file(store_file(".hidden.tba"), "x", kStale);
    write_file(store_file("Take.bundle/Contents/part.tmp"), "x", kStale);

    // Deleted are old.tbc two levels down, the hidden file and part.tmp inside the bundle; the one
    // left is sub/new.tba.
    EXPECT_EQ(run(), (Result{3, 1, false}));
    EXPECT_FALSE(exists_nofollow(store_file("sub/deeper/old.tbc")));
    EXPECT_FALSE(exists_nofollow(store_file(".hidden.tba")));
    EXPECT_FALSE(exists_nofollow(store_file("Take.bundle/Contents/part.tmp")));
    EXPECT_TRUE(exists_nofollow(store_file("sub/new.tba")));
}

TEST_F(Sweep, SymbolicLinksAreNeitherFollowedNorDeleted) {
    write_file(outside + "/old.tba", "x", kStale);
    testing::make_dirs(outside + "/folder");
    write_file(outside + "/folder/inner.tbc", "x", kStale);
    write_file(outside + "/folder/fresh.tba", "x", kFresh);
    ASSERT_EQ(::symlink((outside + "/old.tba").c_str(), store_file("link.tba").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/folder").c_str(), store_file("linked-folder").c_str()), 0);

    // Following the folder link would have deleted inner.tbc and counted fresh.tba as left. Two
    // zeros rule out both, and show that link.tba is not counted itself.
    EXPECT_EQ(run(), (Result{0, 0, false}));
    EXPECT_TRUE(exists_nofollow(store_file("link.tba")));
    EXPECT_TRUE(exists_nofollow(outside + "/old.tba"));
    EXPECT_TRUE(exists_nofollow(outside + "/folder/inner.tbc"));
}

// A stale file that stays is audio left, whatever its extension: the store, the agent and
// its list stay for the next run. One that vanished under the sweep is neither.
TEST_F(Sweep, AFailedDeletionCountsAsLeftAndKeepsTheStore) {
    for (const char* name : {"stuck.tba", "stuck.tmp", "gone.tba", "raced.tbc"}) {
        write_file(store_file(name), "x", kStale);
    }
    write_file(own_path(), "#!/bin/sh\n");
    set_up_removal();
    SweepEnv e = env();
    // Stands in for the deletion step: it gets the open folder and a bare name, and returns 0 or
    // an errno value.
    e.unlinkEntry = [](int dir_fd, const std::string& name) {
        if (name.rfind("stuck.", 0) == 0) return EACCES;
        // The file really is removed before ENOENT is reported, just as if another process had
        // deleted it between the walk and the unlink.
        if (name == "raced.tbc") {
            ::unlinkat(dir_fd, name.c_str(), 0);
            return ENOENT;
        }
        return ::unlinkat(dir_fd, name.c_str(), 0) == 0 ? 0 : errno;
    };
    // Of four stale files, gone.tba is the 1 deleted and the two stuck ones are the 2 left. A
    // fresh tmp file would not count as left, but stuck.tmp does because its deletion failed.
    // raced.tbc appears in neither number.
    EXPECT_EQ(AudioSweepCore::run(store, kNow, true, e), (Result{1, 2, false}));
    EXPECT_EQ(log_lines, std::vector<std::string>{"audio clean-up: 1 files deleted, 2 left; 2 "
                                                  "files could not be deleted (Permission "
                                                  "denied)"});
    for (const std::string& path : {store_file("stuck.tba"), store_file("stuck.tmp"), own_path(),
                                    store_file(AudioSweepCore::configName), agent_plist()}) {
        EXPECT_TRUE(exists_nofollow(path)) << path;
    }
    // With files left the run stops before any removal, so launchd is not asked to drop the job.
    EXPECT_TRUE(tool_calls().empty());
}

// As root, an immutable file, or an immutable folder holding the file, stands for one of
// another user or a folder the agent may not write: the unlink really fails.
TEST_F(Sweep, AStaleFileThatCannotBeDeletedKeepsTheStoreAndTheAgent) {
    struct Case {
        const char* what;
        std::string locked;  // made immutable, relative to the store
        std::string file;    // the stale file it keeps, relative to the store
        bool app_gone;
    };
    // Each obstacle is tried with the application present and gone. The expected result is the
    // same, because a file left over decides the matter before the application does.
    const std::vector<Case> cases = {
        {"immutable file", "b.tba", "b.tba", false},
        {"immutable file, app gone", "b.tba", "b.tba", true},
        {"unwritable folder", "locked", "locked/b.tba", false},
        {"unwritable folder, app gone", "locked", "locked/b.tba", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Has to come first: what the previous round made immutable would otherwise make
        // remove_all fail.
        unlock_all();
        std::filesystem::remove_all(store);
        // Without this, calls recorded in an earlier round would show up in tool_calls() of this
        // one.
        std::filesystem::remove(tool_record);
        testing::make_dirs(store_file("locked"));
        write_file(store_file("a.tba"), "x", kStale);
        write_file(store_file(c.file), "x", kStale);
        write_file(own_path(), "#!/bin/sh\n");
        if (c.app_gone) {
            // An earlier round with the application present has created this folder, so it must go
            // before the application can count as gone.
            std::filesystem::remove_all(app_path());
            set_up_removal();
        } else {
            testing::make_dirs(app_path());
            write_config(app_path(), agent_plist(), good_label());
        }
        // Locking comes after all the writing, since an immutable folder takes no new entries and
        // an immutable file cannot be rewritten.
        const std::string why = make_immutable(store_file(c.locked));
        // A non-empty answer is the reason the flag could not be set. Without the lock the
        // deletion would succeed and the expectations below would not hold.
        if (!why.empty()) GTEST_SKIP() << why;
        log_lines.clear();

        // a.tba is deleted although its neighbour fails: one failure does not end the sweep.
        EXPECT_EQ(run(), (Result{1, 1, false}));
        EXPECT_EQ(log_lines,
                  std::vector<std::string>{"audio clean-up: 1 files deleted, 1 left; 1 files "
                                           "could not be deleted (Operation not permitted)"});
        EXPECT_FALSE(exists_nofollow(store_file("a.tba")));
        EXPECT_TRUE(exists_nofollow(store_file(c.file)));
        EXPECT_TRUE(exists_nofollow(own_path()));
        EXPECT_TRUE(exists_nofollow(store_file(AudioSweepCore::configName)));
        if (c.app_gone) EXPECT_TRUE(exists_nofollow(agent_plist()));
        EXPECT_TRUE(tool_calls().empty());
    }
}

// A folder that the walk has entered is swapped for a link to another place before the
// deletion: the deletion still lands in the folder that was walked, never behind the link.
TEST_F(Sweep, DeletionStaysInTheWalkedFolderWhenAParentIsSwapped) {
    testing::make_dirs(store_file("sub"));
    write_file(store_file("sub/old.tba"), "x", kStale);
    write_file(outside + "/old.tba", "x", kStale);
    SweepEnv e = env();
    const std::string sub = store_file("sub"), moved = store_file("sub.moved");
    const std::string target = outside;
    e.unlinkEntry = [&](int dir_fd, const std::string& name) {
        // The check for the moved folder makes the swap happen only once, at the first attempt to
        // delete old.tba.
        if (name == "old.tba" && !exists_nofollow(moved)) {
            EXPECT_EQ(::rename(sub.c_str(), moved.c_str()), 0);
            EXPECT_EQ(::symlink(target.c_str(), sub.c_str()), 0);
        }
        // dir_fd was opened before the swap and still refers to the folder now called sub.moved.
        // Deleting by the path sub/old.tba would instead go through the new link and hit the file
        // in outside.
        return SweepEnv::system().unlinkEntry(dir_fd, name);
    };
    EXPECT_EQ(AudioSweepCore::run(store, kNow, true, e), (Result{1, 0, false}));
    EXPECT_TRUE(exists_nofollow(outside + "/old.tba"));
    EXPECT_FALSE(exists_nofollow(moved + "/old.tba"));
}

TEST_F(Sweep, LogLineCountsDeletedAndLeft) {
    // The stale tmp file is included in the 3 deleted; only tmp files that are kept go uncounted.
    for (const char* name : {"a.tba", "b.tbc", "c.tmp"}) write_file(store_file(name), "x", kStale);
    write_file(store_file("d.tbc"), "x", kFresh);
    // Everything else for a removal is in place, so the fresh d.tbc alone is what prevents it.
    set_up_removal();
    EXPECT_EQ(run(), (Result{3, 1, false}));
    EXPECT_EQ(log_lines, std::vector<std::string>{"audio clean-up: 3 files deleted, 1 left"});
    // Audio left: the configuration is not consulted, so nothing else goes.
    EXPECT_TRUE(exists_nofollow(agent_plist()));
    EXPECT_TRUE(tool_calls().empty());
}

TEST_F(Sweep, UnreadableStoreCountsNothingAndStillConsultsTheConfiguration) {
    const std::string missing = base + "/no-such-store";
    // A folder that cannot be read ends as an empty sweep with its usual log line, not as an
    // error. It has no configuration to read either, so removedAll stays false.
    EXPECT_EQ(AudioSweepCore::run(missing, kNow, true, env()), (Result{0, 0, false}));
    EXPECT_EQ(log_lines, std::vector<std::string>{"audio clean-up: 0 files deleted, 0 left"});
}

TEST_F(Sweep, SelfRemovalWhenTheAppIsGoneAndOnlyFreshTmpFilesRemain) {
    write_file(store_file("old.tba"), "x", kStale);
    // A fresh tmp file is not counted as left, so it does not hold the removal back and goes with
    // the store.
    write_file(store_file("draft.tmp"), "x", kFresh);
    write_file(own_path(), "#!/bin/sh\n");
    testing::make_dirs(store_file("sub"));
    // Removing the store has to unlink this link. Descending through it would empty the outside
    // folder, keep.txt included.
    ASSERT_EQ(::symlink((outside).c_str(), store_file("sub/link").c_str()), 0);
    write_file(outside + "/keep.txt", "x");
    set_up_removal();

    EXPECT_EQ(run(), (Result{1, 0, true}));
    EXPECT_FALSE(exists_nofollow(store));
    EXPECT_FALSE(exists_nofollow(agent_plist()));
    EXPECT_TRUE(exists_nofollow(outside + "/keep.txt"));  // links inside are removed, not followed
    // The target is made of gui, the user id and the label. The test expects 501 as the user id
    // whoever runs it, and exactly one call.
    EXPECT_EQ(tool_calls(), std::vector<std::string>{"bootout gui/501/" + good_label()});
    EXPECT_EQ(log_lines,
              std::vector<std::string>{"audio clean-up: 1 files deleted; the app is gone and "
                                       "nothing is left: the store and this helper go"});
}

// Nothing is left, the app is gone, but a file of someone else's stays in a subfolder: what
// can go goes, and the agent, its configuration, its list and its job stay to try again.
TEST_F(Sweep, AStoreThatCannotBeEmptiedKeepsTheAgentUntilItCan) {
    write_file(store_file("old.tba"), "x", kStale);
    write_file(store_file("draft.tmp"), "x", kFresh);
    write_file(own_path(), "#!/bin/sh\n");
    testing::make_dirs(store_file("sub"));
    write_file(store_file("sub/notes.txt"), "theirs");
    write_file(store_file("other.txt"), "x");
    set_up_removal();
    // The file sits in a subfolder, so it also keeps sub from being removed, not just itself.
    const std::string why = make_immutable(store_file("sub/notes.txt"));
    if (!why.empty()) GTEST_SKIP() << why;

    // notes.txt is not audio, so left is 0 and the removal does start; removedAll is false because
    // it could not be completed.
    EXPECT_EQ(run(), (Result{1, 0, false}));
    // The first line announces the removal before it is tried, which is why it appears even when
    // the second one reports the failure.
    EXPECT_EQ(log_lines,
              (std::vector<std::string>{
                  "audio clean-up: 1 files deleted; the app is gone and nothing is left: the "
                  "store and this helper go",
                  "audio clean-up: the store could not be removed (Operation not permitted); "
                  "this helper stays and tries again"}));
    for (const std::string& path : {store_file("sub/notes.txt"), own_path(),
                                    store_file(AudioSweepCore::configName), agent_plist()}) {
        EXPECT_TRUE(exists_nofollow(path)) << path;
    }
    // The removal does not stop at the file it cannot delete: other entries go, while the agent
    // and its configuration are held back so that a later run can still start and find its
    // settings.
    EXPECT_FALSE(exists_nofollow(store_file("draft.tmp")));
    EXPECT_FALSE(exists_nofollow(store_file("other.txt")));
    EXPECT_TRUE(tool_calls().empty());

    // Once the file can go, the next run finishes the job.
    unlock_all();
    log_lines.clear();
    // 0 deleted this time, because the first run already took old.tba; the configuration it kept
    // is what lets this run finish.
    EXPECT_EQ(run(), (Result{0, 0, true}));
    EXPECT_FALSE(exists_nofollow(store));
    EXPECT_FALSE(exists_nofollow(agent_plist()));
    EXPECT_EQ(tool_calls(), std::vector<std::string>{"bootout gui/501/" + good_label()});
}

// Everything in the store went, the agent too, but the folder itself cannot be removed from
// its parent: no program is left to run, so its list and job go, yet the run is no success.
TEST_F(Sweep, AStoreFolderThatStaysWithoutTheAgentStillUnregistersIt) {
    const std::string parent = outside + "/parent";
    // The store lies one level deeper than usual so that its parent can be locked. An immutable
    // parent prevents removing the entry "store", but not emptying the folder behind it.
    const std::string nested = parent + "/store";
    testing::make_dirs(nested);
    const std::string own = nested + "/" + AudioSweepCore::helperName;
    write_file(own, "#!/bin/sh\n");
    write_file(nested + "/old.tbc", "x", kStale);
    // The list must name the agent inside the nested store; own_path() belongs to the fixture's
    // own store and would not match.
    write_file(agent_plist(), plist_with_program(own, false));
    write_file(nested + "/" + AudioSweepCore::configName,
               AudioSweepCore::Config{app_path(), agent_plist(), good_label()}.toJson());
    const std::string why = make_immutable(parent);
    if (!why.empty()) GTEST_SKIP() << why;

    // removedAll tells whether the store folder itself went, so it is false here even though the
    // list and the job are gone.
    EXPECT_EQ(AudioSweepCore::run(nested, kNow, true, env()), (Result{1, 0, false}));
    // Unlike the case where the agent survives, the second line does not promise another try.
    EXPECT_EQ(log_lines,
              (std::vector<std::string>{
                  "audio clean-up: 1 files deleted; the app is gone and nothing is left: the "
                  "store and this helper go",
                  "audio clean-up: the store could not be removed (Operation not permitted)"}));
    EXPECT_TRUE(exists_nofollow(nested));
    EXPECT_TRUE(std::filesystem::is_empty(nested));
    EXPECT_FALSE(exists_nofollow(agent_plist()));
    EXPECT_EQ(tool_calls(), std::vector<std::string>{"bootout gui/501/" + good_label()});
}

TEST_F(Sweep, ConfigurationVariants) {
    struct Case {
        const char* what;
        std::string text;
        bool removes;
    };
    const std::string app = app_path(), plist = agent_plist(), label = good_label();
    auto q = [](const std::string& s) { return "\"" + s + "\""; };
    // All three keys must be present as text, and app must not be empty; unknown keys and the
    // order do not matter. The NUL case is refused because a C path ends at the NUL: the text
    // would shrink to app_path(), which is absent and would pass for a removed application.
    const std::vector<Case> cases = {
        {"valid", "{\"app\":" + q(app) + ",\"plist\":" + q(plist) + ",\"label\":" + q(label) + "}",
         true},
        {"extra keys and another order",
         "{\"label\":" + q(label) + ",\"x\":[1,2],\"plist\":" + q(plist) + ",\"app\":" + q(app) +
             "}",
         true},
        {"missing label", "{\"app\":" + q(app) + ",\"plist\":" + q(plist) + "}", false},
        {"missing app", "{\"plist\":" + q(plist) + ",\"label\":" + q(label) + "}", false},
        {"numeric app", "{\"app\":5,\"plist\":" + q(plist) + ",\"label\":" + q(label) + "}", false},
        {"null label", "{\"app\":" + q(app) + ",\"plist\":" + q(plist) + ",\"label\":null}",
         false},
        {"array plist", "{\"app\":" + q(app) + ",\"plist\":[],\"label\":" + q(label) + "}", false},
        {"empty app", "{\"app\":\"\",\"plist\":" + q(plist) + ",\"label\":" + q(label) + "}",
         false},
        {"NUL inside app",
         "{\"app\":" + q(app + "\\u0000x") + ",\"plist\":" + q(plist) + ",\"label\":" + q(label) +
             "}",
         false},
        {"not an object", "[" + q(app) + "," + q(plist) + "," + q(label) + "]", false},
        {"not JSON", "app=" + app, false},
        {"truncated", "{\"app\":" + q(app) + ",\"plist\":", false},
        {"empty file", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A round that removes takes the store and the list with it, so both are set up again each
        // time.
        testing::make_dirs(store);
        write_file(agent_plist(), plist_with_program(own_path(), false));
        write_config_text(c.text);
        const Result r = run();
        // The store and the list share one outcome: a configuration that is refused leaves both in
        // place.
        EXPECT_EQ(r.removedAll, c.removes);
        EXPECT_EQ(exists_nofollow(store), !c.removes);
        EXPECT_EQ(exists_nofollow(agent_plist()), !c.removes);
    }
}

TEST_F(Sweep, UnreadableConfigurationKeepsTheStore) {
    for (const char* kind : {"folder", "fifo", "missing"}) {
        SCOPED_TRACE(kind);
        const std::string cfg = store_file(AudioSweepCore::configName);
        // Clears what the previous round put under this name, be it a folder or a FIFO; mkdir and
        // mkfifo fail on an existing entry.
        std::filesystem::remove_all(cfg);
        if (std::string(kind) == "folder") ASSERT_EQ(::mkdir(cfg.c_str(), 0755), 0);
        // Opening a FIFO for reading normally waits for a writer, and none comes here, so a
        // blocking open would show up as a test that hangs.
        if (std::string(kind) == "fifo") ASSERT_EQ(::mkfifo(cfg.c_str(), 0644), 0);
        EXPECT_EQ(run(), (Result{0, 0, false}));  // a FIFO must not stall the sweep
        EXPECT_TRUE(exists_nofollow(store));
    }
}

TEST_F(Sweep, OnlyANotFoundAnswerMeansTheAppIsGone) {
    write_file(outside + "/plain-file", "x");
    // Two links that point at each other: resolving either of them ends in ELOOP.
    ASSERT_EQ(::symlink((base + "/loop-b").c_str(), (base + "/loop-a").c_str()), 0);
    ASSERT_EQ(::symlink((base + "/loop-a").c_str(), (base + "/loop-b").c_str()), 0);
    // This link exists but its target does not, so the answer depends on the check following
    // links.
    ASSERT_EQ(::symlink((base + "/nowhere").c_str(), (apps + "/dangling.app").c_str()), 0);
    testing::make_dirs(apps + "/Present.app");
    write_file(apps + "/File.app", "x");
    struct Case {
        const char* what;
        std::string app;
        bool gone;
    };
    // ENOENT and ENOTDIR both prove that nothing is at the path. ELOOP and ENAMETOOLONG say
    // nothing about the application, so the store is kept. The last name is 304 characters long,
    // over the usual limit of 255 for one component.
    const std::vector<Case> cases = {
        {"absent", apps + "/Zindle.app", true},
        {"parent folder absent (ENOENT)", base + "/Volumes/External/Zindle.app", true},
        {"a component is a file (ENOTDIR)", outside + "/plain-file/Zindle.app", true},
        {"dangling link", apps + "/dangling.app", true},
        {"present folder", apps + "/Present.app", false},
        {"present file", apps + "/File.app", false},
        {"link loop (ELOOP)", base + "/loop-a/Zindle.app", false},
        {"over-long name (ENAMETOOLONG)", apps + "/" + std::string(300, 'z') + ".app", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::make_dirs(store);
        // The list named here is not written by this test: a missing list does not hold back the
        // removal of the store.
        write_config(c.app, agent_plist(), good_label());
        EXPECT_EQ(run().removedAll, c.gone);
        EXPECT_EQ(exists_nofollow(store), !c.gone);
    }
}

// launchd promises the agent no working folder: a relative app names nothing, whatever is or
// is not beside the folder the run happens to start in.
TEST_F(Sweep, ARelativeAppNeverRemovesTheStore) {
    // The working folder belongs to the whole process, so it is put back at the end; later tests
    // would otherwise start in this test's temporary folder.
    const std::string started_in = std::filesystem::current_path();
    std::filesystem::current_path(outside);  // where none of the names below exists
    write_file(store_file("user-notes.txt"), "mine");
    write_file(agent_plist(), plist_with_program(own_path(), false));
    // None of these begins with a slash, which is what counts. The tilde is not expanded, and the
    // leading space makes the last one relative as well.
    for (const std::string app : {"Zindle.app", "./Zindle.app", "Applications/Zindle.app",
                                  "../Applications/Zindle.app", "~/Applications/Zindle.app",
                                  " /Applications/Zindle.app"}) {
        SCOPED_TRACE(app);
        // Written anew each round because the sweep deletes it; a relative application stops the
        // removal, not the ordinary clean-up.
        write_file(store_file("old.tba"), "x", kStale);
        write_config(app, agent_plist(), good_label());
        log_lines.clear();
        EXPECT_EQ(run(), (Result{1, 0, false}));
        EXPECT_TRUE(exists_nofollow(store_file("user-notes.txt")));
        EXPECT_TRUE(exists_nofollow(agent_plist()));
        EXPECT_EQ(log_lines, std::vector<std::string>{"audio clean-up: 1 files deleted, 0 left"});
    }
    EXPECT_TRUE(tool_calls().empty());
    std::filesystem::current_path(started_in);
}

TEST_F(Sweep, PropertyListIsRemovedOnlyWhenItStartsThisAgentFromLaunchAgents) {
    struct Case {
        const char* what;
        std::string path;     // where the list is written and what the configuration names
        std::string content;  // "" writes nothing
        bool launchctl;
        bool removed;
    };
    const std::string own = own_path();
    const std::string elsewhere = outside + "/agent.plist";
    // Program is compared as text, so a "/./" spelling is refused although it leads to the same
    // file. The location of the list is normalised first, so "x/../LaunchAgents" passes, but the
    // list must lie directly in that folder. With the switch off the location is not checked, and
    // the list in outside goes too.
    const std::vector<Case> cases = {
        {"ours, XML", agent_plist(), plist_with_program(own, false), true, true},
        {"ours, binary", agent_plist(), plist_with_program(own, true), true, true},
        {"ours, named through ..", home + "/Library/x/../LaunchAgents/a.plist",
         plist_with_program(own, false), true, true},
        {"another program", agent_plist(), plist_with_program("/usr/bin/true", false), true, false},
        {"program with a different spelling", agent_plist(),
         plist_with_program(store + "/./" + AudioSweepCore::helperName, false), true, false},
        {"no Program key",
         agent_plist(),
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>x</string>"
         "</dict></plist>",
         true, false},
        {"Program not text",
         agent_plist(),
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Program</key><integer>3"
         "</integer></dict></plist>",
         true, false},
        {"not a dictionary",
         agent_plist(),
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>" + own +
             "</string></array></plist>",
         true, false},
        {"not a property list", agent_plist(), "Program = " + own, true, false},
        {"outside LaunchAgents", elsewhere, plist_with_program(own, false), true, false},
        {"outside LaunchAgents, switch off", elsewhere, plist_with_program(own, false), false,
         true},
        {"in a subfolder of LaunchAgents", agents + "/sub/a.plist", plist_with_program(own, false),
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::make_dirs(store);
        // For the case that goes through "x/..", the folder x has to exist, or the path could not
        // be opened.
        testing::make_dirs(std::filesystem::path(c.path).parent_path().string());
        write_file(c.path, c.content);
        write_config(app_path(), c.path, good_label());
        log_lines.clear();
        // The store goes in every case: a list that is refused stays behind but does not hold back
        // the rest.
        EXPECT_EQ(run(c.launchctl), (Result{0, 0, true}));
        EXPECT_FALSE(exists_nofollow(store));
        // Normalised so that the check names the file itself and does not depend on the folder x.
        EXPECT_EQ(exists_nofollow(std::filesystem::path(c.path).lexically_normal().string()),
                  !c.removed);
        if (!c.launchctl) EXPECT_TRUE(log_lines.empty());
        // Clears a list that was kept, so that the next round begins without it.
        std::filesystem::remove(std::filesystem::path(c.path).lexically_normal());
    }
}

TEST_F(Sweep, BootOutOnlyForLabelsWithThePrefixAndOnlyWithTheSwitchOn) {
    struct Case {
        const char* what;
        std::string label;
        bool launchctl;
        bool booted;
    };
    // The label must begin with the prefix, and the whole label is passed on: with ".v2" added,
    // the call names the longer label. An empty label merely skips the boot-out, whereas a missing
    // one makes the configuration invalid.
    const std::vector<Case> cases = {
        {"the label", good_label(), true, true},
        {"prefix with more after it", good_label() + ".v2", true, true},
        {"another label", "com.example.other", true, false},
        {"bundle id without the suffix", AudioSweepCore::bundleIdentifier, true, false},
        {"prefix inside, not at the start", "x." + good_label(), true, false},
        {"empty label", "", true, false},
        {"the label, switch off", good_label(), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round compares the complete record, so the calls of the round before must be gone.
        std::filesystem::remove(tool_record);
        testing::make_dirs(store);
        write_file(agent_plist(), plist_with_program(own_path(), false));
        write_config(app_path(), agent_plist(), c.label);
        // Neither a foreign label nor the switch changes the result; they decide only whether the
        // tool is started.
        EXPECT_EQ(run(c.launchctl), (Result{0, 0, true}));
        EXPECT_FALSE(exists_nofollow(store));
        EXPECT_FALSE(exists_nofollow(agent_plist()));  // the list goes whatever the label
        const std::vector<std::string> expected =
            c.booted ? std::vector<std::string>{"bootout gui/501/" + c.label}
                     : std::vector<std::string>{};
        EXPECT_EQ(tool_calls(), expected);
    }
}

TEST_F(Sweep, AMissingLaunchctlToolIsIgnored) {
    set_up_removal();
    SweepEnv e = env();
    // Starting the tool fails here, yet the run still reports success: the boot-out has no say in
    // the result.
    e.launchctlTool = base + "/no-such-tool";
    EXPECT_EQ(AudioSweepCore::run(store, kNow, true, e), (Result{0, 0, true}));
    EXPECT_FALSE(exists_nofollow(store));
}

TEST_F(Sweep, SwitchOffWritesNoLogAndStartsNoTool) {
    write_file(store_file("a.tba"), "x", kStale);
    write_file(store_file("b.tba"), "x", kFresh);
    // The switch affects logging and launchd only; stale files are deleted and counted as usual.
    EXPECT_EQ(run(false), (Result{1, 1, false}));
    // The fresh file counts as left and would block the removal that the second run is meant to
    // show.
    std::filesystem::remove(store_file("b.tba"));
    set_up_removal();
    EXPECT_EQ(run(false), (Result{0, 0, true}));
    EXPECT_TRUE(log_lines.empty());
    EXPECT_TRUE(tool_calls().empty());
    EXPECT_FALSE(exists_nofollow(agent_plist()));
}

// The store named through a link or with "." and ".." parts is the same store: its own path
// (what the property list must name) is built from the resolved folder.
TEST_F(Sweep, StoreNamedThroughALinkResolvesToTheRealFolder) {
    const std::string link = base + "/store-link";
    ASSERT_EQ(::symlink(store.c_str(), link.c_str()), 0);
    write_file(store_file("old.tbc"), "x", kStale);
    set_up_removal();
    testing::make_dirs(store_file("sub"));
    // The path leads through the link into sub and back up, so sub must exist for it to resolve to
    // the store.
    EXPECT_EQ(AudioSweepCore::run(link + "/./sub/..", kNow, true, env()), (Result{1, 0, true}));
    EXPECT_FALSE(exists_nofollow(store));
    EXPECT_TRUE(exists_nofollow(link));  // the link itself is not the store
    // This is the proof that the path was resolved: the list names the agent under the real store,
    // and a path built from the link's spelling would differ as text and leave the list in place.
    EXPECT_FALSE(exists_nofollow(agent_plist()));
}

}  // namespace
}  // namespace vocrit::agent
