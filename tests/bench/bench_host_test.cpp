// What the benches share about their child processes and files: how a case's child ended comes
// back as what it was, and the files a bench tracks go with it on every way out (its own end,
// an uncaught exception, a signal) but never with the end of one of its children. Each bench
// here is a child process of the test, so that its handlers stay its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_host.h"
#include "support/files.h"

using vocrit::testing::TempDir;

namespace {

TEST(BenchChild, ComesBackAsWhatItWas) {
    struct Case {
        const char * what;
        std::function<int()> body;
        bool ok;
        std::string failure;  // its start
    };
    const std::vector<Case> cases = {
        {"a result", [] { return 42; }, true, ""},
        {"a standard exception", []() -> int { throw std::length_error("vector too long"); }, false,
         "threw std::length_error: vector too long"},
        {"another exception", []() -> int { throw 7; }, false, "threw an exception that is not a std::exception"},
        {"a signal", []() -> int { raise(SIGKILL); return 0; }, false, "killed by signal 9"},
        {"an exit", []() -> int { _exit(5); }, false, "exited with 5 before handing its result over"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        int out = 0;
        const bench_host::ChildRun run = bench_host::run_in_child(c.body, out);
        EXPECT_EQ(run.ok, c.ok);
        EXPECT_EQ(run.failure.compare(0, c.failure.size(), c.failure), 0) << run.failure;
        if (c.ok) EXPECT_EQ(out, 42);
        EXPECT_EQ(bench_host::case_failure(run, 3), c.ok ? "status 3" : run.failure);
    }
}

// A child past its time is killed and said to be late, its result not taken; one within its
// time comes back as without a limit.
TEST(BenchChild, PastItsTimeIsStopped) {
    int out = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const bench_host::ChildRun late = bench_host::run_in_child(
        []() -> int {
            sleep(30);
            return 42;
        },
        out, nullptr, 1);
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.failure, "took more than 1 s");
    EXPECT_EQ(out, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    const bench_host::ChildRun in_time = bench_host::run_in_child([] { return 42; }, out, nullptr, 30);
    EXPECT_TRUE(in_time.ok) << in_time.failure;
    EXPECT_EQ(out, 42);
}

// Options named as switches stand alone; the others still need their value.
TEST(BenchOptions, SwitchesTakeNoValue) {
    struct Case {
        std::vector<const char *> args;
        int status;
        bool quick;
        int reps;
    };
    const std::vector<Case> cases = {
        {{"--quick"}, 0, true, 2},
        {{"--quick", "--reps", "3"}, 0, true, 3},
        {{"--reps", "3", "--quick"}, 0, true, 3},
        {{"--quick", "1"}, 64, true, 2},
        {{"--reps", "--quick"}, 64, false, 2},
    };
    for (const Case & c : cases) {
        std::vector<char *> argv = {const_cast<char *>("bench_x")};
        for (const char * a : c.args) argv.push_back(const_cast<char *>(a));
        testing::internal::CaptureStderr();
        bench_host::Options opt(static_cast<int>(argv.size()), argv.data(), "bench_x [--quick] [--reps 2]", {"--quick"});
        bool quick = false;
        int reps = 2;
        while (opt.next()) {
            if (opt.is("--quick")) quick = true;
            else if (opt.is("--reps")) opt.count(reps);
            else opt.unknown();
        }
        testing::internal::GetCapturedStderr();
        SCOPED_TRACE(c.args.size() > 1 ? std::string(c.args[0]) + " " + c.args[1] : c.args[0]);
        EXPECT_EQ(opt.status(), c.status);
        EXPECT_EQ(quick, c.quick);
        EXPECT_EQ(reps, c.reps);
    }
}

// An exception out of `body` is not caught (by the test framework, which the child inherits):
// it ends the process as in a bench.
void run_uncaught(const std::function<void()> & body) noexcept { body(); }

struct Ended {
    bool signaled = false;
    int code = -1;  // the exit code, or the signal
    std::string err;
};

// Runs `body` in a child process standing for a bench (its TMPDIR `tmp`, its standard error
// kept) and waits for it; `during` runs in the test meanwhile, given the bench's process id.
Ended as_bench(const std::string & tmp, const std::string & err_file, const std::function<void()> & body,
               const std::function<void(pid_t)> & during = nullptr) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        for (int s : {SIGINT, SIGHUP, SIGPIPE}) {  // as from a terminal, whoever started the test
            struct sigaction old {};
            if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) signal(s, SIG_DFL);
        }
        setenv("TMPDIR", tmp.c_str(), 1);
        if (std::freopen(err_file.c_str(), "w", stderr) == nullptr) _exit(99);
        run_uncaught(body);
        std::exit(0);  // the bench's own end: the exit handlers run
    }
    if (during) during(pid);
    int st = 0;
    waitpid(pid, &st, 0);
    Ended e;
    e.signaled = WIFSIGNALED(st);
    e.code = e.signaled ? WTERMSIG(st) : WEXITSTATUS(st);
    std::ifstream in(err_file);
    std::getline(in, e.err, '\0');
    return e;
}

std::vector<std::string> left_in(const std::string & dir) {
    std::vector<std::string> out;
    for (const auto & e : std::filesystem::recursive_directory_iterator(dir)) out.push_back(e.path().string());
    return out;
}

void write_file(const std::string & path) { std::ofstream(path) << "model"; }

