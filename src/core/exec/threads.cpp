/*
 * Turns requested counts and work sizes into thread counts, applies a count to a scheduler's
 * backends, and shares indexed items among workers. A count below 1 means "choose for me", but
 * compute_threads then picks the capped default while parallel_for_all picks every hardware
 * thread.
 */
#include "core/exec/threads.h"

#include <algorithm>
#include <atomic>

#include "core/backend/cpu_threads.h"
#include "ggml-backend.h"

namespace vocrit {

int hardware_threads() {
    // The standard allows 0 here when the count is unknown, hence the floor of 1.
    const unsigned hw = std::thread::hardware_concurrency();
    return hw < 1 ? 1 : (int) hw;
}

int default_n_threads(int requested) {
    const int hw = hardware_threads();
    return (requested > 0 && requested < hw) ? requested : hw;
}

int default_compute_threads(int hw) {
    if (hw < 4) {
        return std::max(1, hw);
    }
    // Leaves one hardware thread free and stops at 8: 4 gives 3, 6 gives 5, 16 gives 8.
    return std::min(hw - 1, 8);
}

int default_compute_threads() {
    return default_compute_threads(hardware_threads());
}

int compute_threads(int n) { return n >= 1 ? n : default_compute_threads(); }

int threads_for_items(int n_threads, int64_t n_items, int64_t per_thread) {
    const int n = compute_threads(n_threads);
    // Rounds down, so a thread is added only for a full share: 1000 items at 300 per thread allow
    // 3 threads, and 299 items still get 1 from the floor below.
    const int64_t worth = per_thread > 0 ? n_items / per_thread : n_items;
    return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(n, worth)));
}

int step_graph_threads(int64_t step_macs, int n) {
    return step_macs < k_pool_step_macs ? k_step_graph_threads : n;
}

int configure_sched_n_threads(ggml_backend_sched * sched, int n, CpuThreads * threads) {
    n = compute_threads(n);
    if (threads != nullptr) {
        threads->ask(n);
    }
    if (sched == nullptr) {
        return n;
    }
    const int n_backends = ggml_backend_sched_get_n_backends(sched);
    for (int i = 0; i < n_backends; ++i) {
        ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
        if (backend == nullptr) {
            continue;
        }
        ggml_backend_dev_t dev = ggml_backend_get_device(backend);
        if (dev == nullptr) {
            continue;
        }
        ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
        if (reg == nullptr) {
            continue;
        }
        // Looked up by name through the registry, so a backend that does not offer the setter is
        // skipped.
        auto set_n_threads = (ggml_backend_set_n_threads_t) ggml_backend_reg_get_proc_address(
            reg, "ggml_backend_set_n_threads");
        if (set_n_threads != nullptr) {
            set_n_threads(backend, n);
        }
    }
    return n;
}

bool parallel_for_all(int n_items, int n_threads, const std::function<bool(int)> & fn) {
    if (n_items < 1) {
        return true;
    }
    if (n_threads < 1) {
        n_threads = hardware_threads();
    }
    const int n_workers = std::min(n_threads, n_items);

    std::atomic<int> next{0};
    std::atomic<bool> all_ok{true};
    auto worker = [&](int) {
        for (;;) {
            // The atomic increment gives each index to exactly one worker, so uneven items balance
            // themselves; fn must tolerate concurrent calls.
            const int i = next.fetch_add(1);
            if (i >= n_items) {
                return;
            }
            if (!fn(i)) {
                // A failure is only noted: the remaining items still run.
                all_ok.store(false);
            }
        }
    };
    if (n_workers <= 1) {
        worker(0);
    } else {
        run_on_threads(n_workers, worker);
    }
    return all_ok.load();
}

}  // namespace vocrit
