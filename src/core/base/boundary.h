// The exported interface's boundary: every exported function runs its body through one of
// these, so exceptions become status codes and log lines in one place.
#pragma once

#include <exception>
#include <new>
#include <utility>

#include "core/base/log.h"
#include "vocrit.h"

namespace vocrit {

// For functions returning a status: bad_alloc -> 7, any other exception -> 8.
template <class F>
vocrit_status guarded(const char * fn, F && body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const std::bad_alloc &) {
        log_msg(VOCRIT_LOG_ERROR, "%s: out of memory", fn);
        return VOCRIT_ERR_OUT_OF_MEMORY;
    } catch (const std::exception & e) {
        log_msg(VOCRIT_LOG_ERROR, "%s: caught backend exception: %s", fn, e.what());
        return VOCRIT_ERR_BACKEND;
    } catch (...) {
        log_msg(VOCRIT_LOG_ERROR, "%s: caught unknown backend exception", fn);
        return VOCRIT_ERR_BACKEND;
    }
}

// For functions returning a count, handle, flag or string: any exception -> `fallback`.
template <class R, class F>
R guarded_value(const char * fn, R fallback, F && body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const std::exception & e) {
        log_msg(VOCRIT_LOG_ERROR, "%s: caught backend exception: %s", fn, e.what());
    } catch (...) {
        log_msg(VOCRIT_LOG_ERROR, "%s: caught unknown backend exception", fn);
    }
    return fallback;
}

// For teardown functions: exceptions are logged as warnings and swallowed.
template <class F>
void guarded_teardown(const char * fn, F && body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (const std::exception & e) {
        log_msg(VOCRIT_LOG_WARN, "%s: caught backend exception during teardown: %s", fn, e.what());
    } catch (...) {
        log_msg(VOCRIT_LOG_WARN, "%s: caught unknown backend exception during teardown", fn);
    }
}

}  // namespace vocrit
