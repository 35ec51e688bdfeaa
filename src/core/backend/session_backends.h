// A session's own instances of its model's backend devices. A model is shared by sessions
// running at once on different threads, and a backend instance carries per-call state (its
// thread count, its work buffers), so every session computes on instances of its own.
#pragma once

#include <vector>

#include "ggml-backend.h"
#include "vocrit.h"

namespace vocrit {

struct BackendPlan;

// Makes `out` one fresh instance per backend of the plan, in plan order (primary first, CPU
// last). Does nothing when `out` is already filled. 8 (after a log line under `tag`) when a
// device cannot be initialised; `out` is then left empty.
vocrit_status ensure_session_backends(const BackendPlan & plan, std::vector<ggml_backend_t> & out,
                                      const char * tag);

// Frees the instances from last to first and empties the list. A scheduler built over them
// must be freed first.
void free_session_backends(std::vector<ggml_backend_t> & backends) noexcept;

}  // namespace vocrit
