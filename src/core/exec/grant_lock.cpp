#include "core/exec/grant_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/base/log.h"

namespace vocrit {

namespace {

// Opens the lock file without following a link put in its place and without blocking on a
// FIFO; only a regular file is locked. Another user's file opens read-only, which is all a
// lock needs.
int open_lock_file(const std::string & path) {
    const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | flags, 0644);
    if (fd < 0 && errno == EACCES) {
        fd = ::open(path.c_str(), O_RDONLY | flags);
    }
    if (fd < 0) {
        return -1;
    }
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

const char * grant_lock_path() { return "/tmp/vocrit-memory.lock"; }

GrantLock::GrantLock(const std::string & path, int wait_ms) {
    const int fd = open_lock_file(path);
    if (fd < 0) {
        log_msg(VOCRIT_LOG_WARN, "memory check: cannot open the lock file %s (%s); checking without it, so a "
                "grant made at the same moment by another process is not seen", path.c_str(), std::strerror(errno));
        return;
    }
    // A grant holds the lock for the time its pages take to touch: wait with short sleeps that
    // grow, so that a short hold costs little and a long one little CPU.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    auto nap = std::chrono::microseconds(200);
    while (true) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            errno = ETIMEDOUT;
            break;
        }
        std::this_thread::sleep_for(nap);
        nap = std::min<std::chrono::microseconds>(nap * 2, std::chrono::milliseconds(20));
    }
    log_msg(VOCRIT_LOG_WARN, "memory check: cannot lock %s (%s); checking without it, so a grant made at the "
            "same moment by another process is not seen", path.c_str(), std::strerror(errno));
    ::close(fd);
}

GrantLock::~GrantLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

}  // namespace vocrit
