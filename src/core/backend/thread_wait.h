// What the scheduler tells of the cores: the calling thread's own wait for one (how long it has
// been runnable but not running), and how many other threads want one right now.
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

// Threads on the whole host that are running or waiting for a core at this moment, the calling
// thread not counted, from the scheduler's own count (the running figure of /proc/loadavg); -1
// where it is not to be had. A program that keeps a core busy is always among them; a short task
// is only now and then.
int other_running_threads();

}  // namespace vocrit
