// One run's graph scratch on a session: a fresh graph context, and the scheduler over the
// session's own instances of the model's backends with the graph allocated. The lines they log
// name the run's stage ("gigaam run" and the like).
#pragma once

#include <cstddef>

#include "core/session/session.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "vocrit.h"

namespace vocrit {

// Frees the session's graph context and makes one of `bytes` that describes tensors without
// allocating them; false when it cannot be made.
bool replace_graph_ctx(SessionCore & s, size_t bytes);

// replace_graph_ctx, logged: 0, or 7 after "<stage>: compute context allocation failed — out of
// memory. ...".
vocrit_status fresh_graph_ctx(SessionCore & s, size_t bytes, const char * stage);

// Makes the session's scheduler (graph size `nodes`) over its own backend instances when it has
// none, resets it and allocates `graph`: 0, ensure_backends' status, 8 after "<stage>:
// ggml_backend_sched_new failed" or 7 after "<stage>: encoder graph allocation failed — out of
// memory. ...".
vocrit_status alloc_session_graph(SessionCore & s, const BackendPlan & plan, size_t nodes, ggml_cgraph * graph,
                                  const char * stage);

}  // namespace vocrit
