// The lock under which every engine process on a host checks the room for a large buffer and
// touches the buffer it was granted. A granted buffer counts in the host's (or the control
// group's) figures only once its pages are written, so two requests checked at nearly the
// same moment would each see the room the other is about to fill; with the check and the
// touch under one lock, the next check, in this process or another, sees the last grant.
#pragma once

#include <string>

namespace vocrit {

// The file every engine process locks: one name for the whole host, so that workers started
// together wait for each other's grants.
const char * grant_lock_path();

// Held from construction to destruction: an advisory lock (flock) on a file of its own open,
// so that threads of one process exclude each other as processes do. A lock another program
// keeps for longer than `wait_ms` (a grant holds it for the time its pages take to touch) is
// given up with a warning, and the grant goes on without it; so is a lock file that cannot be
// opened as a regular file.
class GrantLock {
  public:
    explicit GrantLock(const std::string & path = grant_lock_path(), int wait_ms = 30000);
    ~GrantLock();
    GrantLock(const GrantLock &) = delete;
    GrantLock & operator=(const GrantLock &) = delete;

    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

}  // namespace vocrit
