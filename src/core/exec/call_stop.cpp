#include "core/exec/call_stop.h"

namespace vocrit {

namespace {

// Per thread: a call runs on the caller's thread, and calls on other threads have their own.
thread_local CallStop * t_current = nullptr;

}  // namespace

CallStop * current_call_stop() { return t_current; }

CallScope::CallScope(CallStop * stop) : before_(t_current) { t_current = stop; }

CallScope::~CallScope() { t_current = before_; }

}  // namespace vocrit
