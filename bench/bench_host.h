// What the benchmarks share about the host they run on: cases in child processes (so that each
// case's peak memory and threads are its own) or the process's peak memory started anew, cores
// held by spinning processes, and the files and processes a bench leaves nothing of when it
// ends, however it ends. Their command line is bench_options.h's.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif
#if defined(__GNUC__) || defined(__clang__)
#include <cxxabi.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "bench_options.h"
#include "vocrit.h"

namespace bench_host {

// ---------------------------------------------------------------------------------------------
// Leaving nothing behind.
//
// A bench's model files reach gigabytes, so every file it writes and every folder it makes is
// tracked from before it is written (track_file, make_scratch_dir) and goes on every way out:
// a return from main or exit(); SIGINT, SIGTERM, SIGHUP or SIGPIPE (a reader such as `head`
// that went away); SIGABRT, SIGSEGV or SIGBUS (an uncaught exception ends in SIGABRT, its type
// and message said on standard error first). On a signal the child processes the bench runs
// (cases, spinners) are killed and waited for first, so that none holds a removed file open,
// and then the signal is raised again: the bench ends as the signal says. Only the process that
// tracked a file removes it, and only the process that started a child ends it: a case's child
// that ends, or is ended, leaves the files and the spinners to its parent.
// A child also dies with its parent where the system can say so (Linux), so that a bench killed
// outright (SIGKILL, which nothing can catch) leaves no case or spinner running.
// The first tracked file or child installs the handlers; a signal the bench was started with
// ignored (nohup, a background job's SIGINT) stays ignored.

namespace detail {

constexpr int k_max_tracked = 128;
constexpr size_t k_max_path = 1024;
constexpr int k_max_children = 128;
constexpr int k_child_threw = 3;  // a case's child whose case threw: its message is in the pipe

struct Tracked {
    char path[k_max_path];
    bool dir;                 // a folder of the bench's own: it goes with what is in it
    pid_t owner;              // the process that tracked it, the only one that removes it
    std::atomic<bool> live;   // not removed yet
};

// Slots are only ever added (never reused), so a signal handler never reads one being rewritten.
inline Tracked g_tracked[k_max_tracked];
inline std::atomic<int> g_n_tracked{0};
// Children running (0: a free slot) and the process that started each.
inline std::atomic<pid_t> g_children[k_max_children];
inline std::atomic<pid_t> g_child_parent[k_max_children];
inline bool g_guarded = false;  // the handlers are in place (a child inherits them)

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<pid_t>::is_always_lock_free,
              "the signal handler reads these");

// Removes the files directly in `path` (async-signal-safe; Linux: elsewhere the folder's files
// are the tracked ones, removed before it).
inline void empty_dir_now(const char * path) noexcept {
#if defined(__linux__) && defined(SYS_getdents64)
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct Entry {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
    };
    alignas(8) char buf[4096];
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            const Entry * e = reinterpret_cast<const Entry *>(buf + at);
            const char * nm = e->name;
            const bool dots = nm[0] == '.' && (nm[1] == '\0' || (nm[1] == '.' && nm[2] == '\0'));
            if (!dots) unlinkat(fd, nm, 0);
            at += e->reclen;
        }
    }
    close(fd);
#else
    (void) path;
#endif
}

