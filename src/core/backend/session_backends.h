// A session's own instances of its model's compute backends. A model is shared by sessions
// that run at once on different threads; a backend instance carries per-run state (its
// thread pool, its work buffer), so every session computes on instances it owns, made from
// the same devices as the model's plan (the weights stay in the model's buffers).
#pragma once

#include <vector>

#include "ggml-backend.h"
#include "vocrit.h"

namespace vocrit {

struct BackendPlan;

struct SessionBackends {
    std::vector<ggml_backend_t> backends;  // in the plan's order, CPU last

    SessionBackends() = default;
    SessionBackends(const SessionBackends &) = delete;
    SessionBackends & operator=(const SessionBackends &) = delete;
    ~SessionBackends();

    // Makes the instances on first use (nothing to do when they exist). 8 (after a log line
    // prefixed with `tag`) when the plan is empty or a device cannot be initialised.
    vocrit_status ensure(const BackendPlan & plan, const char * tag);

    // Frees the instances, last first. A scheduler made over them must be freed before.
    void release() noexcept;
};

}  // namespace vocrit
