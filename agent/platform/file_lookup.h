#pragma once
// Whether something exists at a path.

#include <string>

namespace vocrit::agent::platform {

enum class Presence {
    present,  // a file or folder is there (links followed)
    absent,   // the system answered "no such file or directory" (or a component is no folder)
    unknown,  // any other answer: permissions, loops, over-long names, I/O errors
};

Presence look_up(const std::string& path);

}  // namespace vocrit::agent::platform
