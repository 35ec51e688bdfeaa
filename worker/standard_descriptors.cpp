#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "protocol.h"

namespace vocrit_worker {

bool reserveStandardDescriptors(StandardDescriptors & started_without) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        started_without.closed[fd] = ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
        if (!started_without.closed[fd]) {
            continue;
        }
        // Write-only, standard input's too: a read of the stand-in fails as one of the closed
        // descriptor would, rather than seeing a clean end of input. Inherited on exec like
        // the descriptor it stands for.
        const int null_fd = ::open("/dev/null", O_WRONLY);
        if (null_fd < 0) {
            return false;
        }
        // The lowest free number, so `fd` itself unless a lower one was taken meanwhile.
        if (null_fd != fd) {
            const bool moved = ::dup2(null_fd, fd) == fd;
            ::close(null_fd);
            if (!moved) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace vocrit_worker
