#include "core/backend/thread_wait.h"

#if defined(__linux__)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#endif

namespace vocrit {

#if defined(__linux__)
namespace {

// A /proc file kept open for the thread's life: opening one costs several times the read, and a
// sub-millisecond graph reads the thread's schedstat twice on every thread. A forked child's
// thread would read its parent's thread through the inherited descriptor: it opens its own when
// the process is not the one that opened the file.
struct ProcFile {
    const char * path;
    int fd = -1;
    pid_t pid = 0;
    explicit ProcFile(const char * p) : path(p) {}
    ~ProcFile() {
        if (fd >= 0) close(fd);
    }
    int get() {
        const pid_t self = getpid();
        if (fd >= 0 && pid == self) return fd;
        if (fd >= 0) close(fd);
        fd = open(path, O_RDONLY | O_CLOEXEC);
        pid = self;
        return fd;
    }
    // The file from its start into `buf` (size > 1), NUL-terminated; false when nothing was read.
    template <size_t N>
    bool read(char (&buf)[N]) {
        const int f = get();
        const ssize_t n = f >= 0 ? pread(f, buf, N - 1, 0) : -1;
        if (n <= 0) return false;
        buf[n] = '\0';
        return true;
    }
};

thread_local ProcFile t_schedstat("/proc/thread-self/schedstat");
// Each read from its start shows the count anew.
thread_local ProcFile t_loadavg("/proc/loadavg");

}  // namespace
#endif

int64_t thread_core_wait_us() {
#if defined(__linux__)
    char buf[96];
    unsigned long long on_cpu = 0, waited_ns = 0;
    if (t_schedstat.read(buf) && std::sscanf(buf, "%llu %llu", &on_cpu, &waited_ns) == 2) {
        return static_cast<int64_t>(waited_ns / 1000);
    }
#if defined(RUSAGE_THREAD)
    struct rusage ru;
    if (getrusage(RUSAGE_THREAD, &ru) == 0) {
        return static_cast<int64_t>(ru.ru_nivcsw) * 1000;
    }
#endif
#endif
    return -1;
}

int other_running_threads() {
#if defined(__linux__)
    // "0.50 0.40 0.30 5/400 12345": the fourth field counts the runnable threads, this one too.
    char buf[128];
    double l1 = 0, l5 = 0, l15 = 0;
    int running = 0, total = 0;
    if (t_loadavg.read(buf) && std::sscanf(buf, "%lf %lf %lf %d/%d", &l1, &l5, &l15, &running, &total) == 5 &&
        running >= 1) {
        return running - 1;
    }
#endif
    return -1;
}

}  // namespace vocrit