// Kills this process's children still running and waits for them (async-signal-safe).
inline void end_children_now() noexcept {
    const pid_t me = getpid();
    pid_t ended[k_max_children];
    int n = 0;
    for (int i = 0; i < k_max_children; ++i) {
        if (g_children[i].load() <= 0 || g_child_parent[i].load() != me) continue;
        const pid_t p = g_children[i].exchange(0);
        if (p > 0 && kill(p, SIGKILL) == 0) ended[n++] = p;
    }
    for (int i = 0; i < n; ++i) {
        while (waitpid(ended[i], nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

// Removes what this process still tracks, newest first (a folder's files before the folder).
// In a signal handler only unlink and rmdir; otherwise a folder goes with everything in it.
inline void remove_tracked_now(bool in_signal) noexcept {
    const pid_t me = getpid();
    for (int i = g_n_tracked.load(std::memory_order_acquire) - 1; i >= 0; --i) {
        Tracked & t = g_tracked[i];
        if (t.owner != me || !t.live.exchange(false)) continue;
        if (!t.dir) {
            unlink(t.path);
        } else if (in_signal) {
            empty_dir_now(t.path);
            rmdir(t.path);
        } else {
            std::error_code ec;
            std::filesystem::remove_all(t.path, ec);
        }
    }
}

inline void on_fatal_signal(int sig) {
    const int saved = errno;
    end_children_now();
    remove_tracked_now(true);
    // SA_RESETHAND has put back the default action: raised again, the signal ends the process
    // as it would have (it is delivered once the handler returns).
    raise(sig);
    errno = saved;
}

inline std::string type_name(const std::type_info & t) {
#if defined(__GNUC__) || defined(__clang__)
    int st = 0;
    char * d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &st);
    if (d != nullptr) {
        std::string s = d;
        std::free(d);
        return s;
    }
#endif
    return t.name();
}

// What an exception in flight is: "std::length_error: vector::_M_default_append".
inline std::string describe(const std::exception_ptr & e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception & x) {
        return type_name(typeid(x)) + ": " + x.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

[[noreturn]] inline void on_terminate() {
    const std::exception_ptr e = std::current_exception();
    std::fflush(stdout);
    if (e != nullptr) std::fprintf(stderr, "%s: uncaught %s\n", program_name(), describe(e).c_str());
    else std::fprintf(stderr, "%s: terminated\n", program_name());
    std::fflush(stderr);
    std::abort();  // SIGABRT: the tracked files go
}

inline void at_exit() {
    end_children_now();
    remove_tracked_now(false);
}

inline const int k_fatal[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGABRT, SIGSEGV, SIGBUS, SIGQUIT};

// Puts on_fatal_signal on `sig`, unless the bench was started with it ignored.
inline void handle(int sig) {
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int s : k_fatal) sigaddset(&sa.sa_mask, s);
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
    sigaction(sig, &sa, nullptr);
}

// Installs the handlers, once (a child inherits them).
inline void guard() {
    if (g_guarded) return;
    g_guarded = true;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGABRT, SIGSEGV, SIGBUS}) handle(s);
    std::set_terminate(on_terminate);
    std::atexit(at_exit);
}

inline void track_child(pid_t pid) {
    guard();
    for (int i = 0; i < k_max_children; ++i) {
        if (g_children[i].load() != 0) continue;
        g_child_parent[i].store(getpid());
        g_children[i].store(pid);
        return;
    }
}

inline void untrack_child(pid_t pid) {
    for (std::atomic<pid_t> & c : g_children) {
        pid_t p = pid;
        if (c.compare_exchange_strong(p, 0)) return;
    }
}

// In a child just forked: it dies with `parent` (Linux; elsewhere the parent's handlers end it).
inline void die_with_parent(pid_t parent) {
#if defined(__linux__)
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);  // the parent was gone before the request
#else
    (void) parent;
#endif
}

inline bool track(const std::string & path, bool dir) {
    guard();
    const int i = g_n_tracked.load();
    if (i >= k_max_tracked || path.size() >= k_max_path) {
        std::fprintf(stderr, "%s: cannot track %s for removal (%s)\n", program_name(), path.c_str(),
                     i >= k_max_tracked ? "too many files" : "path too long");
        return false;
    }
    Tracked & t = g_tracked[i];
    std::memcpy(t.path, path.c_str(), path.size() + 1);
    t.dir = dir;
    t.owner = getpid();
    t.live.store(true);
    g_n_tracked.store(i + 1, std::memory_order_release);
    return true;
}

