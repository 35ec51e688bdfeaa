// Readers of the engine's VOCRIT_* environment switches.
#pragma once

namespace vocrit::env {

// The variable's value when it is set and non-empty, else null.
const char * str(const char * name);

// True when the variable is set, non-empty and does not start with '0'.
bool flag(const char * name);

}  // namespace vocrit::env
