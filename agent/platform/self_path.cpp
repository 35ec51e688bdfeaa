/*
 * Asks dyld on Apple systems and the /proc/self/exe link elsewhere, fitting the buffer to the
 * path's length.
 */
#include "agent/platform/self_path.h"

#include <cstdint>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#else
#include <unistd.h>
#endif

namespace vocrit::agent::platform {

std::optional<std::string> own_executable_path() {
#if defined(__APPLE__)
    uint32_t size = 0;
    // Called with a size of zero, this fails on purpose and stores the needed size.
    _NSGetExecutablePath(nullptr, &size);
    if (size == 0) return std::nullopt;
    std::vector<char> buf(size + 1, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
    std::string path(buf.data());
    if (path.empty()) return std::nullopt;
    return path;
#else
    std::vector<char> buf(4096);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        // readlink cuts a long target silently, so only a result shorter than the buffer is known
        // to be whole; otherwise the buffer doubles, up to 1 MiB.
        if (static_cast<size_t>(n) < buf.size()) {
            if (n == 0) return std::nullopt;
            return std::string(buf.data(), static_cast<size_t>(n));
        }
        if (buf.size() >= (1u << 20)) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
#endif
}

}  // namespace vocrit::agent::platform
