// How many threads each piece of a long graph runs on (an encoder, a stream's chunk, a prompt's
// pass over many rows), decided from the pieces before it: a graph runs in pieces of a few
// milliseconds each (graph_pieces.h), and between two pieces the count may change. Holds no
// clock, reads nothing: every decision is a function of the pieces observed so far, and each
// backend (each session) has a policy of its own.
#pragma once

#include <cstdint>

namespace vocrit {

// What one piece showed.
struct PieceRun {
    int n_asked = 1;          // the threads the caller asked for
    int n_used = 1;           // the threads the piece ran on
    int64_t duration_us = 0;  // its wall time
    int n_stalled = 0;        // its threads that lost their core for long (see PiecePolicy::stalled)
    int64_t waited_us = 0;    // all its threads' waits for a core, summed
    bool host_has_room = false;  // the host showed a free core for each of its threads as it
                                 // ended: what its threads lost may have been a short task's
};

// Every node of a graph ends at a barrier that waits for all of its threads, so a thread that
// shares its core with another program stops the others a scheduler slice at a time, node after
// node: an encoder then runs several times slower on every asked thread than on one fewer. A
// graph that runs once per request has no history to learn that from, so its first pieces do:
// the threads of a piece that lost their core for long are left out of the next pieces at once
// (a program that holds a core takes one of them; four such programs take about four), at most
// half of them at a time (with more running threads than cores every thread waits now and then),
// and not again in the piece right after, which may still run with the old placement; when the
// host shows a free core for each of the piece's threads as it ends, only once the next piece
// loses threads too (a short task takes a core once: the kernel's work, a virtual machine's
// host). After
// k_probe_min quiet pieces one more thread is tried again; a try that stalls takes its thread
// out at once and doubles the quiet pieces before the next (up to k_probe_max), weighted by what
// the failed try cost over a quiet piece (a piece whose barriers wait for a thread off its core
// can take ten times as long), so that failed tries cost at most 1/8 of the time after the first,
// 1/16 after the second and so on; one that stays quiet brings the shortest wait back. What the policy learnt carries on to the next graphs,
// the next chunk of a stream, the next request.
class PiecePolicy {
public:
    static constexpr int k_probe_min = 4;      // quiet pieces before a try, at first
    static constexpr int k_probe_max = 256;    // ... and at most
    // Whether a thread that waited `waited_us` for a core during a piece of `duration_us` lost its
    // core for long: a third of the piece (a thread that shares its core with a busy program
    // waits about half of it).
    static bool stalled(int64_t waited_us, int64_t duration_us);

    // Threads to leave out for what a piece showed: its stalled threads, or one when its threads
    // together waited an eighth of its time (the scheduler moves a busy program's share from
    // thread to thread, and every barrier waits for whichever thread is off its core).
    static int lost_threads(const PieceRun & run);

    // The thread count of the next piece: 1 .. n_asked (n_asked < 1 counts as 1).
    int threads_for(int n_asked) const;

    // Takes what a piece run on threads_for's count showed.
    void observe(const PieceRun & run);

    // Holds back at least `held` threads from now on (the decoding steps' hold while the host's
    // contention is recent: a graph that starts then takes their word for it).
    void hold_at_least(int held);

    // Whether any piece was observed: until then nothing is known of the host.
    bool observed() const { return observed_; }
    int held_back() const { return held_back_; }
    bool probing() const { return probing_; }
    // Quiet pieces before the next try, as things stand.
    int probe_wait() const;

private:
    bool observed_ = false;          // a piece was observed
    int held_back_ = 0;              // threads left out of the coming pieces
    int n_quiet_ = 0;                // quiet pieces in a row since the last change
    int probe_after_ = k_probe_min;  // quiet pieces before one more thread is tried again
    bool probing_ = false;           // the coming piece tries one more thread
    bool just_shrunk_ = false;       // the coming piece runs right after threads were left out
    bool seen_lost_ = false;         // the last piece lost threads on a host with room for them
    int64_t quiet_us_ = 0;           // a quiet piece's time (running mean), 0 before the first
    int64_t slow_us_ = 0;            // the last failed try's time, 0 once a try succeeds
};

}  // namespace vocrit