// A model file tracked and written in `tmp`.
std::string tracked_model(const std::string & tmp) {
    const std::string path = tmp + "/model.gguf";
    if (!bench_host::track_file(path)) _exit(98);
    write_file(path);
    return path;
}

TEST(BenchFiles, GoOnEveryWayOut) {
    struct Case {
        const char * what;
        std::function<void(const std::string &)> body;
        bool signaled;
        int code;
        const char * said;  // in standard error
    };
    const std::vector<Case> cases = {
        {"its end", [](const std::string & tmp) { tracked_model(tmp); }, false, 0, ""},
        {"a failure", [](const std::string & tmp) { tracked_model(tmp); std::exit(1); }, false, 1, ""},
        {"SIGTERM", [](const std::string & tmp) { tracked_model(tmp); raise(SIGTERM); }, true, SIGTERM, ""},
        {"SIGINT", [](const std::string & tmp) { tracked_model(tmp); raise(SIGINT); }, true, SIGINT, ""},
        {"SIGPIPE", [](const std::string & tmp) { tracked_model(tmp); raise(SIGPIPE); }, true, SIGPIPE, ""},
        {"an uncaught exception",
         [](const std::string & tmp) {
             tracked_model(tmp);
             throw std::runtime_error("disk full");
         },
         true, SIGABRT, "uncaught std::runtime_error: disk full"},
        {"a folder of its own, with a file it did not track",
         [](const std::string &) {
             const std::filesystem::path dir = bench_host::make_scratch_dir("bench_test");
             if (dir.empty()) _exit(97);
             write_file((dir / "untracked.gguf").string());
             raise(SIGTERM);
         },
         true, SIGTERM, ""},
        {"a file removed and renamed",
         [](const std::string & tmp) {
             const std::string kept = tmp + "/../kept.gguf";
             bench_host::remove_tracked(tracked_model(tmp));
             if (!bench_host::track_file(tmp + "/part")) _exit(98);
             write_file(tmp + "/part");
             std::filesystem::rename(tmp + "/part", kept);
             bench_host::untrack(tmp + "/part");
             std::filesystem::remove(kept);
         },
         false, 0, ""},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        TempDir top;
        const std::string tmp = top.file("tmp");
        std::filesystem::create_directory(tmp);
        const Ended e = as_bench(tmp, top.file("err"), [&] { c.body(tmp); });
        EXPECT_EQ(e.signaled, c.signaled);
        EXPECT_EQ(e.code, c.code);
        EXPECT_NE(e.err.find(c.said), std::string::npos) << "standard error: " << e.err;
        EXPECT_EQ(left_in(tmp), std::vector<std::string>{});
    }
}

// A case's child that ends, by its own exit (its exit handlers run) or by a signal, leaves the
// bench's files alone: the next case needs them.
TEST(BenchFiles, StayWhenACaseEnds) {
    TempDir top;
    const std::string tmp = top.file("tmp");
    std::filesystem::create_directory(tmp);
    const Ended e = as_bench(tmp, top.file("err"), [&] {
        const std::string path = tracked_model(tmp);
        int out = 0;
        bench_host::run_in_child([]() -> int { std::exit(0); }, out);
        bench_host::run_in_child([]() -> int { raise(SIGTERM); return 0; }, out);
        std::exit(std::filesystem::exists(path) ? 10 : 11);
    });
    EXPECT_FALSE(e.signaled);
    EXPECT_EQ(e.code, 10) << "the model went with a case's child";
    EXPECT_EQ(left_in(tmp), std::vector<std::string>{});
}

// SIGTERM to a bench whose case runs in a child and whose spinner holds a core: both are ended
// (none holds a removed file open or spins on) and the files go.
TEST(BenchFiles, ChildrenEndWithTheBench) {
    TempDir top;
    const std::string tmp = top.file("tmp");
    std::filesystem::create_directory(tmp);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t kids[2] = {0, 0};
    const Ended e = as_bench(
        tmp, top.file("err"),
        [&] {
            close(fds[0]);
            tracked_model(tmp);
            const std::vector<pid_t> spinners = bench_host::start_spinners(1, false);
            if (spinners.size() != 1 || write(fds[1], spinners.data(), sizeof(pid_t)) != sizeof(pid_t)) _exit(96);
            int out = 0;
            bench_host::run_in_child(
                [&]() -> int {
                    const pid_t me = getpid();
                    if (write(fds[1], &me, sizeof me) == sizeof me) pause();
                    return 0;
                },
                out);
            _exit(95);
        },
        [&](pid_t bench) {
            close(fds[1]);
            ASSERT_EQ(read(fds[0], &kids[0], sizeof(pid_t)), static_cast<ssize_t>(sizeof(pid_t)));
            ASSERT_EQ(read(fds[0], &kids[1], sizeof(pid_t)), static_cast<ssize_t>(sizeof(pid_t)));
            kill(bench, SIGTERM);
        });
    close(fds[0]);
    EXPECT_TRUE(e.signaled);
    EXPECT_EQ(e.code, SIGTERM);
    for (pid_t k : kids) {
        ASSERT_GT(k, 0);
        errno = 0;
        EXPECT_EQ(kill(k, 0), -1) << "child " << k << " still there";
        EXPECT_EQ(errno, ESRCH);
        kill(k, SIGKILL);  // a spinner left behind would spin on
    }
    EXPECT_EQ(left_in(tmp), std::vector<std::string>{});
}

}  // namespace
