/*
 * Gives each session its own graph context and, on first need, its own CPU backend with a
 * scheduler over it. The scheduler uses the backend without owning it, so the two must be torn
 * down in that order.
 */
#include "nn/compute_scratch.h"

#include <cstddef>

#include "core/backend/backend.h"
#include "core/backend/cpu_threads.h"

namespace vocrit::nn {

namespace {
constexpr size_t k_sched_graph_size = 16384;
}

vocrit_status reset_compute_ctx(SessionCore & session, int n_mib) {
    if (session.ctx != nullptr) {
        ggml_free(session.ctx);
        session.ctx = nullptr;
    }
    // The old context is already gone here, so a rejected size leaves the session without one.
    if (n_mib < 1 || n_mib >= 4096) {
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    ggml_init_params ip = {};
    ip.mem_size = static_cast<size_t>(n_mib) * 1048576u;
    ip.mem_buffer = nullptr;
    ip.no_alloc = true;
    session.ctx = ggml_init(ip);
    return session.ctx != nullptr ? VOCRIT_OK : VOCRIT_ERR_OUT_OF_MEMORY;
}

SessionCpuBackend::~SessionCpuBackend() { release(); }

ggml_backend_t SessionCpuBackend::get() {
    if (backend_ == nullptr) {
        backend_ = init_cpu_backend();
    }
    return backend_;
}

void SessionCpuBackend::release() {
    safe_backend_free(backend_);
    // Lets a later get() make a new instance instead of returning the freed one.
    backend_ = nullptr;
}

vocrit_status ensure_sched(SessionCore & session, SessionCpuBackend & cpu) {
    if (session.sched != nullptr) {
        return VOCRIT_OK;
    }
    ggml_backend_t b = cpu.get();
    if (b == nullptr) {
        return VOCRIT_ERR_BACKEND;
    }
    session.sched = ggml_backend_sched_new(&b, nullptr, 1, k_sched_graph_size, false, true);
    if (session.sched == nullptr) {
        // The backend stays with its owner, so another attempt reuses it.
        return VOCRIT_ERR_BACKEND;
    }
    // Done only when the scheduler is created; later calls return early above.
    session.attach_cpu_threads(b);
    return VOCRIT_OK;
}

}  // namespace vocrit::nn
