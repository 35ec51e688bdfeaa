// The engine's side of a CPU backend's threads: the thread hook every CPU backend the engine
// makes carries (floating-point mode, each thread's wait for a core), and the thread count of
// each graph, decided by the policies of the backend's own owner (a session, a decoder): a
// ThreadPolicy for the few-row graphs, a PiecePolicy for each piece of the others.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/backend/piece_policy.h"
#include "core/backend/thread_policy.h"
#include "core/exec/call_stop.h"
#include "ggml-backend.h"

namespace vocrit {

class CpuThreads;

// Whether a backend is ggml's CPU backend (its device is of the CPU type).
bool is_cpu_backend(ggml_backend_t backend);

// Puts the engine's thread hook on a CPU backend: every thread that computes one of its graphs
// flushes subnormals (float_mode.h) while it does, and with `threads` given each thread's wait
// for a core is counted there. Every CPU backend the engine makes goes through here; a backend
// that serves several owners at once (a model's own) gets none (`threads` null). With `threads`
// the backend also computes its long graphs in pieces, each on the count `threads` decides for
// it. A no-op on a null or non-CPU backend.
void install_thread_hook(ggml_backend_t cpu, CpuThreads * threads);

// The thread count of one CPU backend's graphs. One owner, one thread at a time (the session's
// rule), except for the hook, which the backend's own threads call during a graph.
class CpuThreads {
public:
    // How long after a graph or piece its pool threads may still spin, waiting for the next one
    // (about half a millisecond on an idle host): the host counts them among its running threads.
    static constexpr int64_t k_pool_spin_us = 2000;

    CpuThreads();
    ~CpuThreads();
    CpuThreads(const CpuThreads &) = delete;
    CpuThreads & operator=(const CpuThreads &) = delete;

    // Serves `cpu` from now on (installing the hook on it). The backend must not outlive this
    // object; after it is freed, the object serves no backend until it is attached to another
    // (detach says so at once; a compute on a scheduler that does not hold the backend served
    // leaves the thread count alone). What the policy learnt stays: it is about the host, not
    // the backend instance.
    void attach(ggml_backend_t cpu);
    void detach() { attach(nullptr); }
    ggml_backend_t backend() const { return backend_; }

    // The threads the owner asks for (n < 1: one). Until it asks (and after each attach), graphs
    // run on the backend's own count, unjudged.
    void ask(int n);
    int asked() const { return asked_; }

    // Around one compute on the backend (see graph_compute.h): sets the backend's thread count
    // for a graph of that kind and returns it (0 when nothing was asked); then takes what the
    // graph showed. A graph that starts while the backend's pool sleeps first holds back the
    // threads the cores other programs hold leave no room for (threads_held_for_host), and a step
    // or piece does not try one more thread that no core is free for; a few-row graph runs on no
    // more threads than its work is worth (graph_pieces.h). `shape` tells graphs apart (GraphRun::shape); one unlike the last few-row
    // graphs' follows a hold only while contention is recent. Any other graph runs in pieces,
    // and the count returned is its first piece's. The backend's first long graph starts no more
    // pool threads than its work pays for (k_start_work_per_thread), and the pool grows to every
    // thread asked once the long graphs' work pays for them all; from `graph` (null: not known).
    int begin_graph(bool few_row, int shape = 0, const ggml_cgraph * graph = nullptr);
    void end_graph();

    // How many threads the last graph computed on the backend ran on, as its threads saw it;
    // 0 before the first.
    int last_n_threads() const { return last_nth_.load(std::memory_order_relaxed); }

    // The pieces the last long graph ran in (0 before the first).
    int last_pieces() const { return last_pieces_; }

    const ThreadPolicy & policy() const { return policy_; }
    const PiecePolicy & pieces() const { return pieces_; }

    // What the owner's caller asks to stop with (its abort callback, null: nothing): asked on
    // the thread that computes a graph, after a node and between the blocks of a node (the
    // backend's abort callback, which its threads consult there), once CallStop::k_poll_us have
    // passed since the caller was last asked, so that a long graph (an encoder over an hour of
    // audio) ends with GGML_STATUS_ABORTED soon after the caller asks, even inside a product
    // that runs for seconds. A few-row graph (a decoding step: the decoding loops ask between
    // steps) never asks, but leaves off once the call is stopped.
    void set_stop(CallStop * stop) { stop_ = stop; }
    CallStop * stop() const { return stop_; }

    // The hook itself (ggml_cpu_thread_hook_t), user_data a CpuThreads or null.
    static void hook(void * user_data, int ith, int nth, bool begin);
    // The piece hook (ggml_cpu_piece_hook_t), user_data a CpuThreads.
    static int piece(void * user_data, const ggml_cgraph * graph, int i_first, int * n_threads);
    // The backend's abort callback (ggml_abort_callback), user_data a CpuThreads: the stop poll.
    static bool stop_requested(void * user_data);

private:
    struct Slot;
    void ensure_slots(int n);
    // Takes what the piece that just ended (at `now`) showed.
    void end_piece(int64_t now);
    // The threads to hold back for the cores other programs hold at `now` (threads_held_for_host),
    // this backend's own pool threads not counted while they may still spin after the graph or
    // piece that ended at `done_us` on `done_n` threads (done_us -1: none yet); -1 when the host
    // does not tell.
    int host_hold(int64_t now, int64_t done_us, int done_n) const;
    // The threads of the last graph or piece, run on `n`, that lost their core for long in its
    // `duration_us` (PiecePolicy::stalled); their waits summed into `*waited_us` when given.
    int stalled_threads(int n, int64_t duration_us, int64_t * waited_us) const;

    ggml_backend_t backend_ = nullptr;
    ggml_backend_set_n_threads_t set_n_threads_ = nullptr;

    // The caller's stop, and whether the graph under way is a few-row graph begun through
    // begin_graph (one that never asks the caller).
    CallStop * stop_ = nullptr;
    bool few_row_graph_ = false;
    int asked_ = 0;
    int n_used_ = 1;
    bool few_row_ = false;
    bool few_row_sized_ = false;  // begin_graph sized the few-row graph under way from its work
    int shape_ = 0;
    int64_t t_begin_us_ = 0;
    int64_t last_end_us_ = -1;  // when the last graph ended, -1: none yet
    ThreadPolicy policy_;

    // The long graph under way, in pieces: whether one is, whether a piece of it is running, that
    // piece's start and count, and the graph's fewest threads and summed waits so far.
    PiecePolicy pieces_;
    bool in_pieces_ = false;
    bool piece_open_ = false;
    int64_t piece_begin_us_ = 0;
    int piece_n_ = 1;
    int pieces_min_n_ = 0;
    int n_pieces_ = 0;
    int last_pieces_ = 0;
    // The steps' hold as the last long graph ended, its pieces' hold handed to it.
    int handed_hold_ = 0;

    // The threads the backend's pool has been given (it starts them at the first graph that
    // needs them, and keeps them), and the work of the long graphs run on the backend while its
    // pool had fewer threads than asked (graph_work), up to what pays for them all.
    int pool_n_ = 0;
    int64_t long_work_ = 0;

    // One per thread of the pool, apart from each other's cache lines: where the thread's wait
    // for a core stood as its part of the graph began, and as its last graph ended (a pool
    // thread woken onto a core another program holds waits there before it begins: that counts).
    std::unique_ptr<Slot[]> slots_;
    int n_slots_ = 0;
    std::atomic<int64_t> waited_us_{0};
    std::atomic<int> last_nth_{0};
};

}  // namespace vocrit
