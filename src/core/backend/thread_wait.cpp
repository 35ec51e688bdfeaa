#include "core/backend/thread_wait.h"

#if defined(__linux__)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace vocrit {

#if defined(__linux__)
namespace {

// The thread's schedstat file, kept open for the thread's life: opening a /proc file costs
// several times the read, and a sub-millisecond graph reads it twice on every thread. A forked
// child's thread would read its parent's thread through the inherited descriptor: it opens its
// own when the process is not the one that opened the file.
struct SchedstatFile {
    int fd = -1;
    pid_t pid = 0;
    ~SchedstatFile() {
        if (fd >= 0) close(fd);
    }
    int get() {
        const pid_t self = getpid();
        if (fd >= 0 && pid == self) return fd;
        if (fd >= 0) close(fd);
        fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
        pid = self;
        return fd;
    }
};

thread_local SchedstatFile t_schedstat;

}  // namespace
#endif

int64_t thread_core_wait_us() {
#if defined(__linux__)
    const int fd = t_schedstat.get();
    if (fd >= 0) {
        char buf[96];
        const ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
        if (n > 0) {
            buf[n] = '\0';
            unsigned long long on_cpu = 0, waited_ns = 0;
            if (std::sscanf(buf, "%llu %llu", &on_cpu, &waited_ns) == 2) {
                return static_cast<int64_t>(waited_ns / 1000);
            }
        }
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

}  // namespace vocrit
