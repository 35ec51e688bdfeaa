/*
 * Replaces a session's graph context; tensors made in the old one become invalid, even when the
 * new size is rejected.
 */
#include "nn/compute_ctx.h"

#include "ggml.h"

namespace vocrit::nn {

vocrit_status reset_compute_ctx(SessionCore & session, int n_mib) {
    if (session.ctx != nullptr) {
        ggml_free(session.ctx);
        session.ctx = nullptr;
    }
    if (n_mib < 1 || n_mib > 4095) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    ggml_init_params ip = {};
    ip.mem_size = static_cast<size_t>(n_mib) * 1048576u;
    // The size covers tensor and graph descriptions only.
    ip.no_alloc = true;
    session.ctx = ggml_init(ip);
    return session.ctx != nullptr ? VOCRIT_OK : VOCRIT_ERR_OUT_OF_MEMORY;
}

}  // namespace vocrit::nn
