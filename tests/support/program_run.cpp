/*
 * Forks a child whose standard streams are tied to /dev/null and two scratch files, execs the
 * program, and polls until it ends or its time is up. Output goes to files rather than pipes, so a
 * child that prints a lot never blocks on an unread buffer. The files are read after the child is
 * reaped, before the scratch folder goes.
 */
#include "support/program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/files.h"

namespace vocrit::testing {

namespace {

std::string slurp(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

ProgramOutcome run_program(const std::string & binary, const std::vector<std::string> & args, const std::string & cwd,
                           int timeout_ms, const std::vector<int> & closed) {
    TempDir scratch;
    const std::string out_path = scratch.file("stdout");
    const std::string err_path = scratch.file("stderr");
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(binary.c_str()));
    for (const std::string & a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);

    ProgramOutcome outcome;
    const pid_t pid = ::fork();
    if (pid < 0) {
        return outcome;
    }
    // Failures here leave through _exit, which skips the exit handlers and stdio buffers copied
    // from the parent. They show as exit code 127.
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
            _exit(127);
        }
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        for (const int fd : {in, out, err}) {
            // A descriptor opened as 0, 1 or 2 may already be the stream itself, so closing it
            // would undo the redirection.
            if (fd > 2) ::close(fd);
        }
        for (const int fd : closed) {
            ::close(fd);
        }
        ::execv(binary.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A timed-out child ended by SIGKILL, signal 9, gives 137.
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.out = slurp(out_path);
    outcome.err = slurp(err_path);
    return outcome;
}

}  // namespace vocrit::testing
