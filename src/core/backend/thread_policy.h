// How many threads each graph of one CPU backend runs on, decided from what the backend's own
// graphs showed: their wall time and how long their threads waited for a core. Holds no clock,
// reads nothing: every decision is a function of the graphs observed so far, and each backend
// (each session) has a policy of its own.
#pragma once

#include <cstdint>

namespace vocrit {

// How many of a graph's or a piece's `n_used` threads to leave out when `n_lost` of them lost
// their core for long: at least one, at most half of them at once (with more running threads
// than cores every thread waits now and then, and the count is found from there).
int threads_to_leave_out(int n_lost, int n_used);

// Quiet graphs or pieces before the next try of one more thread: `after`, weighted by what the
// last failed try cost (`slow_us`) over a quiet one (`quiet_us`), so that failed tries cost at
// most 1/after of the time; `after` itself while either is unknown (0).
int weighted_probe_wait(int after, int64_t slow_us, int64_t quiet_us);

// Threads to hold back from a graph asked to run on `n_asked` when `n_running` other threads want
// one of the host's `n_cores` cores at the moment it starts: those the free cores cannot take,
// at most all but one; none when the count is not known (n_running < 0). A graph that has no
// history of its own to go by (a fresh session's first, a one-off encoder) thus starts on the
// cores the programs beside it leave, rather than learning of them from its stalled threads.
int threads_held_for_host(int n_asked, int n_cores, int n_running);

// What one graph's compute showed.
struct GraphRun {
    int n_asked = 1;          // the threads the caller asked for
    int n_used = 1;           // the threads the graph ran on
    bool few_row = false;     // see graph_is_few_row
    int64_t duration_us = 0;  // wall time of the compute
    int64_t waited_us = 0;    // the working threads' waits for a core during it, summed
    int64_t end_us = 0;       // when it ended, on a steady clock
    int shape = 0;            // what tells graphs apart (their node count): only graphs of one
                              // shape are compared by their time
    int n_stalled = 0;        // its threads that lost their core for long (PiecePolicy::stalled)
};

// The threads of a graph wait for each other at every node, so one thread that shares its core
// with another program holds all of them back, a scheduler slice at a time: a one-token graph of
// hundreds of nodes then runs slower on every core than on one. When the working threads together
// waited for a core an eighth of the graph's time or more, the graph met contention. A program
// that keeps a core busy does so graph after graph, while a short task that takes a core once
// (common on an otherwise idle host, and on a sub-millisecond graph easily an eighth of its time)
// does not: a thread more is left out of the next few-row graphs only when two of them in a row
// met contention, or when one waited a whole slice (a short task makes a thread wait a fraction of
// one; a busy program makes it wait all of it). That leaves out one thread, or as many as lost
// their core for long in the graph (programs that hold several cores), at most half of them at
// once. The threads left run on free cores (the scheduler puts a waking thread on an idle one).
//
// After a run of quiet graphs one more thread is tried again. A try that meets contention takes
// its thread out again at once and doubles the graphs before the next try; that wait is weighted
// by what the failed try cost over a quiet graph, so that the failed tries of a host that stays
// busy cost at most 1/16 of the time after the first, 1/32 after the second and so on; the wait is
// back at its shortest once a try finds every asked thread quiet. Nothing host-wide tells the
// policy that a busy program has ended, so it finds out by these tries, within about 256 failed
// tries' time.
//
// Waits say that a thread shares its core, not that the graph is faster without it: on a host
// with more running programs than cores every thread waits, and a wide graph (a large decoder's
// step, which reads its weights at the memory's pace) is still faster on more threads that each
// get part of a core, and a host whose cores are taken now and then (a virtual machine's) shows
// a thread a slice's wait now and then although each thread more makes the graphs faster. So
// each thread held back for contention is judged by the graphs' wall time: the graphs of the same
// shape after it (but the one right after the change) against the quiet ones before it, or the
// ones that met contention when none was quiet. When fewer threads made them slower, the thread
// comes back and no thread more is held back for the next k_cap_min graphs; a hold that fails
// again doubles that, up to k_cap_max; one that holds brings k_cap_min back. The count thus
// settles where one thread fewer is slower, not at one thread.
//
// A hold is decided, and judged by time, on the few-row graphs that repeat (a decoding step: a
// shape among the last k_judge_within few-row graphs'). A graph that runs once per request (an
// encoder, a prompt's pass) cannot judge it, and a thread fewer may cost it far more than it costs
// a step that reads its weights at the memory's pace. Yet a thread on a core another program holds
// stalls every barrier of any graph: waits are about the host, so they hold for every shape while
// they are recent. Such a graph follows the hold only within k_recent_us of the last graph that
// met contention; else it runs on every thread asked, a try of all the threads held back: quiet,
// they all come back; met contention, the hold stands and such graphs follow it twice as long (up
// to k_recent_max_us, back to k_recent_us once a try succeeds), so that on a host that stays busy
// few of them pay for a try. Long graphs' contention does not change the count, but a few-row
// graph that meets contention right after one that met it holds a thread back at once. Graphs on
// one thread are not judged.
class ThreadPolicy {
public:
    static constexpr int k_probe_min = 8;     // quiet graphs before a try, at first
    static constexpr int k_probe_max = 256;   // ... and at most, before the weighting
    static constexpr int64_t k_slice_us = 2000;     // about a scheduler slice
    static constexpr int64_t k_recent_us = 2000000;      // how long contention holds for graphs that do not repeat ...
    static constexpr int64_t k_recent_max_us = 64000000; // ... and at most, after tries of theirs failed
    static constexpr int k_judged = 2;        // graphs of the shape a hold is judged on
    static constexpr int k_judge_within = 6;  // few-row graphs to find them in, or the hold stands
    static constexpr int k_cap_min = 16;      // graphs after a hold that made graphs slower ...
    static constexpr int k_cap_max = 256;     // ... before one more thread may be held back again

