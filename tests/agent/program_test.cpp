// The agent as a real child process: copied into a temporary store under its exact name and
// started there. The test build of the program takes its home, launchctl tool, clock and log
// from the environment; the shipped one is only run where the application still exists or
// no configuration is present, so it never reaches the real home folder or launchd.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/sweep_core.h"
#include "sweep_fixture.h"

extern char** environ;

namespace vocrit::agent {
namespace {

using testing::exists_nofollow;
using testing::kNow;
using testing::write_file;

struct Outcome {
    int exit_code = -1;
    std::string out;  // what the program wrote to standard output and error
};

// Runs the program at path in the folder cwd (the test's own when empty).
Outcome run_program(const std::string& path, const std::vector<std::string>& extra_env,
                    const std::string& capture, const std::string& cwd = "") {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("ZINDLE_SWEEP_TEST_", 0) != 0) env_strings.emplace_back(*e);
    }
    for (const std::string& e : extra_env) env_strings.push_back(e);
    std::vector<char*> envp;
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = path;
    char* argv[] = {arg0.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    Outcome o;
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "could not start " << path << ": " << rc;
        return o;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = testing::read_text(capture);
    return o;
}

void copy_program(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(::chmod(to.c_str(), 0755), 0);
}

class AgentProgram : public testing::SweepFixture {
protected:
    std::string log_file() const { return base + "/sweep.log"; }
    std::string capture() const { return base + "/stdout.txt"; }
    std::vector<std::string> probe_env() const {
        return {"ZINDLE_SWEEP_TEST_HOME=" + home, "ZINDLE_SWEEP_TEST_LAUNCHCTL=" + tool,
                "ZINDLE_SWEEP_TEST_NOW=1700000000", "ZINDLE_SWEEP_TEST_LOG=" + log_file()};
    }
    Outcome run_probe(const std::string& path, const std::string& cwd = "") {
        return run_program(path, probe_env(), capture(), cwd);
    }
};

TEST_F(AgentProgram, RemovesTheStoreItsListAndItsJobOnceTheAppIsGone) {
    copy_program(ZINDLE_SWEEP_PROBE, own_path());
    write_file(store_file("old.tba"), "x", kNow - 3 * 86400);
    write_file(agent_plist(), testing::plist_with_program(own_path(), false));
    write_config(app_path(), agent_plist(), good_label());

    const Outcome o = run_probe(own_path());
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(exists_nofollow(store));
    EXPECT_FALSE(exists_nofollow(agent_plist()));
    EXPECT_EQ(tool_calls(),
              std::vector<std::string>{"bootout gui/" + std::to_string(::getuid()) + "/" +
                                       good_label()});
    EXPECT_EQ(testing::read_lines(log_file()),
              std::vector<std::string>{"audio clean-up: 1 files deleted; the app is gone and "
                                       "nothing is left: the store and this helper go"});
}

TEST_F(AgentProgram, SweepsAndLogsWhileAudioIsLeft) {
    copy_program(ZINDLE_SWEEP_PROBE, own_path());
    write_file(store_file("old.tba"), "x", kNow - 3 * 86400);
    write_file(store_file("new.tbc"), "x", kNow - 60);
    write_config(app_path(), agent_plist(), good_label());

    EXPECT_EQ(run_probe(own_path()).exit_code, 0);
    EXPECT_FALSE(exists_nofollow(store_file("old.tba")));
    EXPECT_TRUE(exists_nofollow(store_file("new.tbc")));
    EXPECT_EQ(testing::read_lines(log_file()),
              std::vector<std::string>{"audio clean-up: 1 files deleted, 1 left"});
}

// The application is gone but an old file in a folder the agent may not write (an immutable
// one, as root) cannot be deleted: the program says so and keeps its store, itself and its job.
TEST_F(AgentProgram, KeepsItsStoreWhenAStaleFileCannotBeDeleted) {
    copy_program(ZINDLE_SWEEP_PROBE, own_path());
    testing::make_dirs(store_file("locked"));
    write_file(store_file("a.tba"), "x", kNow - 3 * 86400);
    write_file(store_file("locked/b.tba"), "x", kNow - 3 * 86400);
    write_file(agent_plist(), testing::plist_with_program(own_path(), false));
    write_config(app_path(), agent_plist(), good_label());
    const std::string why = make_immutable(store_file("locked"));
    if (!why.empty()) GTEST_SKIP() << why;

    const Outcome o = run_probe(own_path());
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(exists_nofollow(store_file("a.tba")));
    for (const std::string& path : {store_file("locked/b.tba"), own_path(),
                                    store_file(AudioSweepCore::configName), agent_plist()}) {
        EXPECT_TRUE(exists_nofollow(path)) << path;
    }
    EXPECT_TRUE(tool_calls().empty());
    EXPECT_EQ(testing::read_lines(log_file()),
              std::vector<std::string>{"audio clean-up: 1 files deleted, 1 left; 1 files could "
                                       "not be deleted (Operation not permitted)"});
}

// A store whose configuration names the application by a relative path, the agent started
// from another folder: nothing there says the application is gone, so the user's files stay.
TEST_F(AgentProgram, ARelativeAppKeepsTheStoreWhereverItStarts) {
    copy_program(ZINDLE_SWEEP_PROBE, own_path());
    write_file(store_file("user-notes.txt"), "mine");
    write_file(agent_plist(), testing::plist_with_program(own_path(), false));
    write_config("Zindle.app", agent_plist(), good_label());

    const Outcome o = run_probe(own_path(), outside);
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(exists_nofollow(store_file("user-notes.txt")));
    EXPECT_TRUE(exists_nofollow(own_path()));
    EXPECT_TRUE(exists_nofollow(agent_plist()));
    EXPECT_TRUE(tool_calls().empty());
    EXPECT_EQ(testing::read_lines(log_file()),
              std::vector<std::string>{"audio clean-up: 0 files deleted, 0 left"});
}

TEST_F(AgentProgram, UnderAnotherNameItDoesNothing) {
    const std::string other = store_file("Zindle Audio Cleanup copy");
    copy_program(ZINDLE_SWEEP_PROBE, other);
    write_file(store_file("old.tba"), "x", kNow - 3 * 86400);
    write_file(agent_plist(), testing::plist_with_program(own_path(), false));
    write_config(app_path(), agent_plist(), good_label());

    const Outcome o = run_probe(other);
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(exists_nofollow(store_file("old.tba")));
    EXPECT_TRUE(exists_nofollow(agent_plist()));
    EXPECT_FALSE(exists_nofollow(log_file()));
    EXPECT_TRUE(tool_calls().empty());
}

TEST_F(AgentProgram, ALinkWithAnotherNameRunsTheRealOneInItsOwnFolder) {
    copy_program(ZINDLE_SWEEP_PROBE, own_path());
    write_file(store_file("old.tbc"), "x", kNow - 3 * 86400);
    write_file(outside + "/old.tbc", "x", kNow - 3 * 86400);
    const std::string link = outside + "/cleanup-link";
    ASSERT_EQ(::symlink(own_path().c_str(), link.c_str()), 0);

    EXPECT_EQ(run_probe(link).exit_code, 0);
    EXPECT_FALSE(exists_nofollow(store_file("old.tbc")));
    EXPECT_TRUE(exists_nofollow(outside + "/old.tbc"));  // the link's folder is not the store
    EXPECT_EQ(testing::read_lines(log_file()),
              std::vector<std::string>{"audio clean-up: 1 files deleted, 0 left"});
}

// The shipped program, with the real clock: its store holds no configuration, or names an
// application that exists, so it sweeps and stops there.
TEST_F(AgentProgram, TheShippedProgramSweepsItsFolder) {
    const double now = static_cast<double>(::time(nullptr));
    copy_program(ZINDLE_AGENT_PROGRAM, own_path());
    write_file(store_file("old.tba"), "x", now - 3 * 86400);
    write_file(store_file("ahead.tmp"), "x", now + 3600);
    write_file(store_file("new.tba"), "x", now - 60);

    Outcome o = run_program(own_path(), {}, capture());
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(exists_nofollow(store_file("old.tba")));
    EXPECT_FALSE(exists_nofollow(store_file("ahead.tmp")));
    EXPECT_TRUE(exists_nofollow(store_file("new.tba")));

    std::filesystem::remove(store_file("new.tba"));
    testing::make_dirs(app_path());
    write_config(app_path(), agent_plist(), good_label());
    o = run_program(own_path(), {}, capture());
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_TRUE(exists_nofollow(store_file(AudioSweepCore::configName)));

    const std::string other = store_file("cleanup");
    copy_program(ZINDLE_AGENT_PROGRAM, other);
    write_file(store_file("old.tbc"), "x", now - 3 * 86400);
    EXPECT_EQ(run_program(other, {}, capture()).exit_code, 0);
    EXPECT_TRUE(exists_nofollow(store_file("old.tbc")));
}

}  // namespace
}  // namespace vocrit::agent
