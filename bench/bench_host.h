// What the benchmarks share about the host they run on: cases in child processes (so that each
// case's peak memory and threads are its own) or the process's peak memory started anew, cores
// held by spinning processes, and the comma-separated lists of their options.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vocrit.h"

namespace bench_host {

// Whether the command line is option/value pairs (--name value ...). Otherwise (--help, or an
// option without its value, which would leave every cell at its default and run them all for
// minutes) it prints the usage and the caller exits with 64.
inline bool options_paired(int argc, char ** argv, const char * usage) {
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc || std::strncmp(argv[i], "--", 2) != 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fprintf(stderr, "usage: %s\n", usage);
            return false;
        }
    }
    return true;
}

// A folder of this run's own in the temporary directory for the model files a bench writes
// (`name` and the process id): two runs at once each write, and at the end remove, only theirs.
inline std::filesystem::path scratch_dir(const std::string & name) {
    return std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
}

// Opens a session on the CPU backend with `threads` threads (the benches time the CPU only).
inline vocrit_status open_on_cpu(const std::string & path, int threads, vocrit_session ** s) {
    vocrit_model_load_params lp;
    vocrit_model_load_params_init(&lp);
    lp.backend = VOCRIT_BACKEND_CPU;
    vocrit_session_params sp;
    vocrit_session_params_init(&sp);
    sp.n_threads = threads;
    *s = nullptr;
    return vocrit_open(path.c_str(), &lp, &sp, s);
}

// Runs `fn` (returning a trivially copyable R) in a child process and copies its result back;
// false when the child failed before handing it over. `usage` receives the child's resource
// use (its peak resident memory) when given.
template <class R, class F>
bool run_in_child(F && fn, R & out, rusage * usage = nullptr) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        const R r = fn();
        const ssize_t w = write(fds[1], &r, sizeof r);
        _exit(w == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    close(fds[1]);
    const bool got = read(fds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
    close(fds[0]);
    int wstatus = 0;
    rusage ru{};
    wait4(pid, &wstatus, 0, &ru);
    if (usage != nullptr) *usage = ru;
    return got;
}

// Starts a new peak of the process's resident memory (the high-water mark /proc/self/status
// reports as VmHWM, reset through clear_refs); false where the system cannot.
inline bool reset_peak_resident() {
    FILE * f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) return false;
    const bool put = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && put;
}

// The process's peak resident memory in MB since the last reset_peak_resident (0 where /proc
// cannot tell).
inline double peak_resident_mb() {
    FILE * f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    }
    std::fclose(f);
    return static_cast<double>(kb) * 1024.0 / 1e6;
}

// N processes that spin until killed: cores held by another program. With `pinned`, process i
// stays on CPU i (as `taskset -c i` would put it); otherwise the scheduler places them.
inline std::vector<pid_t> start_spinners(int n, bool pinned) {
    std::vector<pid_t> pids;
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    for (int i = 0; i < n; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (pinned && cpus > 0) {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(static_cast<int>(i % cpus), &set);
                sched_setaffinity(0, sizeof set, &set);
            }
            volatile uint64_t x = 0;
            for (;;) x = x + 1;
        }
        if (pid > 0) pids.push_back(pid);
    }
    return pids;
}

inline void stop_spinners(const std::vector<pid_t> & pids) {
    for (pid_t p : pids) kill(p, SIGKILL);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
}

// Weight types f32 and f16, 1 to 512 threads and 0 to 64 held cores; says what is wrong on
// stderr otherwise.
inline bool cells_valid(const std::vector<std::string> & types, const std::vector<int> & threads,
                        const std::vector<int> & busy) {
    for (const std::string & t : types) {
        if (t != "f32" && t != "f16") { std::fprintf(stderr, "unknown type %s\n", t.c_str()); return false; }
    }
    for (int b : busy) {
        if (b < 0 || b > 64) { std::fprintf(stderr, "--busy takes 0 to 64 spinning processes\n"); return false; }
    }
    for (int t : threads) {
        if (t < 1 || t > 512) { std::fprintf(stderr, "--threads takes 1 to 512\n"); return false; }
    }
    return true;
}

// "a,b,c" as its items.
inline std::vector<std::string> split(const std::string & s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        const size_t end = s.find(',', start);
        out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// "1,4,8" as its numbers.
inline std::vector<int> ints(const std::string & s) {
    std::vector<int> out;
    for (const std::string & x : split(s)) out.push_back(std::atoi(x.c_str()));
    return out;
}

}  // namespace bench_host
