// Guarded releases of ggml objects: teardown never lets a failure escape.
#include <stdexcept>

#include "core/backend/backend.h"
#include "core/base/log.h"
#include "core/exec/memory_guard.h"

namespace vocrit {
namespace {

// Frees ggml objects from noexcept code: guarded_free skips null and logs an exception instead of
// letting it escape, which would end the program. The safe_ functions take the handle by value, so
// the caller must drop its own copy; the two release functions take references and null them, so
// calling them again does nothing.
template <class T, class Free>
void guarded_free(const char * fn, T object, Free free_fn) noexcept {
    if (object == nullptr) {
        return;
    }
    try {
        free_fn(object);
        // Exercises the containment path; the object has really been freed already.
        if (env::str("VOCRIT_TEST_TEARDOWN_THROW") != nullptr) {
            throw std::runtime_error("VOCRIT_TEST_TEARDOWN_THROW fault injection");
        }
    } catch (const std::exception & e) {
        log_msg(VOCRIT_LOG_WARN, "%s threw during teardown (contained; resource may leak): %s", fn, e.what());
    } catch (...) {
        log_msg(VOCRIT_LOG_WARN, "%s threw an unknown exception during teardown (contained; resource may leak)", fn);
    }
}

}  // namespace

void safe_backend_free(ggml_backend_t backend) noexcept {
    guarded_free("ggml_backend_free", backend, &ggml_backend_free);
}

void safe_buffer_free(ggml_backend_buffer_t buffer) noexcept {
    // Done before the free: afterwards the same address may be handed out for a new buffer.
    forget_grant(buffer);
    guarded_free("ggml_backend_buffer_free", buffer, &ggml_backend_buffer_free);
}

void safe_sched_free(ggml_backend_sched_t sched) noexcept {
    forget_grant(sched);
    guarded_free("ggml_backend_sched_free", sched, &ggml_backend_sched_free);
}

void release_tensors(ggml_context *& ctx, ggml_backend_buffer_t & buffer) noexcept {
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
    safe_buffer_free(buffer);
    buffer = nullptr;
}

void release_compute_scratch(ggml_backend_sched_t & sched, ggml_context *& ctx) noexcept {
    safe_sched_free(sched);
    // Cleared even if the free threw and was contained, so the handle is not freed a second time.
    sched = nullptr;
    if (ctx != nullptr) {
        ggml_free(ctx);
        ctx = nullptr;
    }
}

}  // namespace vocrit
