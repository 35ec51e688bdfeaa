// The calling thread's own wait for a core: how long it has been runnable but not running.
#pragma once

#include <cstdint>

namespace vocrit {

// Microseconds the calling thread has spent so far waiting for a core, from the scheduler's
// figure for this thread alone (/proc/thread-self/schedstat), else 1 ms (about a scheduler
// slice) for each time it was preempted; -1 where neither is to be had. Only differences between
// two reads on the same thread mean anything. A thread that shares its core with another program
// and sleeps at the barriers is mostly woken into a queue rather than preempted, so the
// preemptions alone miss most of what the scheduler's figure shows.
int64_t thread_core_wait_us();

}  // namespace vocrit
