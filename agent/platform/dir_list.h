#pragma once
// Reading the names in an open directory.

#include <string>
#include <vector>

namespace vocrit::agent::platform {

// The names in the directory open at dir_fd, without "." and "..". Names are read in full
// before the caller changes the directory, since removing entries while reading can make
// some file systems skip others. A read error ends the list early with what was read.
// dir_fd stays open and usable.
std::vector<std::string> list_names(int dir_fd);

}  // namespace vocrit::agent::platform
