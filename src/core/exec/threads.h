// Thread-count policy and short-lived fan-out over worker threads.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

struct ggml_backend_sched;

namespace vocrit {

class CpuThreads;

// max(1, hardware threads).
int hardware_threads();

// The request when 0 < requested < hardware threads, otherwise the hardware count.
int default_n_threads(int requested);

// The compute thread count used when the caller asks for none, on a host with `hw` hardware
// threads: every one but one, at most 8; all of them on hosts with fewer than 4. The core left
// free takes the host's own work (audio capture, a UI, a second worker) so that it does not
// take a core from one of the pool's threads in the middle of a graph, where every barrier
// would wait for that thread; more than 8 rarely helps and crowds out the rest of the host.
// The same rule serves every architecture, the front-end and the decoders' batch products.
int default_compute_threads(int hw);

// default_compute_threads(hardware_threads()).
int default_compute_threads();

// The compute threads a caller's `n` stands for: n, or default_compute_threads() when n < 1.
int compute_threads(int n);

// Threads for `n_items` independent pieces of host work (a front-end's frames) of which each
// thread should take at least `per_thread`: starting a thread costs tens of microseconds, more
// on a busy host where it waits for a core, and a stream's short feed has only a few frames.
// 1 .. n_threads (n_threads < 1: default_compute_threads()).
int threads_for_items(int n_threads, int64_t n_items, int64_t per_thread);

// Front-end frames a thread takes at least: each is one FFT of a few hundred points, a few
// microseconds.
constexpr int64_t k_frames_per_thread = 32;

// Threads for the tiny graphs run once per decoding step (a predictor step, a joint): one.
// Their few small products take microseconds; waking a pool costs as much, and a pool
// thread that has lost its core stalls every step.
constexpr int k_step_graph_threads = 1;

// Threads for a decoder's per-token graphs (one token in, its logits out) of `step_macs`
// multiply-adds: k_step_graph_threads below k_pool_step_macs, where a step takes microseconds
// on one core, less than waking a pool, and a pool thread that has lost its core to a busy
// host stalls every one of the step's barriers (a tiny model's warm-up took a minute so);
// otherwise `n` (the session's count, n < 1 for the default).
constexpr int64_t k_pool_step_macs = int64_t{1} << 21;
int step_graph_threads(int64_t step_macs, int n);

// Sets the thread count of every backend of the scheduler that offers
// "ggml_backend_set_n_threads"; n < 1 means default_compute_threads(). Returns the count used.
// With `threads` (the owner's CPU thread policy) the count is what its CPU backend is asked for:
// each graph then runs on as many of those as the policy decides (graph_compute.h).
int configure_sched_n_threads(ggml_backend_sched * sched, int n, CpuThreads * threads = nullptr);

// Runs f(0) ... f(n-1) concurrently: f(0) on the calling thread, the rest on n-1 threads of
// type Thread (a parameter so that thread-start failures can be exercised). Every started
// thread is joined before anything is rethrown; a failure to start a thread wins over the
// workers' own exceptions, otherwise the lowest-numbered worker's exception is rethrown.
template <class Thread = std::thread, class F>
void run_on_threads(int n, F && f) {
    if (n < 1) {
        return;
    }
    std::vector<std::exception_ptr> errors((size_t) n);
    std::exception_ptr start_error;
    std::vector<Thread> threads;
    try {
        threads.reserve((size_t) n - 1);
    } catch (...) {
        start_error = std::current_exception();
    }
    if (!start_error) {
        for (int k = 1; k < n; ++k) {
            try {
                threads.emplace_back([&errors, &f, k]() {
                    try {
                        f(k);
                    } catch (...) {
                        errors[(size_t) k] = std::current_exception();
                    }
                });
            } catch (...) {
                start_error = std::current_exception();
                break;
            }
        }
    }
    if (!start_error) {
        try {
            f(0);
        } catch (...) {
            errors[0] = std::current_exception();
        }
    }
    for (auto & t : threads) {
        if (t.joinable()) {
            t.join();
        }
    }
    if (start_error) {
        std::rethrow_exception(start_error);
    }
    for (auto & e : errors) {
        if (e) {
            std::rethrow_exception(e);
        }
    }
}

// Calls fn(i) exactly once for every i in 0 ... n_items-1 on up to min(n_threads, n_items)
// threads (n_threads < 1: hardware threads). Items are claimed in increasing order but may
// finish in any order. A false result does not stop the other items; the result is true only
// when every call returned true. An exception is rethrown after all workers have ended.
bool parallel_for_all(int n_items, int n_threads, const std::function<bool(int)> & fn);

}  // namespace vocrit

