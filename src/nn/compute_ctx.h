// The graph context of a session's compute scratch, replaced before each graph phase of the
// language-model recognisers.
#pragma once

#include "core/session/session.h"
#include "vocrit.h"

namespace vocrit::nn {

// Frees the session's graph context (when it has one) and makes a new one of n_mib MiB that
// describes tensors without allocating them. Returns 0, 1 for n_mib outside 1..4095, or 7 when
// ggml cannot make the context (the session then has none).
vocrit_status reset_compute_ctx(SessionCore & session, int n_mib);

}  // namespace vocrit::nn