    // The thread count of the next graph, of that kind and shape: 1 .. n_asked (n_asked < 1
    // counts as 1).
    int threads_for(int n_asked, bool few_row, int64_t now_us, int shape) const;

    // Takes what a graph computed with threads_for's count showed.
    void observe(const GraphRun & run);

    // Holds back at least `held` threads from now on, as the pieces of a long graph that ended at
    // `now_us` found (they saw threads lose their cores): the steps after an encoder start where
    // its last pieces ran, not on every thread asked, and try threads again from there. Such a
    // hold is not judged by the steps' time.
    void hold_at_least(int held, int64_t now_us);

    // Whether a graph with these figures met contention.
    static bool contended(int64_t waited_us, int64_t duration_us);

    int held_back() const { return held_back_; }
    bool probing() const { return probing_; }
    // Quiet few-row graphs before the next try, as things stand.
    int probe_wait() const;
    // Whether a thread held back is being judged by the graphs' time.
    bool judging() const { return judge_left_ > 0; }
    // Few-row graphs before one more thread may be held back again after a slower hold (0: now).
    int cap_left() const { return cap_left_; }
    // How long after the last graph that met contention the graphs that do not repeat follow a hold.
    int64_t recent_us() const { return recent_us_; }

private:
    // Judges the hold under way with one more few-row graph; true when it was undone.
    bool judge(const GraphRun & run, bool right_after_change);
    // Whether a few-row graph of this shape is among the last k_judge_within.
    bool repeats(int shape) const;

    int held_back_ = 0;               // threads left out of the coming few-row graphs
    int n_quiet_ = 0;                 // quiet graphs in a row since the last change
    int probe_after_ = k_probe_min;   // quiet graphs before one more thread is tried again
    bool probing_ = false;            // the coming graph tries one more thread
    bool just_shrunk_ = false;        // the coming graph runs right after a thread was held back
    bool seen_contended_ = false;     // the last graph met contention and no thread was held back for it
    int64_t quiet_us_ = 0;            // a quiet few-row graph's time (running mean), 0 before the first
    int64_t slow_us_ = 0;             // the last failed try's time, 0 once a try succeeds
    int64_t contended_us_ = -1;       // when the last graph that met contention ended, -1: none yet
    int64_t recent_us_ = k_recent_us; // how long that holds for graphs that do not repeat
    int recent_shapes_[k_judge_within] = {};  // the last few-row graphs' shapes, a ring
    int n_shapes_ = 0;                // how many of them are filled
    int next_shape_ = 0;              // where the next one goes

    int last_shape_ = -1;             // the last few-row graph's shape and thread count, and the
    int last_n_ = 0;                  // mean time of the graphs of both since either changed:
    int64_t ref_quiet_us_ = 0;        // the quiet ones (0: none)
    int64_t ref_all_us_ = 0;          // all of them
    int judge_left_ = 0;              // few-row graphs left to judge the last hold on, 0: none
    int judge_shape_ = 0;             // the shape it is judged on
    int judge_from_ = 0;              // held_back_ before it
    int judge_n_ = 0;                 // graphs of that shape seen since, and their time
    int64_t judge_us_ = 0;
    int64_t before_us_ = 0;           // the time of that shape's contended graphs before it
    int held_cap_ = 0;                // threads that may be held back while cap_left_ > 0
    int cap_left_ = 0;
    int cap_len_ = k_cap_min;         // the next limit's length
};

}  // namespace vocrit
