/*
 * Nothing is cached here: each call reads the environment again, and the returned pointer belongs
 * to the environment, not the caller.
 */
#include "core/exec/env.h"

#include <cstdlib>

namespace vocrit::env {

const char * str(const char * name) {
    if (name == nullptr) {
        return nullptr;
    }
    const char * v = std::getenv(name);
    return (v != nullptr && v[0] != '\0') ? v : nullptr;
}

bool flag(const char * name) {
    const char * v = str(name);
    return v != nullptr && v[0] != '0';
}

}  // namespace vocrit::env
