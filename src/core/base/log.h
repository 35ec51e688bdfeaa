// The engine's one process-wide logger.
#pragma once

#include "vocrit.h"

namespace vocrit {

// printf-style; formatted into a 1024-byte stack buffer (longer text is cut to 1023 bytes).
void log_msg(vocrit_log_level level, const char * fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Hands an already formatted line to an installed log callback only: without a callback, or
// with logging switched off, the line is dropped rather than printed to standard error.
// For chatty lines (registration decisions) that only a listening caller wants.
void log_to_callback(vocrit_log_level level, const char * text);

}  // namespace vocrit