// Stops tracking `path` without removing it.
inline bool forget(const std::string & path) {
    for (int i = g_n_tracked.load() - 1; i >= 0; --i) {
        Tracked & t = g_tracked[i];
        if (t.owner == getpid() && path == t.path && t.live.exchange(false)) return true;
    }
    return false;
}

}  // namespace detail

// Tracks `path`, a file the bench is about to write, so that it is removed on every way out;
// false (said on standard error) when it cannot be, and then the bench must not write it.
inline bool track_file(const std::string & path) { return detail::track(path, false); }

// Removes a tracked file (or folder, with everything in it) now: the bench is done with it.
// A model file can go as soon as it is loaded (the loader reads it whole).
inline void remove_tracked(const std::string & path) {
    for (int i = detail::g_n_tracked.load() - 1; i >= 0; --i) {
        const detail::Tracked & t = detail::g_tracked[i];
        if (path != t.path || !detail::forget(path)) continue;
        std::error_code ec;
        if (t.dir) std::filesystem::remove_all(path, ec);
        else std::filesystem::remove(path, ec);
        return;
    }
}

// Stops tracking `path` without removing it (a file renamed to a name that stays).
inline void untrack(const std::string & path) { detail::forget(path); }

// Also leaves nothing behind on SIGQUIT (which otherwise ends the bench with a core dump and
// its files in place), for a bench that says so; installs the other handlers too.
inline void guard_sigquit() {
    detail::guard();
    detail::handle(SIGQUIT);
}

// A folder of this run's own for the model files a bench writes, `name` and the process id in
// `parent` (by default the temporary directory, $TMPDIR): created and tracked, so that it goes with everything in it
// on every way out. Two runs at once each write, and remove, only theirs. Empty (said on
// standard error) when it cannot be made.
inline std::filesystem::path make_scratch_dir(const std::string & name, const std::filesystem::path & parent = {}) {
    std::error_code ec;
    const std::filesystem::path tmp = parent.empty() ? std::filesystem::temp_directory_path(ec) : parent;
    if (ec) {
        std::fprintf(stderr, "%s: no temporary directory: %s\n", program_name(), ec.message().c_str());
        return {};
    }
    const std::filesystem::path dir = tmp / (name + "-" + std::to_string(getpid()));
    if (!detail::track(dir.string(), true)) return {};
    // One left by an earlier run of the same process id (killed outright) is taken over.
    if (mkdir(dir.c_str(), 0700) != 0 && !(errno == EEXIST && std::filesystem::is_directory(dir, ec))) {
        std::fprintf(stderr, "%s: cannot make %s: %s\n", program_name(), dir.c_str(), std::strerror(errno));
        detail::forget(dir.string());
        return {};
    }
    return dir;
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

// How a case's child process ended: `ok` when it handed its result over and exited 0,
// otherwise `failure` says how it ended ("threw std::length_error: vector::_M_default_append",
// "killed by signal 9 (Killed)", "exited with 1"). Tests as a bool (ok).
struct ChildRun {
    bool ok = false;
    std::string failure;
    operator bool() const { return ok; }
};

// "status N" for a case whose child ran it and gave status N, otherwise how the child ended.
inline std::string case_failure(const ChildRun & run, int status) {
    return run.ok ? "status " + std::to_string(status) : run.failure;
}

// Runs `fn` (returning a trivially copyable R) in a child process and copies its result back.
// An exception out of `fn` ends the child and comes back as `failure` ("threw TYPE: what");
// so does a child that died of a signal or exited before handing its result over. `usage`
// receives the child's resource use (its peak resident memory) when given. With `timeout_s`
// above 0, a child still running that long after it started is killed and comes back as
// "took more than N s". The child is one of the bench's tracked children while it runs (see
// above).
template <class R, class F>
ChildRun run_in_child(F && fn, R & out, rusage * usage = nullptr, int timeout_s = 0) {
    static_assert(std::is_trivially_copyable<R>::value, "the result crosses a pipe as bytes");
    ChildRun run;
    int fds[2];
    if (pipe(fds) != 0) {
        run.failure = std::string("no pipe: ") + std::strerror(errno);
        return run;
    }
    // What the parent has not printed yet would otherwise be printed by a child that flushes.
    std::fflush(stdout);
    std::fflush(stderr);
    detail::guard();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        run.failure = std::string("no child process: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return run;
    }
    if (pid == 0) {
        close(fds[0]);
        detail::die_with_parent(parent);
        auto put = [&](const void * p, size_t n) {
            const char * c = static_cast<const char *>(p);
            while (n > 0) {
                const ssize_t w = write(fds[1], c, n);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return false;
                c += w;
                n -= static_cast<size_t>(w);
            }
            return true;
        };
        std::string threw;
        try {
            const R r = fn();
            _exit(put(&r, sizeof r) ? 0 : 1);
        } catch (...) {
            threw = "threw " + detail::describe(std::current_exception());
        }
        put(threw.data(), threw.size());
        _exit(detail::k_child_threw);
    }
    detail::track_child(pid);
    close(fds[1]);
    std::string got;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    bool late = false;
    for (;;) {
        if (timeout_s > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fds[0], POLLIN, 0};
            const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT32_MAX))) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                late = true;
                kill(pid, SIGKILL);
                break;
            }
        }
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int wstatus = 0;
    rusage ru{};
    while (wait4(pid, &wstatus, 0, &ru) < 0 && errno == EINTR) {
    }
    detail::untrack_child(pid);
    if (usage != nullptr) *usage = ru;
    const int code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    if (late) {
        run.failure = "took more than " + std::to_string(timeout_s) + " s";
    } else if (code == 0 && got.size() == sizeof out) {
        std::memcpy(static_cast<void *>(&out), got.data(), sizeof out);
        run.ok = true;
    } else if (code == detail::k_child_threw && got.compare(0, 6, "threw ") == 0) {
        run.failure = got;
    } else if (WIFSIGNALED(wstatus)) {
        const char * what = strsignal(WTERMSIG(wstatus));
        run.failure = "killed by signal " + std::to_string(WTERMSIG(wstatus)) + (what != nullptr ? std::string(" (") + what + ")" : "");
    } else {
        run.failure = "exited with " + std::to_string(code) + " before handing its result over";
    }
    return run;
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

