#pragma once
// Reading a small regular file whole.

#include <string>

#include <fcntl.h>

namespace vocrit::agent::platform {

// Reads the regular file name (relative to dir_fd, or AT_FDCWD for a plain path) into out.
// Anything but a regular file (a FIFO, a device, a folder) is refused without blocking, and
// so is a file above max_bytes. False on any failure.
bool read_regular_file_at(int dir_fd, const std::string& name, std::string& out,
                          size_t max_bytes);

}  // namespace vocrit::agent::platform
