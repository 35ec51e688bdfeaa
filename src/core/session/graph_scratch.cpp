/*
 * Prepares the ggml memory that one run needs on a session. A caller first gets a fresh context,
 * describes its graph in it, then has that graph placed on the backends by the scheduler. The
 * context is thrown away and remade on each call, while the scheduler stays on the session and is
 * reused.
 */
#include "core/exec/memory_guard.h"
#include "core/session/graph_scratch.h"

#include "core/base/log.h"

namespace vocrit {

bool replace_graph_ctx(SessionCore & s, size_t bytes) {
    if (s.ctx != nullptr) {
        ggml_free(s.ctx);
        s.ctx = nullptr;
    }
    ggml_init_params ip = {};
    ip.mem_size = bytes;
    ip.no_alloc = true;
    s.ctx = ggml_init(ip);
    return s.ctx != nullptr;
}

vocrit_status fresh_graph_ctx(SessionCore & s, size_t bytes, const char * stage) {
    if (!replace_graph_ctx(s, bytes)) {
        log_msg(VOCRIT_LOG_ERROR,
                "%s: compute context allocation failed — out of memory. Split long audio into shorter segments (see "
                "vocrit_capabilities.max_audio_ms).",
                stage);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    return VOCRIT_OK;
}

vocrit_status alloc_session_graph(SessionCore & s, const BackendPlan & plan, size_t nodes, ggml_cgraph * graph,
                                  const char * stage) {
    // `plan` and `nodes` take effect only while there is no scheduler; later calls reuse the one
    // made here, so a bigger `nodes` then changes nothing.
    if (s.sched == nullptr) {
        const vocrit_status st = s.ensure_backends(plan, stage);
        if (st != VOCRIT_OK) {
            return st;
        }
        s.sched = ggml_backend_sched_new(s.backends.data(), nullptr, static_cast<int>(s.backends.size()), nodes, false,
                                         true);
        if (s.sched == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "%s: ggml_backend_sched_new failed", stage);
            return VOCRIT_ERR_BACKEND;
        }
    }
    // Drops what the scheduler kept from the previous graph, which must go before another one is
    // allocated.
    ggml_backend_sched_reset(s.sched);
    if (!vocrit::alloc_graph(s.sched, graph)) {
        log_msg(VOCRIT_LOG_ERROR,
                "%s: encoder graph allocation failed — out of memory. Split long audio into shorter segments (see "
                "vocrit_capabilities.max_audio_ms).",
                stage);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    }
    return VOCRIT_OK;
}

}  // namespace vocrit
