/*
 * Opens the file first and judges the open descriptor, so the type and size checks apply to the
 * very file that is then read, even if the name changes hands meanwhile.
 */
#include "agent/platform/file_read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/platform/unique_fd.h"

namespace vocrit::agent::platform {

bool read_regular_file_at(int dir_fd, const std::string& name, std::string& out,
                          size_t max_bytes) {
    // Cleared up front and filled only after a complete read, so every false return leaves out
    // empty.
    out.clear();
    if (name.empty() || name.find('\0') != std::string::npos) return false;
    // O_NONBLOCK so that a FIFO in the file's place cannot stall the open.
    UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > max_bytes) return false;
    std::string data;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        // The file can grow after fstat gave its size, so the limit is checked again after each
        // chunk.
        if (data.size() > max_bytes) return false;
    }
    out = std::move(data);
    return true;
}

}  // namespace vocrit::agent::platform
