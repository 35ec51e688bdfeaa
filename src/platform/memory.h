// How much more memory this process can have. macOS tells a process directly; on Linux it is the
// host's available memory (what the kernel can hand out without swapping: free pages and the
// caches it can drop) and, inside a container, the room under its control group's memory limit,
// read from /proc and the cgroup file systems (v1 and v2). Overcommit grants allocations the host
// cannot back, so an allocation that succeeded says nothing until its pages are touched.
#pragma once

#include <cstdint>
#include <string>

namespace vocrit::platform {

struct MemoryRoom {
    int64_t host_available = -1;  // the host's available memory; -1: not known
    int64_t group_room = -1;      // the least room any control group of the process has left; -1: no limit
    int64_t group_limit = -1;     // the limit of that group; -1: none

    // The smaller of the two that are known; -1 when neither is.
    int64_t bytes() const;
};

// The room as the files under `root` tell it ("" for the host's own: `root` is for tests, which
// lay out a made-up /proc and cgroup tree).
MemoryRoom memory_room(const std::string & root = "");

}  // namespace vocrit::platform
