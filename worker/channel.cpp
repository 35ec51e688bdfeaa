/*
 * Writes one protocol line to a descriptor, carrying on after short writes and interrupted calls
 * until the newline is out; a write that returns zero throws like a failed one.
 */
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "protocol.h"

namespace vocrit_worker {

void emit(int fd, const std::string & line) {
    const std::string out = line + "\n";
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t w = ::write(fd, out.data() + done, out.size() - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            throw std::runtime_error("protocol_output_failed");
        }
    }
}

}  // namespace vocrit_worker
