#include "core/backend/session_backends.h"

#include "core/backend/backend.h"
#include "core/base/log.h"

namespace vocrit {

vocrit_status ensure_session_backends(const BackendPlan & plan, std::vector<ggml_backend_t> & out,
                                      const char * tag) {
    if (!out.empty()) {
        return VOCRIT_OK;
    }
    out.reserve(plan.backends.size());
    for (ggml_backend_t b : plan.backends) {
        ggml_backend_dev_t dev = b != nullptr ? ggml_backend_get_device(b) : nullptr;
        ggml_backend_t own = dev != nullptr ? ggml_backend_dev_init(dev, nullptr) : nullptr;
        if (own == nullptr) {
            free_session_backends(out);
            log_msg(VOCRIT_LOG_ERROR, "%s: backend initialisation failed", tag != nullptr ? tag : "session");
            return VOCRIT_ERR_BACKEND;
        }
        out.push_back(own);
    }
    return out.empty() ? VOCRIT_ERR_BACKEND : VOCRIT_OK;
}

void free_session_backends(std::vector<ggml_backend_t> & backends) noexcept {
    for (auto it = backends.rbegin(); it != backends.rend(); ++it) {
        safe_backend_free(*it);
    }
    backends.clear();
}

}  // namespace vocrit