// One case of a bench's table (a result R with an int `status`): runs `fn` in a child
// (run_in_child) and, when the child failed or its status is not 0, prints the case's `label`
// (the line's first columns) and how it failed, and counts it in `failed`. True when it ran.
template <class R, class F>
bool run_table_case(const std::string & label, F && fn, R & out, int & failed, rusage * usage = nullptr) {
    const ChildRun run = run_in_child(std::forward<F>(fn), out, usage);
    if (run && out.status == 0) return true;
    std::printf("%s  failed (%s)\n", label.c_str(), case_failure(run, out.status).c_str());
    std::fflush(stdout);
    ++failed;
    return false;
}

// N processes that spin until killed: cores held by another program. With `pinned`, process i
// stays on CPU i (as `taskset -c i` would put it); otherwise the scheduler places them. They are
// the bench's tracked children (see above) until stop_spinners.
inline std::vector<pid_t> start_spinners(int n, bool pinned) {
    std::vector<pid_t> pids;
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    const pid_t parent = getpid();
    detail::guard();
    for (int i = 0; i < n; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            detail::die_with_parent(parent);
            if (pinned && cpus > 0) {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(static_cast<int>(i % cpus), &set);
                sched_setaffinity(0, sizeof set, &set);
            }
            volatile uint64_t x = 0;
            for (;;) x = x + 1;
        }
        if (pid > 0) {
            detail::track_child(pid);
            pids.push_back(pid);
        }
    }
    return pids;
}

inline void stop_spinners(const std::vector<pid_t> & pids) {
    for (pid_t p : pids) kill(p, SIGKILL);
    for (pid_t p : pids) {
        while (waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
        }
        detail::untrack_child(p);
    }
}

}  // namespace bench_host
