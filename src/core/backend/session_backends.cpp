/*
 * Opens a new backend on the device behind each entry of a plan and holds the handles until
 * release, which the destructor also runs.
 */
#include "core/backend/session_backends.h"

#include "core/backend/backend.h"
#include "core/base/log.h"

namespace vocrit {

SessionBackends::~SessionBackends() { release(); }

vocrit_status SessionBackends::ensure(const BackendPlan & plan, const char * tag) {
    // A non-empty list is a full set from an earlier call; the plan given now is not compared with
    // it.
    if (!backends.empty()) {
        return VOCRIT_OK;
    }
    if (plan.backends.empty()) {
        log_msg(VOCRIT_LOG_ERROR, "%s: the model has no compute backends", tag);
        return VOCRIT_ERR_BACKEND;
    }
    for (ggml_backend_t b : plan.backends) {
        ggml_backend_dev_t dev = b != nullptr ? ggml_backend_get_device(b) : nullptr;
        ggml_backend_t own = dev != nullptr ? ggml_backend_dev_init(dev, nullptr) : nullptr;
        if (own == nullptr) {
            log_msg(VOCRIT_LOG_ERROR, "%s: cannot make the session's instance of backend %s", tag,
                    b != nullptr ? ggml_backend_name(b) : "(null)");
            // If the third of three fails, the first two go here, so a retry cannot take a partial
            // list for a full one.
            release();
            return VOCRIT_ERR_BACKEND;
        }
        backends.push_back(own);
    }
    return VOCRIT_OK;
}

void SessionBackends::release() noexcept {
    // Ends with an empty list, so a second release does nothing and ensure can build again.
    while (!backends.empty()) {
        safe_backend_free(backends.back());
        backends.pop_back();
    }
}

}  // namespace vocrit
