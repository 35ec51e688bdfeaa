/*
 * Maps status codes to fixed English texts and reports the library's version and build commit, all
 * as strings the caller must not free.
 */
#include <cstdint>

#include "vocrit.h"

#ifndef VOCRIT_COMMIT
// Used when the build defines no commit, so the file still compiles on its own.
#define VOCRIT_COMMIT "00000000"
#endif

extern "C" {

VOCRIT_API const char * vocrit_status_string(int status) {
    // The position in this list is the status code, so 7 is out of memory and 14 the struct_size
    // error; a text inserted in the middle would shift the message of each later code.
    static const char * const k_messages[] = {
        "ok",
        "invalid argument",
        "not implemented",
        "file not found",
        "gguf load error",
        "unsupported architecture",
        "unsupported variant",
        "out of memory",
        "backend error",
        "sample rate mismatch",
        "unsupported language",
        "unsupported task",
        "unsupported timestamp granularity",
        "aborted by callback",
        "caller-owned struct missing or has bad struct_size",
        "model does not support runtime PNC control (reserved; not currently returned)",
        "model does not support runtime ITN control (reserved; not currently returned)",
        "input audio too long for model context",
        "output truncated: decode hit the context/generation cap before end-of-stream",
        "output repetition: decode stopped when the output began repeating itself",
        "model does not serve the requested role",
        "input audio too short",
    };
    // The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295 and fails like
    // 22, while 21 still reaches the last text.
    const auto index = static_cast<uint32_t>(status);
    if (index >= sizeof k_messages / sizeof k_messages[0]) {
        return "unknown status";
    }
    return k_messages[index];
}

VOCRIT_API const char * vocrit_version(void) { return "0.4.0"; }

VOCRIT_API const char * vocrit_version_commit(void) { return VOCRIT_COMMIT; }

}  // extern "C"
