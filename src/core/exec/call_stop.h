// The caller's stop for one owner's calls (a session's abort callback): asked from inside long
// work (a graph's nodes and the blocks of its long nodes, the front-end's frames, a host
// decoder's steps) often enough that a cancel is answered within a small part of a second, and
// raised as a flag that every thread of that work reads between its blocks.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/exec/clock.h"

namespace vocrit {

class CallStop {
public:
    // Asks the owner's caller; true when it asks to stop.
    using Poll = bool (*)(void * user);

    // Between two asks from inside long work: a cancel then waits at most this and one block of
    // work (a few milliseconds), and a clock read per block costs nothing beside the block.
    static constexpr int64_t k_poll_us = 50000;

    // `poll_us`: the time between two asks (tests ask at every look).
    explicit CallStop(int64_t poll_us = k_poll_us) : poll_us_(poll_us) {}
    CallStop(const CallStop &) = delete;
    CallStop & operator=(const CallStop &) = delete;

    void set_poll(Poll poll, void * user) {
        poll_ = poll;
        user_ = user;
    }

    // A call begins: nothing stops it yet, and the first ask from inside its work comes one
    // interval from now.
    void begin() {
        stopped_.store(false, std::memory_order_relaxed);
        restart();
    }
    // The caller was asked just now (by the owner itself, between steps, windows or segments).
    void restart() { last_us_ = now_us(); }
    // From now on the call's work leaves off at its next block (until lowered).
    void raise() { stopped_.store(true, std::memory_order_relaxed); }
    void lower() { stopped_.store(false, std::memory_order_relaxed); }

    // Any thread of the call's work: whether the call is stopped.
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

    // Only on the thread that runs the owner's call (the caller's own callback is never called
    // from two threads): asks the caller when the interval has passed since it was last asked;
    // true once the call is stopped.
    bool poll() {
        if (stopped()) {
            return true;
        }
        if (poll_ == nullptr) {
            return false;
        }
        const int64_t now = now_us();
        if (now - last_us_ < poll_us_) {
            return false;
        }
        last_us_ = now;
        if (poll_(user_)) {
            raise();
        }
        return stopped();
    }

    // A host loop's step `i` (a decoder's): asks at every k_steps_per_poll-th step only, so
    // that a step of a few microseconds pays no clock read. Null: never stops.
    static constexpr int64_t k_steps_per_poll = 64;
    static bool poll_at_step(CallStop * stop, int64_t i) {
        return stop != nullptr && i % k_steps_per_poll == 0 && stop->poll();
    }

private:
    std::atomic<bool> stopped_{false};
    int64_t poll_us_;
    int64_t last_us_ = 0;
    Poll poll_ = nullptr;
    void * user_ = nullptr;
};

// The stop of the call the calling thread runs, for work that reaches no session (the touch of
// a buffer just granted): set for the call's length by a CallScope; null outside one.
CallStop * current_call_stop();

class CallScope {
public:
    explicit CallScope(CallStop * stop);
    ~CallScope();
    CallScope(const CallScope &) = delete;
    CallScope & operator=(const CallScope &) = delete;

private:
    CallStop * before_;
};

}  // namespace vocrit
