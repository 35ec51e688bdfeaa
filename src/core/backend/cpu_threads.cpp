#include "core/backend/cpu_threads.h"

#include <algorithm>

#include "core/backend/float_mode.h"
#include "core/backend/graph_pieces.h"
#include "core/backend/thread_policy.h"
#include "core/backend/thread_wait.h"
#include "core/exec/threads.h"
#include "core/exec/clock.h"
#include "ggml-cpu.h"

namespace vocrit {

namespace {

// The calling thread's floating-point mode before its part of the current graph.
thread_local unsigned t_float_mode = 0;
// An address unique to the calling thread while it lives: whose wait a slot's mark is.
thread_local char t_identity = 0;

void * cpu_proc(ggml_backend_t cpu, const char * name) {
    ggml_backend_dev_t dev = ggml_backend_get_device(cpu);
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    return reg != nullptr ? ggml_backend_reg_get_proc_address(reg, name) : nullptr;
}

}  // namespace

bool is_cpu_backend(ggml_backend_t backend) {
    ggml_backend_dev_t dev = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    return dev != nullptr && ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU;
}

struct alignas(64) CpuThreads::Slot {
    int64_t start = -1;           // the wait as the thread began the current graph, -1: none
    int64_t mark = -1;            // the wait as it ended its last graph, -1: none
    const void * owner = nullptr; // the thread `mark` was read on
    int64_t last_wait = 0;        // its wait during the last graph or piece it ran
};

void install_thread_hook(ggml_backend_t cpu, CpuThreads * threads) {
    if (!is_cpu_backend(cpu)) {
        return;
    }
    // Looked up like every CPU backend function the engine calls.
    using set_hook_t = decltype(&ggml_backend_cpu_set_thread_hook);
    auto set_hook = reinterpret_cast<set_hook_t>(cpu_proc(cpu, "ggml_backend_cpu_set_thread_hook"));
    if (set_hook != nullptr) {
        set_hook(cpu, &CpuThreads::hook, threads);
    }
    using set_piece_hook_t = decltype(&ggml_backend_cpu_set_piece_hook);
    auto set_piece_hook = reinterpret_cast<set_piece_hook_t>(cpu_proc(cpu, "ggml_backend_cpu_set_piece_hook"));
    if (set_piece_hook != nullptr) {
        set_piece_hook(cpu, threads != nullptr ? &CpuThreads::piece : nullptr, threads);
    }
    auto set_abort = reinterpret_cast<ggml_backend_set_abort_callback_t>(cpu_proc(cpu, "ggml_backend_set_abort_callback"));
    if (set_abort != nullptr) {
        set_abort(cpu, threads != nullptr ? &CpuThreads::stop_requested : nullptr, threads);
    }
}

CpuThreads::CpuThreads() = default;

CpuThreads::~CpuThreads() = default;

void CpuThreads::attach(ggml_backend_t cpu) {
    // The backend served before is not touched: it may be gone already.
    asked_ = 0;
    pool_n_ = 0;
    long_work_ = 0;
    in_pieces_ = false;
    piece_open_ = false;
    backend_ = is_cpu_backend(cpu) ? cpu : nullptr;
    set_n_threads_ = backend_ != nullptr
                         ? reinterpret_cast<ggml_backend_set_n_threads_t>(cpu_proc(backend_, "ggml_backend_set_n_threads"))
                         : nullptr;
    if (backend_ != nullptr) {
        install_thread_hook(backend_, this);
    }
}

bool CpuThreads::stop_requested(void * user_data) {
    auto * self = static_cast<CpuThreads *>(user_data);
    CallStop * stop = self != nullptr ? self->stop_ : nullptr;
    if (stop == nullptr) {
        return false;
    }
    // Asked by the thread that called the compute, once a node has ended and between the blocks
    // of a node: a clock read each time, except in a few-row graph, whose many small nodes and
    // blocks would pay for it (a step is short).
    return self->few_row_graph_ ? stop->stopped() : stop->poll();
}

void CpuThreads::ask(int n) {
    asked_ = std::max(1, n);
    ensure_slots(asked_);
}

void CpuThreads::ensure_slots(int n) {
    // Only between graphs, from the owner's thread: the backend's threads read the slots during one.
    if (n <= n_slots_) {
        return;
    }
    slots_.reset(new Slot[static_cast<size_t>(n)]);
    n_slots_ = n;
}

int CpuThreads::begin_graph(bool few_row, int shape, const ggml_cgraph * graph) {
    waited_us_.store(0, std::memory_order_relaxed);
    if (asked_ < 1) {
        return 0;  // nothing asked: the backend's own count
    }
    few_row_ = few_row;
    few_row_graph_ = few_row;
    shape_ = shape;
    t_begin_us_ = now_us();
    in_pieces_ = !few_row && asked_ > 1 && set_n_threads_ != nullptr;
    // What other programs hold as the graph starts, while this backend's pool threads sleep (a
    // request's first graph, the first after a pause, a graph after host work): the threads the
    // free cores cannot take are held back. Right after a graph the count holds the pool's own
    // threads, some of them still on their way to sleep; it then only stops a step from trying
    // one more thread that no core is free for (a failed try stalls a step many times over).
    const bool pool_asleep = last_end_us_ < 0 || t_begin_us_ - last_end_us_ >= k_pool_spin_us;
    int host_held = 0;
    if (asked_ > 1 && (in_pieces_ || few_row) && pool_asleep) {
        host_held = std::max(0, host_hold(t_begin_us_, last_end_us_, last_n_threads()));
    } else if (asked_ > 1 && few_row && policy_.probing()) {
        host_held = std::min(std::max(0, host_hold(t_begin_us_, last_end_us_, last_n_threads())),
                             policy_.held_back() + 1);
    }
    if (few_row) {
        policy_.hold_at_least(host_held, t_begin_us_);
    }
    n_used_ = policy_.threads_for(asked_, few_row, t_begin_us_, shape);
    // A few-row graph runs on no more threads than its work is worth, and the pool starts no more:
    // a small model's steps need none.
    few_row_sized_ = few_row && graph != nullptr;
    if (few_row_sized_ && n_used_ > 1) {
        n_used_ = threads_for_items(n_used_, graph_work(graph, int64_t{n_used_} * k_work_per_thread), k_work_per_thread);
    }
    if (in_pieces_) {
        // A hold the steps found themselves stands for a long graph while the host's contention
        // is recent (one the pieces handed them is the pieces' own already); the pieces then
        // decide their own counts, up to every thread the host leaves room for.
        const int steps_held = policy_.held_back() > handed_hold_ ? asked_ - n_used_ : 0;
        pieces_.hold_at_least(std::max(steps_held, host_held));
        n_used_ = pieces_.threads_for(asked_);
        piece_open_ = false;
        pieces_min_n_ = asked_;
        n_pieces_ = 0;
    }
    int backend_n = in_pieces_ ? asked_ : n_used_;
    if (in_pieces_ && graph != nullptr && pool_n_ < asked_) {
        // The backend's first long graph starts only the pool threads its work pays for (it may
        // be all the backend runs: a request's encoder). The pool then grows, at once to every
        // thread asked (it is made anew to grow), when the long graphs run on it so far would
        // have paid for them all (a stream's chunks, a batch).
        const int64_t enough = int64_t{asked_} * k_start_work_per_thread;
        long_work_ = std::min(enough, long_work_ + graph_work(graph, enough));
        if (long_work_ < enough) {
            backend_n = pool_n_ > 0 ? pool_n_ : threads_for_items(asked_, long_work_, k_start_work_per_thread);
            n_used_ = std::min(n_used_, backend_n);
        }
    }
    if (set_n_threads_ != nullptr) {
        set_n_threads_(backend_, backend_n);
        pool_n_ = std::max(pool_n_, backend_n);
    }
    return n_used_;
}

int CpuThreads::stalled_threads(int n, int64_t duration_us, int64_t * waited_us) const {
    int stalled = 0;
    if (n > 1) {
        for (int i = 0; i < std::min(n, n_slots_); ++i) {
            const int64_t w = slots_[i].last_wait;
            if (waited_us != nullptr) {
                *waited_us += w;
            }
            stalled += PiecePolicy::stalled(w, duration_us) ? 1 : 0;
        }
    }
    return stalled;
}

int CpuThreads::host_hold(int64_t now, int64_t done_us, int done_n) const {
    int others = other_running_threads();
    if (others < 0) {
        return -1;
    }
    if (done_us >= 0 && now - done_us < k_pool_spin_us) {
        others = std::max(0, others - (done_n - 1));
    }
    return threads_held_for_host(asked_, hardware_threads(), others);
}

void CpuThreads::end_piece(int64_t now) {
    piece_open_ = false;
    PieceRun run;
    run.n_asked = asked_;
    run.n_used = piece_n_;
    run.duration_us = now - piece_begin_us_;
    run.n_stalled = stalled_threads(piece_n_, run.duration_us, &run.waited_us);
    if (PiecePolicy::lost_threads(run) > 0) {
        const int held = host_hold(now, now, piece_n_);
        run.host_has_room = held >= 0 && held <= asked_ - piece_n_;
    }
    pieces_.observe(run);
}

int CpuThreads::piece(void * user_data, const ggml_cgraph * graph, int i_first, int * n_threads) {
    auto * self = static_cast<CpuThreads *>(user_data);
    const int n_nodes = ggml_graph_n_nodes(const_cast<ggml_cgraph *>(graph));
    if (self == nullptr || !self->in_pieces_) {
        // A few-row graph runs whole, on no more threads than its work is worth (a small model's
        // step is faster on one): begin_graph sized it from its nodes, else it is sized here.
        if (self != nullptr && self->few_row_ && !self->few_row_sized_ && self->asked_ > 0) {
            const int64_t enough = int64_t{*n_threads} * k_work_per_thread;
            *n_threads = threads_for_items(*n_threads, graph_work(graph, enough), k_work_per_thread);
            self->n_used_ = *n_threads;
        }
        return n_nodes;
    }
    const int64_t now = now_us();
    if (self->piece_open_) {
        self->end_piece(now);
    }
    if (self->pieces_.probing()) {
        // A try of one more thread, unless the host has no core for it (the try is put off, no
        // thread more is left out: the threads of the graph or piece that just ended may still be
        // counted).
        const int64_t done_us = self->n_pieces_ > 0 ? now : self->last_end_us_;
        const int held = std::max(0, self->host_hold(now, done_us, self->last_n_threads()));
        self->pieces_.hold_at_least(std::min(held, self->pieces_.held_back() + 1));
    }
    const int wanted = self->pieces_.threads_for(self->asked_);
    const int n = std::min(wanted, *n_threads);
    const Piece next = next_piece(graph, i_first, n,
                                  self->pieces_.observed() ? k_piece_work_per_thread : k_first_piece_work_per_thread);
    // A piece with too little work for the policy's count, or of a graph that starts fewer pool
    // threads, runs on fewer threads and tells the policy nothing (its count was not the policy's).
    const int worth = threads_for_items(n, next.work, k_work_per_thread);
    *n_threads = worth;
    self->piece_n_ = worth;
    self->piece_open_ = worth == wanted;
    self->pieces_min_n_ = std::min(self->pieces_min_n_, n);
    ++self->n_pieces_;
    self->piece_begin_us_ = now;
    return next.end;
}

void CpuThreads::end_graph() {
    few_row_sized_ = false;
    few_row_graph_ = false;
    if (asked_ < 1) {
        return;
    }
    GraphRun run;
    if (in_pieces_) {
        if (piece_open_) {
            end_piece(now_us());
        }
        in_pieces_ = false;
        last_pieces_ = n_pieces_;
        // What the steps' policy learns of it: whether it met contention, and whether all the
        // threads asked ran quiet (a try of any the steps hold back).
        n_used_ = pieces_min_n_;
    }
    run.end_us = now_us();
    last_end_us_ = run.end_us;
    run.duration_us = run.end_us - t_begin_us_;
    run.n_asked = asked_;
    run.n_used = n_used_;
    run.few_row = few_row_;
    run.shape = shape_;
    run.waited_us = waited_us_.exchange(0, std::memory_order_relaxed);
    if (few_row_) {
        run.n_stalled = stalled_threads(n_used_, run.duration_us, nullptr);
    }
    policy_.observe(run);
    if (!few_row_ && pieces_.held_back() > 0) {
        policy_.hold_at_least(asked_ - pieces_.threads_for(asked_), run.end_us);
    }
    if (!few_row_) {
        handed_hold_ = policy_.held_back();
    }
}

void CpuThreads::hook(void * user_data, int ith, int nth, bool begin) {
    auto * self = static_cast<CpuThreads *>(user_data);
    // The waits of a graph on one thread tell nothing: no barrier waits for that thread.
    Slot * slot = self != nullptr && nth > 1 && ith < self->n_slots_ ? &self->slots_[ith] : nullptr;
    if (begin) {
        t_float_mode = flush_subnormals();
        if (ith == 0 && self != nullptr) {
            self->last_nth_.store(nth, std::memory_order_relaxed);
        }
        if (slot != nullptr) {
            // The calling thread (ith 0) did the owner's own work before: it counts from here.
            slot->start = ith > 0 && slot->owner == &t_identity ? slot->mark : thread_core_wait_us();
        }
        return;
    }
    if (slot != nullptr) {
        const int64_t now = thread_core_wait_us();
        const int64_t waited = slot->start >= 0 && now > slot->start ? now - slot->start : 0;
        if (waited > 0) {
            self->waited_us_.fetch_add(waited, std::memory_order_relaxed);
        }
        slot->last_wait = waited;
        slot->mark = now;
        slot->owner = &t_identity;
    }
    restore_float_mode(t_float_mode);
}

}  // namespace vocrit
