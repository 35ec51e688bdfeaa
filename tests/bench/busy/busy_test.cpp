// bench_busy run as a child process: a bad option value is refused before anything is written,
// and neither a finished run nor one ended by SIGTERM in the middle of a figure leaves a model
// file, a folder or a spinning process behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/program_run.h"

using vocrit::testing::run_program;
using vocrit::testing::TempDir;

namespace {

// Runs the bench binary against a fresh temporary folder and judges it from outside, by exit
// state, output, what is left in the folder and what /proc still lists. The first two tests use
// run_program and look after it has ended. The SIGTERM test forks and execs by hand, because it
// needs the pid while the bench is still working. The folder's path is also the marker that finds
// the run's processes, since it is passed as the --dir argument.
const std::string k_bin = VOCRIT_BENCH_BUSY_BIN;

// Counts folders as well as files, at any depth, so 0 means that not even an empty folder is left.
size_t entries(const std::string & dir) {
    size_t n = 0;
    for (const auto & e : std::filesystem::recursive_directory_iterator(dir)) {
        (void) e;
        ++n;
    }
    return n;
}

// Processes whose command line holds `marker` (the bench's forks keep its arguments).
std::vector<pid_t> processes_with(const std::string & marker) {
    std::vector<pid_t> out;
    for (const auto & e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // Only the all-digit names in /proc are processes; this also keeps std::stol below from
        // meeting a name it can't convert.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(e.path() / "cmdline", std::ios::binary);
        std::stringstream s;
        // A process that ends during the walk leaves the stream unopened or empty, so its text is
        // empty and it doesn't match.
        s << f.rdbuf();
        std::string cmd = s.str();
        for (char & c : cmd) {
            if (c == '\0') c = ' ';
        }
        if (cmd.find(marker) != std::string::npos) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// Processes whose parent is `parent`.
int children_of(pid_t parent) {
    int n = 0;
    for (pid_t p : processes_with(k_bin)) {
        std::ifstream f("/proc/" + std::to_string(p) + "/stat");
        std::string line;
        std::getline(f, line);
        // The program name in /proc/PID/stat stands in parentheses and may itself hold spaces or
        // ')', so parsing starts after the last one: "12 (a b) S 7 ..." gives state S and parent
        // 7.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent) ++n;
    }
    return n;
}

TEST(BenchBusy, BadValuesGetTheUsageAndExit64BeforeAnythingIsWritten) {
    const std::vector<std::vector<std::string>> cases = {
        {"--held", "0,x"},   {"--held", "65"},     {"--held", "1,1"},  {"--fixed", "0"},
        {"--arch", "nope"},  {"--streams", "whisper"}, {"--reps"},     {"--reps", "0"},
        {"--tokens", "-5"},  {"--seconds", "1.5"}, {"--type", "q4"},   {"--pin", "2"},
        {"--timeout", ""},   {"stray"},            {"--arch", "none", "--streams", "none"},
        {"--bogus", "1"},
    };
    for (const auto & c : cases) {
        TempDir dir;
        std::vector<std::string> args = {"--dir", dir.path()};
        // The case's options follow a valid --dir, so the folder is known to the bench and a too
        // early write would show up in it.
        args.insert(args.end(), c.begin(), c.end());
        const auto r = run_program(k_bin, args);
        EXPECT_EQ(r.exit_code, 64) << c.front();
        EXPECT_NE(r.err.find("usage: bench_busy"), std::string::npos) << c.front();
        EXPECT_EQ(entries(dir.path()), 0u) << c.front();
    }
    TempDir dir;
    const auto help = run_program(k_bin, {"--dir", dir.path(), "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("usage: bench_busy"), std::string::npos);
    EXPECT_EQ(entries(dir.path()), 0u);
}

TEST(BenchBusy, AFinishedRunLeavesNothingBehind) {
    TempDir dir;
    const auto r = run_program(k_bin, {"--dir", dir.path(), "--arch", "gigaam", "--streams", "none", "--held", "0,1",
                                       "--fixed", "1", "--reps", "1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("summary"), std::string::npos);
    EXPECT_NE(r.out.find("gigaam"), std::string::npos);
    EXPECT_EQ(entries(dir.path()), 0u);
    EXPECT_TRUE(processes_with(dir.path()).empty());
}

TEST(BenchBusy, SigtermInAFigureLeavesNoFileAndNoSpinner) {
    TempDir dir;
    // With 100 repetitions instead of 1 the run should still be measuring when the signal arrives.
    const std::vector<std::string> args = {k_bin, "--dir", dir.path(), "--arch", "gigaam", "--streams", "none",
                                           "--held", "1", "--fixed", "1", "--reps", "100"};
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The pointers refer to the strings in args, which live until execv replaces the process;
        // execv needs the closing null pointer.
        std::vector<char *> argv;
        for (const std::string & a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // _exit leaves the forked copy of the test at once, without running its exit handlers or
        // flushing output buffers inherited from the parent.
        if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Wait for the spinner and a figure's process: two children, the model written.
    bool busy = false;
    // At most 600 polls of 50 ms, about 30 seconds; both conditions must hold in the same poll.
    for (int i = 0; i < 600 && !busy; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        busy = children_of(pid) >= 2 && entries(dir.path()) >= 2;
    }
    EXPECT_TRUE(busy);
    // Sent even if the wait ran out, so that waitpid below doesn't sit through the whole run.
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The bench must die of the signal itself; an ordinary exit, whatever its code, fails here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(entries(dir.path()), 0u);
    EXPECT_TRUE(processes_with(dir.path()).empty());
}

}  // namespace
