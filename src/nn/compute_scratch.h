// Per-session compute scratch of the language-model recognisers: the graph context replaced
// before each graph phase, and the scheduler over a CPU backend instance the session owns.
// A model may serve several sessions on different threads at once, and ggml's CPU backend
// keeps a work buffer per instance, so no session computes on a backend stored in the model.
#pragma once

#include "core/session/session.h"
#include "ggml-backend.h"
#include "vocrit.h"

namespace vocrit::nn {

// Frees the session's graph context (when it has one) and makes a new one of n_mib MiB that
// describes tensors without allocating them (n_mib from 1 to 4095). Returns 0, or 7 when the
// context cannot be made (the session then has none).
vocrit_status reset_compute_ctx(SessionCore & session, int n_mib);

// A CPU backend instance owned by one session, made on first use.
class SessionCpuBackend {
public:
    SessionCpuBackend() = default;
    ~SessionCpuBackend();
    SessionCpuBackend(const SessionCpuBackend &) = delete;
    SessionCpuBackend & operator=(const SessionCpuBackend &) = delete;

    // The instance, or null when it cannot be made.
    ggml_backend_t get();
    // Frees the instance; the session's scheduler must be gone first.
    void release();

private:
    ggml_backend_t backend_ = nullptr;
};

// Makes the session's scheduler over its own CPU backend when it has none (graph size
// 16384). Returns 0, or 8 when the backend or the scheduler cannot be made.
vocrit_status ensure_sched(SessionCore & session, SessionCpuBackend & cpu);

}  // namespace vocrit::nn
